// The demo network: a stand-in for the network on the fake network, for people without access to
// the real one and for the end-to-end tests. A demo account, three servers (one awake on NeoForge,
// one asleep that wakes when knocked on, one in maintenance) with pictures and news, their build
// manifests, a Java runtime on the CDN, the game vendor's files for a small fake game, the test
// NeoForge installer, game tickets and the crash telemetry, each server's ping answered by a real
// server-list-ping peer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_api.h"
#include "fake_network.h"
#include "ping_peer.h"

namespace testing_support {

// The program the game vendor's "client jar" holds, and its main class.
struct DemoGame {
    std::filesystem::path jar;
    std::string main_class;
};

// A game ticket the network handed out.
struct DemoTicket {
    std::string server_slug;
    std::string ticket;
    std::string username;  // the account the bearer token belonged to
};

class DemoNetwork {
public:
    static constexpr std::string_view login = "demo";
    static constexpr std::string_view password = "demo1234";
    static constexpr std::string_view username = "Demo";
    // The account's UUID as the ticket reply's "stableUuid" spells it.
    static constexpr std::string_view stable_uuid = "6f1d2c3b4a5948e7a1b2c3d4e5f60718";

    // The servers' slugs: awake and online, asleep (listed as offline) and in maintenance.
    static constexpr std::string_view awake = "survival";
    static constexpr std::string_view asleep = "skyblock";
    static constexpr std::string_view maintenance = "frontier";

    // Listening and published when it returns; throws outside the sandbox or when a part of it
    // cannot start (a port taken, node missing).
    explicit DemoNetwork(const DemoGame& game);
    ~DemoNetwork();
    DemoNetwork(const DemoNetwork&) = delete;
    DemoNetwork& operator=(const DemoNetwork&) = delete;

    FakeNetwork& net() { return *net_; }
    FakeApi& api() { return *api_; }

    // The server list as published, in its order.
    const nlohmann::json& servers() const { return servers_; }
    const nlohmann::json& server(std::string_view slug) const;
    // The page's launch request for a server as published: 2 GiB, no optional mods, no server list.
    nlohmann::json launch_request(std::string_view slug, std::string_view java_path = "") const;
    // A server's build manifest as published.
    const nlohmann::json& manifest(std::string_view slug) const;

    std::vector<DemoTicket> tickets() const;
    // The crash reports received, as their JSON bodies.
    std::vector<nlohmann::json> crash_reports() const;
    // Ends a server's ping peer and gives what it saw: "status PHASE" and "login NAME UUID" lines.
    std::vector<std::string> stop_peer(std::string_view slug);

private:
    struct Server;
    Server& find(std::string_view slug) const;
    void publish_vendor(const DemoGame& game);
    void publish_loader();
    void publish_runtime();
    void publish_content();
    void publish_build(Server& server);
    void serve_tickets_and_telemetry();

    // Before the network: its handlers use them until it has stopped.
    mutable std::mutex lock_;
    std::vector<DemoTicket> tickets_;
    std::vector<nlohmann::json> crash_reports_;

    std::unique_ptr<FakeNetwork> net_;
    std::unique_ptr<FakeApi> api_;
    std::vector<std::unique_ptr<Server>> list_;
    nlohmann::json servers_ = nlohmann::json::array();
    nlohmann::json version_pin_;   // the manifests' "minecraft" member
    std::string runtime_major_;    // the manifests' "javaVersion"
    std::string main_class_;
    std::string installer_sha256_;  // of the NeoForge installer
};

}  // namespace testing_support
