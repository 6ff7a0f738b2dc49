#include "tools/controller/SocketSend.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/types.h>

bool sendAll(int socket, const std::uint8_t* bytes, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const ssize_t sent = ::send(socket, bytes + done, n - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}
