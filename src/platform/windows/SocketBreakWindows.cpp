/*
 * Ends a connection that another thread may be blocked on, provided the socket value still stands
 * for that connection. The identity has to be taken with socketIdentity() while the socket is
 * connected, then handed to breakSocket().
 */
#include "platform/SocketBreak.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows/WindowsHeaders.h"

namespace vela::net {

QByteArray socketIdentity(qintptr socket) {
    sockaddr_storage own{};
    sockaddr_storage peer{};
    int ownSize = sizeof own;
    int peerSize = sizeof peer;
    const auto s = SOCKET(socket);
    if (socket < 0 || ::getsockname(s, reinterpret_cast<sockaddr *>(&own), &ownSize) != 0 ||
        ::getpeername(s, reinterpret_cast<sockaddr *>(&peer), &peerSize) != 0)
        return {};
    return QByteArray(reinterpret_cast<const char *>(&own), qsizetype(ownSize)) + '|' +
           QByteArray(reinterpret_cast<const char *>(&peer), qsizetype(peerSize));
}

void breakSocket(qintptr socket, const QByteArray &identity) {
    // A closed socket's value can be reused, and differing addresses spare the newcomer. Without
    // the empty check, two failed lookups would match.
    if (identity.isEmpty() || socketIdentity(socket) != identity)
        return;
    // A shutdown alone leaves a blocking recv() of another thread waiting; cancelling its I/O ends it.
    (void)::shutdown(SOCKET(socket), SD_BOTH);
    (void)CancelIoEx(reinterpret_cast<HANDLE>(SOCKET(socket)), nullptr);
}

} // namespace vela::net
