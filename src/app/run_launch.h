// The road of one launch: game ticket, build manifest, installation, the game's server list, the
// server wait, the game's start with its log, the last-game record and the watcher; with the
// player's identity and the server list that the road derives from the request.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/dispatch.h"
#include "app/launch_request.h"
#include "app/servers_dat.h"

namespace app {

// How long the road waits for a sleeping server: a round every `poll`, for at most `limit`.
struct ServerWait {
    std::chrono::milliseconds poll = std::chrono::seconds(15);
    std::chrono::milliseconds limit = std::chrono::seconds(180);
};

// From the player's press of Play to a running game: the result object for the page
// ("files", "log", "pid", "version") or the first failure's text, "Скасовано" after a
// cancellation. Blocking; `host` must outlive the game, whose watcher reports its exit through it.
[[nodiscard]] Result<nlohmann::json> run_launch(Host& host, LaunchRequest request, ServerWait server_wait = {});

// The player's UUID, lower-case and dashed: the ticket reply's "stableUuid" when it is a text
// (else the player name), trimmed; taken as it is when it spells 32 hexadecimal digits, else
// derived from "OfflinePlayer:" and that text by SHA-1 with the version nibble 4.
std::string player_uuid(const nlohmann::json& stable_uuid, std::string_view player_name);

// The launched server first under the request's name, then every other server of the request
// whose address is not yet listed.
std::vector<ServerEntry> server_entries(const LaunchRequest& request);

// servers.dat in the instance folder, replaced whole through a temporary file; a failure leaves
// the old file and is not reported.
void write_servers_dat(const std::filesystem::path& instance_dir, const std::vector<ServerEntry>& entries);

// "/launcher/manifest/{id}?locale=uk" for the build id when one is given, else for the slug.
std::string manifest_path(const LaunchRequest& request);

}  // namespace app
