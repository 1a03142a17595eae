// Debian's nghttpx as an HTTPS front: TLS on 127.0.0.1:443 offering h2 and http/1.1 by ALPN,
// forwarding every request as HTTP/1.1 to a plain backend on loopback, as a CDN's edge does.
// It tells the backend, in headers of its own, which client connection and protocol each
// request came on.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

class H2Front {
public:
    struct Options {
        std::filesystem::path key, cert;
        int backend_port = 0;
        // Requests one client connection may carry before the front ends it (GOAWAY over
        // HTTP/2, "Connection: close" over HTTP/1.1); 0: no limit.
        int max_requests = 0;
    };

    // Listening when the constructor returns; throws with the front's own log when it cannot
    // start (no nghttpx installed, port taken). The front dies with the thread that made it,
    // so it never outlives a test that crashed.
    explicit H2Front(const Options& options);
    // Kills the front at once: its clients see their connections end.
    ~H2Front();
    H2Front(const H2Front&) = delete;
    H2Front& operator=(const H2Front&) = delete;

    // What the front added to a forwarded request, read back by the backend.
    struct Note {
        std::string connection;  // a token of its own for each client connection
        std::string protocol;    // "HTTP/2" or "HTTP/1.1", as the client spoke it
    };
    // Whether a header (lower-case name) is one the front adds, and not the client's.
    static bool added_header(std::string_view name);
    // The note carried by the values of those headers; nothing when one is missing.
    static std::optional<Note> note(std::optional<std::string> forwarded, std::optional<std::string> via);

private:
    void stop();
    pid_t pid_ = -1;
};

}  // namespace testing_support
