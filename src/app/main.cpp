#include "database/Database.h"
#include "platform/HighDpi.h"
#include "platform/RegionalSetup.h"
#include "platform/Settings.h"
#include "platform/SystemPlatform.h"
#include "ui/QtTexts.h"
#include "ui/kod_F_Vela_Install.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QThreadPool>

#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char *argv[]) {
    vela::pinLocalTimeZone();
    vela::useHighDpiScaling();
    QApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Vela"));
    QApplication::setApplicationName(QStringLiteral("VelaInstall"));
    QApplication::setApplicationDisplayName(QStringLiteral("Install Vela - 3.0"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/vela-install.ico")));
    vela::ui::installSerbianQtTexts();

    // Before anything is changed: on a Windows older than 7 SP1 the tool says so and ends. (Older
    // than 7, the system's loader already stops it: Qt needs functions that Vista lacks.)
    if (const auto version = vela::runningWindowsVersion()) {
        const QString tooOld = vela::unsupportedWindowsText(*version);
        if (!tooOld.isEmpty()) {
            QMessageBox::critical(nullptr, QApplication::applicationDisplayName(), tooOld);
            return 1;
        }
    }

    const vela::Settings settings = vela::Settings::load();
    const std::unique_ptr<vela::Platform> platform = vela::makeSystemPlatform(settings);
    const vela::FormatSettings ownFormats = vela::applyRegionalSettings(*platform);

    auto window = std::make_unique<vela::ui::TF_Vela_Install>(*platform, settings, ownFormats);
    window->show();
    const int rc = app.exec();
    // A statement waiting on a server that stopped answering would hold the end for
    // DatabaseWaitSeconds: its connection is broken.
    const bool databaseDone = vela::endDatabaseWork(500);
    window.reset();
    if (!databaseDone) {
        // A step still connecting to that server has written nothing: once everything else has ended,
        // the tool ends without it.
        QThreadPool::globalInstance()->waitForDone();
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    return rc;
}
