// Prints the access code of the day: for the support staff who give the code to a technician, and for
// the demo run. The code depends on the date alone, not on the regional settings of either machine.
// With a date as argument (dd.MM.yyyy) it prints that day's code, for a visit planned ahead.
#include "gate/AccessCode.h"

#include <QCoreApplication>
#include <QDate>
#include <QStringList>
#include <QTextStream>

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    QDate date = QDate::currentDate();
    if (!arguments.isEmpty()) {
        date = QDate::fromString(arguments.first(), QStringLiteral("dd.MM.yyyy"));
        if (arguments.size() > 1 || !date.isValid()) {
            QTextStream(stderr) << QStringLiteral("Datum se piše kao dd.MM.yyyy, na primer 15.12.2026.")
                                << Qt::endl;
            return 2;
        }
    }
    QTextStream(stdout) << vela::accessCodeOfDay(date) << Qt::endl;
    return 0;
}
