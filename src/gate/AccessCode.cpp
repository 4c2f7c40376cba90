#include "AccessCode.h"

#include "platform/Error.h"

namespace vela {

namespace {

int digitAt(const QString &text, qsizetype position) {
    const QString ch = position <= text.size() ? text.mid(position - 1, 1) : QString();
    if (ch.size() != 1 || ch.at(0) < QLatin1Char('0') || ch.at(0) > QLatin1Char('9'))
        throw Error(QStringLiteral("\"%1\" is an invalid float").arg(ch));
    return ch.at(0).unicode() - u'0';
}

} // namespace

QString accessCodeOfDay(const QString &dateText, const QList<int> &offsets) {
    static constexpr qsizetype kPositions[8] = {1, 2, 4, 5, 7, 8, 9, 10};
    QString joined;
    for (int i = 0; i < 8; ++i)
        joined += QString::number(digitAt(dateText, kPositions[i]) + offsets.value(i));
    // At most sixteen digits: exact in 64 bits, as it was in extended precision.
    const quint64 a = joined.toULongLong();
    const quint64 b = QString(dateText.mid(0, 2) + dateText.mid(3, 2)).toULongLong();
    return QString::number(a + b);
}

} // namespace vela
