#pragma once

#include <QByteArray>
#include <QtGlobal>

// A connected socket that another thread may break: shutting it down wakes a read or a write that
// waits on it (a server that stopped answering), while its owner keeps the descriptor and closes it
// as usual. One implementation per system (portable/SocketBreakPosix.cpp, windows/SocketBreakWindows.cpp).
namespace vela::net {

// What tells this socket from a later one given the same number: its own and its peer's address.
// Empty when socket is no connected socket.
QByteArray socketIdentity(qintptr socket);

// Shuts socket down both ways, when it still is the socket that identity was taken from.
void breakSocket(qintptr socket, const QByteArray &identity);

} // namespace vela::net
