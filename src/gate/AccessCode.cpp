/*
 * Turns a calendar date into that day's numeric code, using offsets fixed at compile time. The
 * date overload formats the date as text and passes it with those offsets to the text overload,
 * which does the arithmetic. An offset outside 0 to 9 stops the build, while a non-digit in the
 * text throws.
 */
#include "AccessCode.h"

#include "platform/Error.h"

#ifndef VELA_ACCESS_CODE_OFFSETS
#error "VELA_ACCESS_CODE_OFFSETS is set by the build (CMake option of the same name)"
#endif

namespace vela {

namespace {

constexpr std::array<int, 8> kOffsets{VELA_ACCESS_CODE_OFFSETS};

constexpr bool allDigits(const std::array<int, 8> &offsets) {
    for (const int offset : offsets)
        if (offset < 0 || offset > 9)
            return false;
    return true;
}
static_assert(allDigits(kOffsets), "VELA_ACCESS_CODE_OFFSETS: eight digits from 0 to 9");

int digitAt(const QString &text, qsizetype position) {
    // A position past the end yields an empty string, which the check below rejects.
    const QString ch = position <= text.size() ? text.mid(position - 1, 1) : QString();
    if (ch.size() != 1 || ch.at(0) < QLatin1Char('0') || ch.at(0) > QLatin1Char('9'))
        throw Error(QStringLiteral("\"%1\" is an invalid float").arg(ch));
    return ch.at(0).unicode() - u'0';
}

} // namespace

const std::array<int, 8> &accessCodeOffsets() {
    return kOffsets;
}

QString accessCodeDateText(const QDate &date) {
    // Not QDate::toString: Qt 5 writes its digits in the system locale's script.
    return QString::asprintf("%02d.%02d.%04d", date.day(), date.month(), date.year());
}

QString accessCodeOfDay(const QString &dateText, const QList<int> &offsets) {
    // The dots at 3 and 6 are skipped. A sum above 9 adds two characters: digit 5 with offset 9
    // appends "14".
    static constexpr qsizetype kPositions[8] = {1, 2, 4, 5, 7, 8, 9, 10};
    QString joined;
    for (int i = 0; i < 8; ++i)
        joined += QString::number(digitAt(dateText, kPositions[i]) + offsets.value(i));
    // At most sixteen digits: exact in 64 bits, as it was in extended precision.
    const quint64 a = joined.toULongLong();
    // With every offset 1, 05.03.2024 gives a = 16143135 and b = 503, so the code is 16143638.
    const quint64 b = QString(dateText.mid(0, 2) + dateText.mid(3, 2)).toULongLong();
    return QString::number(a + b);
}

QString accessCodeOfDay(const QDate &date) {
    return accessCodeOfDay(accessCodeDateText(date), QList<int>(kOffsets.begin(), kOffsets.end()));
}

} // namespace vela
