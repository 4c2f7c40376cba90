#pragma once

#include <QByteArray>
#include <QDateTime>

namespace vela {

// An HTTP date in the form servers send ("Sun, 06 Nov 1994 08:49:37 GMT"), as UTC; invalid otherwise.
QDateTime parseHttpDate(const QByteArray &value);

} // namespace vela
