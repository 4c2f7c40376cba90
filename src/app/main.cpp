#include "download/ArchiveExtractor.h"
#include "platform/RegionalSetup.h"
#include "platform/Settings.h"
#include "platform/portable/PortablePlatform.h"
#include "ui/kod_F_Vela_Install.h"

#include <QApplication>
#include <QDir>

#ifdef Q_OS_WIN
#include "platform/windows/WindowsPlatform.h"
#endif

int main(int argc, char *argv[]) {
    vela::pinLocalTimeZone();
    QApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Vela"));
    QApplication::setApplicationName(QStringLiteral("VelaInstall"));
    QApplication::setApplicationDisplayName(QStringLiteral("Install Vela - 3.0"));

    const vela::Settings settings = vela::Settings::load();
#ifdef Q_OS_WIN
    vela::WindowsPlatform platform;
#else
    QDir().mkpath(settings.driveCFolder);
    vela::PortablePlatform platform(vela::PortablePlatform::defaultRegionalStore(), settings.driveCFolder);
#endif
    const vela::FormatSettings ownFormats = vela::applyRegionalSettings(platform);

    vela::ui::TF_Vela_Install window(platform, settings, ownFormats);
    window.show();
    return app.exec();
}
