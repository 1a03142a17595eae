// One server's build on the fake network, everything a launch meets on its road: the game ticket,
// the build manifest and the crash telemetry on the web API; a Java runtime (the small jlink one)
// and the build files on the CDN; the vendor's version description, client (the fake game, so the
// launched "game" is a real JVM), asset index and objects.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_api.h"
#include "fake_network.h"

namespace testing_support {

class FakeBuild {
public:
    // Publishes the build under the manifest id `slug`: plain game 1.21.1 on the machine's Java
    // major, one mod and one configuration file.
    FakeBuild(FakeNetwork& net, FakeApi& api, std::string slug = "main");

    // The published manifest; change a copy and publish it again (under any id).
    const nlohmann::json& manifest() const { return manifest_; }
    void publish_manifest(const nlohmann::json& manifest, const std::string& id = {});

    // The payload the ticket endpoint answers (authenticated) from now on.
    void ticket_reply(nlohmann::json payload);
    static constexpr const char* ticket = "tkt-4f1c-secret";
    static constexpr const char* stable_uuid = "0123456789ABCDEF0123456789ABCDEF";

    // The telemetry bodies received, oldest first, and the status answered from now on.
    std::vector<nlohmann::json> telemetry() const;
    void telemetry_status(int status);

    // The build's mod as it lands in the instance's "mods".
    static constexpr const char* mod_name = "server-mod.jar";

    struct State;

private:
    FakeApi& api_;
    std::string slug_;
    nlohmann::json manifest_;
    std::shared_ptr<State> state_;
};

}  // namespace testing_support
