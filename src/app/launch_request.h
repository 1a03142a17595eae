// The launch request that the page sends with launch_game, and one entry of its server list: read
// from JSON in object or array form, every type and width checked, with the JSON reader's error
// text when a request cannot be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace app {

struct ServerRef {
    std::string name;
    std::string host;
    std::uint16_t port = 0;

    friend bool operator==(const ServerRef&, const ServerRef&) = default;
};

struct LaunchRequest {
    std::string slug;
    std::optional<std::string> build_id;  // null and absent alike
    std::string server_name;
    std::string host;
    std::uint16_t port = 0;
    std::uint32_t ram_mb = 0;
    std::string java_path;  // "" or "default": chosen automatically
    std::vector<std::string> optional_mods;
    std::vector<ServerRef> servers;

    friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

// An object (unknown keys skipped, members checked in sorted key order, then the missing ones in
// field order) or an array of exactly the fields in order. The error is the reader's message, e.g.
// "missing field `slug`" or "invalid length 3, expected struct LaunchRequest with 9 elements".
[[nodiscard]] Result<LaunchRequest> read_launch_request(const nlohmann::json& value);
[[nodiscard]] Result<ServerRef> read_server_ref(const nlohmann::json& value);

}  // namespace app
