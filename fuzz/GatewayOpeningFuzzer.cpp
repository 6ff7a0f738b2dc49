// The gateway's opening with a VNC server, against arbitrary server bytes
// (a socket pair whose other end holds the input and then ends): every
// input ends the opening with its result or a GatewayError, never a crash,
// a hang or a read out of bounds.
#include "tools/gateway/GatewayError.h"
#include "tools/gateway/ServerTransport.h"
#include "tools/gateway/VncServerOpening.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    // The server's bytes wait in the socket; the gateway's writes go into the
    // other direction's buffer, which nobody reads (an opening writes little).
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::send(ends[1], data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(ends[1], SHUT_WR);
    {
        ServerTransport server(ends[0]);
        VncOpeningSettings settings;
        settings.password = [] { return std::string("secret99"); };
        settings.user = "operator";
        settings.hostName = "localhost";
        try {
            runVncServerOpening(server, settings);
        } catch (const GatewayError&) {
        }
    }
    ::close(ends[1]);
    return 0;
}
