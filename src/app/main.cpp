#include "download/ArchiveExtractor.h"
#include "platform/RegionalSetup.h"
#include "platform/Settings.h"
#include "platform/SystemPlatform.h"
#include "ui/kod_F_Vela_Install.h"

#include <QApplication>

int main(int argc, char *argv[]) {
    vela::pinLocalTimeZone();
    QApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Vela"));
    QApplication::setApplicationName(QStringLiteral("VelaInstall"));
    QApplication::setApplicationDisplayName(QStringLiteral("Install Vela - 3.0"));

    const vela::Settings settings = vela::Settings::load();
    const std::unique_ptr<vela::Platform> platform = vela::makeSystemPlatform(settings);
    const vela::FormatSettings ownFormats = vela::applyRegionalSettings(*platform);

    vela::ui::TF_Vela_Install window(*platform, settings, ownFormats);
    window.show();
    return app.exec();
}
