#pragma once

#include <QDate>
#include <QList>
#include <QString>

#include <array>

namespace vela {

// The eight offsets this build was made with (CMake: VELA_ACCESS_CODE_OFFSETS). They are the office's
// secret: compiled in, so that nobody at the customer's can change which code opens the gate.
const std::array<int, 8> &accessCodeOffsets();

// The date text the code is built from: "dd.MM.yyyy" with ASCII digits, whatever the regional settings
// of the machine say, so that the office and the tool agree from the first start on.
QString accessCodeDateText(const QDate &date);

// The access code of the day, built from the date text: the digits at positions 1, 2, 4, 5, 7, 8, 9
// and 10, each plus its offset and written back as decimal text, joined into a number A; the day and
// month digits (positions 1, 2, 4, 5) as a number B; the code is A + B in decimal digits.
// Throws vela::Error ("\"%s\" is an invalid float") when a position holds no digit.
QString accessCodeOfDay(const QString &dateText, const QList<int> &offsets);

// The code the gate expects on date, with this build's offsets.
QString accessCodeOfDay(const QDate &date);

} // namespace vela
