#include "platform/FileNames.h"
#include "platform/QtCompat.h"

#include <QString>

namespace vela {

bool isWindowsDeviceName(QStringView name) {
    // Windows drops dots and spaces at the end, then looks only at what comes before the first dot,
    // again without the spaces at its end.
    while (!name.isEmpty() && (name.back() == u'.' || name.back() == u' '))
        name.chop(1);
    const qsizetype dot = name.indexOf(u'.');
    if (dot >= 0)
        name.truncate(dot);
    while (!name.isEmpty() && name.back() == u' ')
        name.chop(1);

    static constexpr QLatin1StringView kPlain[] = {QLatin1StringView("CON"),    QLatin1StringView("PRN"),
                                                   QLatin1StringView("AUX"),    QLatin1StringView("NUL"),
                                                   QLatin1StringView("CONIN$"), QLatin1StringView("CONOUT$")};
    for (const QLatin1StringView device : kPlain) {
        if (name.compare(device, Qt::CaseInsensitive) == 0)
            return true;
    }
    if (name.size() != 4)
        return false;
    const QStringView stem = name.left(3);
    if (stem.compare(QLatin1StringView("COM"), Qt::CaseInsensitive) != 0 &&
        stem.compare(QLatin1StringView("LPT"), Qt::CaseInsensitive) != 0)
        return false;
    const char16_t digit = name.at(3).unicode();
    return (digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3';
}

} // namespace vela
