// Prints today's access code as the tool on this machine expects it: for the support staff who give
// the code to a technician, and for the demo run.
#include "gate/AccessCode.h"
#include "platform/RegionalSetup.h"
#include "platform/Settings.h"
#include "platform/SystemPlatform.h"

#include <QCoreApplication>
#include <QDate>
#include <QTextStream>

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Vela"));
    QCoreApplication::setApplicationName(QStringLiteral("VelaInstall"));
    const vela::Settings settings = vela::Settings::load();
    // The date is written as this machine's regional settings write it, as the tool reads them at start.
    const vela::FormatSettings formats = vela::makeSystemPlatform(settings)->currentFormats();
    const QDate today = QDate::currentDate();
    QTextStream out(stdout);
    try {
        out << vela::accessCodeOfDay(vela::formatShortDate(today.year(), today.month(), today.day(), formats),
                                     settings.accessCodeOffsets)
            << Qt::endl;
    } catch (const std::exception &e) {
        QTextStream(stderr) << e.what() << Qt::endl;
        return 1;
    }
    return 0;
}
