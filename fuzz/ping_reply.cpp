// The server's status reply as it arrives on the socket: the packet framing, the string and the
// JSON document inside it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ping.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The whole input must fit into the socket's buffer, as the peer has closed before we read.
    if (size > 100000) return -1;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    const int buffer = 256 * 1024;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    for (std::size_t at = 0; at < size;) {
        const ssize_t n = write(fds[1], data + at, size - at);
        if (n <= 0) std::abort();
        at += static_cast<std::size_t>(n);
    }
    close(fds[1]);
    ping::Stream stream(fds[0]);
    if (auto text = ping::read_string_packet(stream)) {
        if (auto status = ping::Status::parse(*text)) (void)ping::Status::sleeping(status->motd);
    }
    return 0;
}
