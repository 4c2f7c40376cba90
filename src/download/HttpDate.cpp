/*
 * Parses an HTTP date in three steps, shape by pattern, month by table, ranges by QDate and QTime;
 * failing any gives an invalid QDateTime.
 */
#include "download/HttpDate.h"

#include <QRegularExpression>

namespace vela {

QDateTime parseHttpDate(const QByteArray &value) {
    static const QRegularExpression pattern(
        QStringLiteral("^(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\\d\\d) ([A-Z][a-z][a-z]) (\\d{4}) "
                       "(\\d\\d):(\\d\\d):(\\d\\d) GMT$"));
    static const QString months = QStringLiteral("JanFebMarAprMayJunJulAugSepOctNovDec");
    const QRegularExpressionMatch m = pattern.match(QString::fromLatin1(value.trimmed()));
    if (!m.hasMatch())
        return {};
    // Each name takes three letters, so its offset gives the month: "Nov" is at 30, and 30 / 3 + 1
    // = 11.
    const qsizetype month = months.indexOf(m.captured(2));
    if (month < 0 || month % 3 != 0)
        return {};
    const QDate date(m.captured(3).toInt(), int(month / 3) + 1, m.captured(1).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    // The pattern checks digits only: 31 Feb or 24:00:00 gets this far and is turned down here.
    if (!date.isValid() || !time.isValid())
        return {};
    return QDateTime(date, time, Qt::UTC);
}

} // namespace vela
