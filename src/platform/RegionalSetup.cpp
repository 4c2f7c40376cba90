/*
 * Writes a fixed set of number, date and time formats through the platform, and separately turns a
 * date into text from a picture string. The two functions meet only in FormatSettings: a date
 * rendered with the set that applyRegionalSettings() returns keeps the look from before the
 * change.
 */
#include "RegionalSetup.h"

namespace vela {

FormatSettings applyRegionalSettings(Platform &platform) {
    const FormatSettings own = platform.currentFormats();
    const quint32 user = platform.userDefaultLcid();
    platform.setLocaleInfo(user, LocaleItem::ThousandSeparator, ",");
    platform.setLocaleInfo(user, LocaleItem::DecimalSeparator, ".");
    platform.setLocaleInfo(user, LocaleItem::FractionalDigits, "2");
    platform.setLocaleInfo(user, LocaleItem::TimeFormat, "HH:mm:ss");
    // The date separator goes to the system default locale, the other five items to the user's.
    platform.setLocaleInfo(platform.systemDefaultLcid(), LocaleItem::DateSeparator, ".");
    platform.setLocaleInfo(user, LocaleItem::ShortDateFormat, "dd.MM.yyyy");
    platform.broadcastSettingChange();
    return own;
}

QString formatShortDate(int year, int month, int day, const FormatSettings &formats) {
    const QString &pattern = formats.shortDateFormat;
    QString out;
    // Takes one run of equal characters per turn: "dd.MM.yyyy" with 2024, 3, 5 gives "05", ".",
    // "03", ".", "2024".
    for (qsizetype i = 0; i < pattern.size();) {
        const QChar c = pattern.at(i);
        qsizetype run = 1;
        while (i + run < pattern.size() && pattern.at(i + run) == c)
            ++run;
        const char16_t u = c.unicode();
        if (u == u'd' || u == u'M') {
            const int value = u == u'd' ? day : month;
            out +=
                run >= 2 ? QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')) : QString::number(value);
        } else if (u == u'y') {
            // "yy" turns 2024 into "24"; three or more letters pad to four digits, so year 987
            // becomes "0987".
            out += run <= 2 ? QStringLiteral("%1").arg(year % 100, 2, 10, QLatin1Char('0'))
                            : QStringLiteral("%1").arg(year, 4, 10, QLatin1Char('0'));
        } else if (u == u'/') {
            out += QString(run, formats.dateSeparator);
        } else if (u == u'\'') {
            // Quoted literal text, as Windows pictures allow.
            const qsizetype end = pattern.indexOf(QLatin1Char('\''), i + 1);
            const qsizetype stop = end < 0 ? pattern.size() : end;
            out += pattern.mid(i + 1, stop - i - 1);
            // Steps past the closing quote. Without one, the rest of the pattern was literal and
            // this ends the loop.
            i = stop + 1;
            continue;
        } else {
            out += QString(run, c);
        }
        i += run;
    }
    return out;
}

} // namespace vela
