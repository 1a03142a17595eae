#include "launch/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "constants.h"
#include "install/rules.h"
#include "util/paths.h"
#include "util/text.h"

namespace launch {

namespace fs = std::filesystem;

namespace {

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    static const nlohmann::json none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

std::optional<std::string> nonempty_text(const nlohmann::json& value) {
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
    return value.get<std::string>();
}

std::string classpath_of(const install::Vanilla& vanilla, const std::optional<install::Loader>& loader) {
    std::vector<fs::path> entries;
    std::set<fs::path> seen;
    auto take = [&](const std::vector<fs::path>& jars) {
        for (const auto& jar : jars)
            if (seen.insert(jar).second) entries.push_back(jar);
    };
    if (loader) take(loader->libraries);
    take(vanilla.libraries);
    // The game jar is the classpath's last entry even when a library list named it already.
    entries.push_back(loader ? loader->game_jar : vanilla.client_jar);

    std::string joined;
    for (const auto& entry : entries) {
        if (!joined.empty()) joined += ':';
        joined += util::path_text(entry);
    }
    return joined;
}

std::string main_class_of(const install::Vanilla& vanilla, const std::optional<install::Loader>& loader) {
    if (loader)
        if (auto main = nonempty_text(member(loader->json, "mainClass"))) return *main;
    if (auto main = nonempty_text(member(vanilla.json, "mainClass"))) return *main;
    return "net.minecraft.client.main.Main";
}

void append(std::vector<std::string>& to, std::vector<std::string> more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

Command build_command(const install::Vanilla& vanilla, const fs::path& instance_dir, std::string_view player_name,
                      std::string_view player_uuid, std::string_view ticket, std::string_view host,
                      std::string_view server_name, const std::optional<install::Loader>& loader,
                      std::uint32_t memory_mb, std::uint16_t port) {
    fs::path natives = util::versions_dir() / vanilla.id / "natives";
    // The id comes from a downloaded description; a folder is made only where it stays inside
    // the versions folder.
    if (util::safe_join(util::versions_dir(), vanilla.id)) {
        std::error_code ec;
        fs::create_directories(natives, ec);
    }

    std::string version_name = vanilla.id;
    if (loader)
        if (auto id = nonempty_text(member(loader->json, "id"))) version_name = *id;

    std::string address = fmt::format("{}:{}", host, port);
    const Vars vars = {
        {"natives_directory", util::path_text(natives)},
        {"launcher_name", fmt::format("{}Launcher", constants::brand)},
        {"launcher_version", std::string(constants::version)},
        {"classpath", classpath_of(vanilla, loader)},
        {"classpath_separator", ":"},
        {"library_directory", util::path_text(util::app_dir() / "libraries")},
        {"version_name", version_name},
        {"auth_player_name", std::string(player_name)},
        {"game_directory", util::path_text(instance_dir)},
        {"assets_root", util::path_text(util::assets_dir())},
        {"assets_index_name", vanilla.asset_index},
        {"auth_uuid", std::string(player_uuid)},
        {"auth_access_token", ticket.empty() ? std::string("0") : std::string(ticket)},
        {"clientid", "0"},
        {"auth_xuid", "0"},
        {"user_type", "mojang"},
        {"version_type", std::string(constants::brand)},
    };

    std::vector<std::string> args = {
        fmt::format("-Xms{}M", std::min<std::uint32_t>(memory_mb, 512)),
        fmt::format("-Xmx{}M", std::max<std::uint32_t>(memory_mb, 2048)),
        fmt::format("-Dbrevant.user={}", player_name),
        fmt::format("-Dbrevant.ticket={}", ticket),
        fmt::format("-Dbrevant.address={}", address),
        fmt::format("-Dbrevant.serverName={}", server_name),
    };
    static const nlohmann::json none;
    const nlohmann::json& loader_json = loader ? loader->json : none;
    append(args, collect_args(member(member(vanilla.json, "arguments"), "jvm"), vars));
    append(args, collect_args(member(member(loader_json, "arguments"), "jvm"), vars));
    args.push_back(main_class_of(vanilla, loader));
    append(args, collect_args(member(member(vanilla.json, "arguments"), "game"), vars));
    append(args, collect_args(member(member(loader_json, "arguments"), "game"), vars));
    if (!host.empty()) {
        args.emplace_back("--quickPlayMultiplayer");
        args.push_back(address);
    }
    return {std::move(args), std::move(version_name)};
}

std::vector<std::string> collect_args(const nlohmann::json& value, const Vars& vars) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& element : value) {
        if (element.is_string()) {
            out.push_back(substitute(element.get_ref<const std::string&>(), vars));
            continue;
        }
        if (!install::rules_allow(member(element, "rules"))) continue;
        const auto& given = member(element, "value");
        if (given.is_string()) {
            out.push_back(substitute(given.get_ref<const std::string&>(), vars));
        } else if (given.is_array()) {
            for (const auto& part : given)
                if (part.is_string()) out.push_back(substitute(part.get_ref<const std::string&>(), vars));
        }
    }
    return out;
}

std::string substitute(std::string_view text, const Vars& vars) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        size_t open = text.find("${", at);
        if (open == std::string_view::npos) break;
        size_t close = text.find('}', open + 2);
        if (close == std::string_view::npos) break;
        out.append(text, at, open - at);
        auto found = vars.find(text.substr(open + 2, close - open - 2));
        if (found != vars.end()) {
            out += found->second;
            at = close + 1;
        } else {
            // Only the "$" is passed over, so a known placeholder nested in an unknown one
            // ("${x${version_name}}") is still replaced.
            out += '$';
            at = open + 1;
        }
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace launch
