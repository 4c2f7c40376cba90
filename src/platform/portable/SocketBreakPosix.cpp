/*
 * Shuts down a connection from its descriptor number, but only while that number still stands for
 * the same pair of own and peer addresses.
 */
#include "platform/SocketBreak.h"

#include <sys/socket.h>

namespace vela::net {

QByteArray socketIdentity(qintptr socket) {
    sockaddr_storage own{};
    sockaddr_storage peer{};
    socklen_t ownSize = sizeof own;
    socklen_t peerSize = sizeof peer;
    const int fd = int(socket);
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&own), &ownSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerSize) != 0)
        return {};
    return QByteArray(reinterpret_cast<const char *>(&own), qsizetype(ownSize)) + '|' +
           QByteArray(reinterpret_cast<const char *>(&peer), qsizetype(peerSize));
}

void breakSocket(qintptr socket, const QByteArray &identity) {
    // Descriptor numbers are reused after a close, hence the fresh comparison. An empty identity,
    // as an unconnected socket gives, matches nothing.
    if (!identity.isEmpty() && socketIdentity(socket) == identity)
        (void)::shutdown(int(socket), SHUT_RDWR);
}

} // namespace vela::net
