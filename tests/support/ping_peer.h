// A real server-list-ping peer for tests: minecraft-protocol's server run by node from
// ping_peer.mjs, listening on 127.0.0.1, able to sleep, wake on a login attempt and refuse.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class PingPeer {
public:
    // `config_json` as ping_peer.mjs describes it. Returns once the peer listens; throws if it
    // cannot start.
    explicit PingPeer(const std::string& config_json);
    ~PingPeer();
    PingPeer(const PingPeer&) = delete;
    PingPeer& operator=(const PingPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // Moves the peer to its next phase now, as its "advance" rule would.
    void advance();
    // Ends the peer and gives what it reported: "status PHASE" and "login NAME UUID" lines in order.
    std::vector<std::string> stop();

private:
    GSubprocess* process_ = nullptr;
    GDataInputStream* out_ = nullptr;
    std::uint16_t port_ = 0;
};

}  // namespace testing_support
