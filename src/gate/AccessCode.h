#pragma once

#include <QList>
#include <QString>

namespace vela {

// The access code of the day, built from the date text: the digits at positions 1, 2, 4, 5, 7, 8, 9
// and 10, each plus its offset and written back as decimal text, joined into a number A; the day and
// month digits (positions 1, 2, 4, 5) as a number B; the code is A + B in decimal digits.
// Throws vela::Error ("\"%s\" is an invalid float") when a position holds no digit.
QString accessCodeOfDay(const QString &dateText, const QList<int> &offsets);

} // namespace vela
