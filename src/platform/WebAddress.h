#pragma once

#include <QString>

namespace vela {

// Whether text is an http: or https: address with a host, the only kind the tool hands to the system
// to open.
bool isWebAddress(const QString &text);

// Raises vela::Error (Serbian) for anything else: a path, a UNC name, a file: address.
void requireWebAddress(const QString &text);

} // namespace vela
