// One situation that the ThreadSanitizer stage's suppressions are written for, in a process of its
// own, so that a test can run it under a suppression file of its choosing. Usage:
//   tsan_case WAY
// A WAY of making a descriptor ("listing", "listing over openat", "openat", "mkostemps",
// "F_DUPFD_CLOEXEC") gets the number of a fake server's connection that the server's library
// closed out of the sanitizer's sight, and ends the descriptor while the server's thread still
// lives; "GLib hand-off" hands a value to a thread of GLib's through one of GLib's queues. It
// prints "done" at its end, or exits with 2 and the reason when the situation could not be made.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fake_network.h"

namespace {

using namespace std::chrono_literals;

// Without the process's exit handlers, which would report the fake network's threads as leaked.
[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "tsan_case: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(2);
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// The local or the peer's port of a TCP socket, -1 for anything else.
int port_of(int fd, bool peer) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    const int rc = peer ? ::getpeername(fd, raw, &size) : ::getsockname(fd, raw, &size);
    return rc == 0 && address.sin_family == AF_INET ? ntohs(address.sin_port) : -1;
}

template <class Condition>
void wait_for(Condition done, const char* what) {
    for (auto until = std::chrono::steady_clock::now() + 30s; !done(); std::this_thread::sleep_for(10ms))
        if (std::chrono::steady_clock::now() > until) give_up(what);
}

// Whether a thread of this process waits in accept() on `listener`.
bool accepting_on(int listener) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "syscall");
        std::string call, first;
        if (in >> call >> first && (call == std::to_string(SYS_accept) || call == std::to_string(SYS_accept4)) &&
            std::stoul(first, nullptr, 16) == static_cast<unsigned long>(listener))
            return true;
    }
    return false;
}

// A connection to the fake network that its library accepts and then closes on a thread of its
// own, both out of the sanitizer's sight, after OpenSSL read from it there: its number, now free.
int closed_out_of_sight() {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(443);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
        give_up(fmt::format("cannot connect to the fake network: {}", std::strerror(errno)));
    const int client_port = port_of(client, false);
    int number = -1;
    std::vector<int> listeners;
    wait_for(
        [&] {
            listeners.clear();
            for (int fd = 0; fd < 1024; ++fd) {
                if (port_of(fd, false) != 443 && port_of(fd, false) != 80) continue;
                const int peer = port_of(fd, true);
                if (peer == client_port) number = fd;
                if (peer < 0) listeners.push_back(fd);
            }
            return number >= 0;
        },
        "the fake network never accepted the connection");
    // The kernel gives a thread waiting in accept() the number of the connection to come when it
    // begins to wait, the lowest free one then; so the connection ends only once the library waits
    // for the next one on every port, lest the freed number go to that.
    wait_for([&] { return std::ranges::all_of(listeners, accepting_on); },
             "the fake network's threads never came back to accept()");
    // The handshake then reads the end of the stream, and the library gives up the connection.
    ::close(client);
    wait_for([&] { return !is_open(number); }, "the fake network never closed the connection");
    return number;
}

// A descriptor made one of the ways, which takes the lowest free number.
struct Made {
    int fd = -1;
    DIR* listing = nullptr;
};

Made make(std::string_view way, int open_fd) {
    if (way == "listing" || way == "listing over openat") {
        DIR* listing = way == "listing" ? ::opendir(".")
                                        : ::fdopendir(::openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (listing == nullptr) give_up(fmt::format("cannot list the folder: {}", std::strerror(errno)));
        return {::dirfd(listing), listing};
    }
    int fd = -1;
    if (way == "openat") {
        fd = ::openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else if (way == "mkostemps") {
        std::string name = (std::filesystem::temp_directory_path() / "tsan-case-XXXXXX.txt").string();
        fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
        ::unlink(name.c_str());
    } else if (way == "F_DUPFD_CLOEXEC") {
        fd = ::fcntl(open_fd, F_DUPFD_CLOEXEC, 0);
    } else {
        give_up(fmt::format("no way \"{}\"", way));
    }
    if (fd < 0) give_up(fmt::format("cannot make the descriptor: {}", std::strerror(errno)));
    return {fd, nullptr};
}

void reused_descriptor(std::string_view way) {
    const int open_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    testing_support::FakeNetwork net;
    const int number = closed_out_of_sight();
    // Whatever is free below the number is taken first, so that it is the lowest free one.
    std::vector<int> held;
    for (int fd = 0; fd < number; ++fd)
        if (!is_open(fd)) held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const Made made = make(way, open_fd);
    if (made.fd != number) give_up(fmt::format("the descriptor got number {}, not the freed {}", made.fd, number));
    if (made.listing != nullptr) {
        ::closedir(made.listing);
    } else {
        ::close(made.fd);
    }
    for (int fd : held) ::close(fd);
    ::close(open_fd);
}

// Written by the main thread before the hand-off, read by GLib's thread after it.
int value;

// The thread is there before the value is written, so that only the queue orders the two.
void glib_hand_off() {
    GAsyncQueue* queue = g_async_queue_new();
    GThread* taker = g_thread_new(
        "taker",
        [](gpointer data) -> gpointer {
            g_async_queue_pop(static_cast<GAsyncQueue*>(data));
            return GINT_TO_POINTER(value);
        },
        queue);
    value = 1;
    g_async_queue_push(queue, GINT_TO_POINTER(1));
    const int taken = GPOINTER_TO_INT(g_thread_join(taker));
    g_async_queue_unref(queue);
    if (taken != 1) give_up("the thread took no value");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) give_up("usage: tsan_case WAY");
    const std::string_view way = argv[1];
    if (way == "GLib hand-off") {
        glib_hand_off();
    } else {
        reused_descriptor(way);
    }
    std::printf("done\n");
    return 0;
}
