#include "silent_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "constants.h"
#include "sandbox.h"

namespace testing_support {

namespace {

[[noreturn]] void fail_setup(const std::string& what) {
    throw std::runtime_error("silent resolver: " + what + ": " + std::strerror(errno));
}

void bind_over(const std::filesystem::path& file, const char* target) {
    if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0) fail_setup(std::string("mount over ") + target);
}

}  // namespace

std::string SilentResolver::stalled_name() { return "stalled." + std::string(constants::domain); }

SilentResolver::SilentResolver() {
    // Outside the sandbox the mounts below would fail, or worse, change the machine's resolver.
    (void)sandbox_pki();

    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_ < 0) fail_setup("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound, so a query is taken in and dropped: with nothing there the kernel would refuse it
    // at once and the lookup would fail instead of stalling.
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket_);
        fail_setup("bind 127.0.0.1:53");
    }

    // The longest wait the resolver allows, twice: a lookup outlasts every bound under test.
    const auto resolv = dir_.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n");
    const auto nsswitch = dir_.write("nsswitch.conf", "hosts: files dns\n");
    try {
        bind_over(resolv, "/etc/resolv.conf");
        resolv_mounted_ = true;
        bind_over(nsswitch, "/etc/nsswitch.conf");
        nsswitch_mounted_ = true;
    } catch (...) {
        if (resolv_mounted_) ::umount2("/etc/resolv.conf", MNT_DETACH);
        ::close(socket_);
        throw;
    }
}

SilentResolver::~SilentResolver() {
    // The C library sees the files change back and reads them again at its next lookup.
    if (nsswitch_mounted_) ::umount2("/etc/nsswitch.conf", MNT_DETACH);
    if (resolv_mounted_) ::umount2("/etc/resolv.conf", MNT_DETACH);
    if (socket_ >= 0) ::close(socket_);
}

std::size_t SilentResolver::queries() {
    char datagram[1500];
    while (::recv(socket_, datagram, sizeof datagram, MSG_DONTWAIT) >= 0) ++queries_;
    return queries_;
}

}  // namespace testing_support
