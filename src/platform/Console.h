#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace vela {

// Reads one line from standard input for a password: with a terminal there, prompt goes to standard
// error and the typed characters are not shown. Nothing when input has ended.
std::optional<QByteArray> readSecretLine(const QString &prompt);

} // namespace vela
