#include "WebAddress.h"

#include "Error.h"

#include <QUrl>

namespace vela {

bool isWebAddress(const QString &text) {
    // The text itself must start so: QUrl would also read "  http://x" or "http:\\x" kindly.
    if (!text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
        !text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        return false;
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty();
}

void requireWebAddress(const QString &text) {
    if (!isWebAddress(text))
        throw Error(QStringLiteral("„%1“ nije internet adresa (http:// ili https://) i neće biti otvorena. "
                                   "Proverite podešavanja programa.")
                        .arg(text));
}

} // namespace vela
