#include "app/run_launch.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/progress_events.h"
#include "app/state.h"
#include "install/ctx.h"
#include "install/fileio.h"
#include "install/java.h"
#include "install/neoforge.h"
#include "install/sync.h"
#include "install/vanilla.h"
#include "launch/command.h"
#include "launch/game_process.h"
#include "launch/watcher.h"
#include "ping.h"
#include "util/data_lock.h"
#include "util/digest.h"
#include "util/http.h"
#include "util/paths.h"
#include "util/text.h"

namespace app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string dashed(std::string_view hex32) {
    return fmt::format("{}-{}-{}-{}-{}", hex32.substr(0, 8), hex32.substr(8, 4), hex32.substr(12, 4),
                       hex32.substr(16, 4), hex32.substr(20, 12));
}

char hex_digit(unsigned value) { return "0123456789abcdef"[value & 0xF]; }

unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>(c - 'a' + 10);
}

// Byte i of a lower-case hexadecimal text, replaced by `byte`.
void set_byte(std::string& hex, size_t i, unsigned byte) {
    hex[2 * i] = hex_digit(byte >> 4);
    hex[2 * i + 1] = hex_digit(byte);
}

unsigned byte_at(const std::string& hex, size_t i) { return hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]); }

constexpr std::uint64_t installer_timeout_s = 900;
constexpr const char* other_launcher = "Інший лаунчер уже встановлює гру в цю теку — чекаємо, поки він закінчить";
constexpr const char* build_changed =
    "Поки лаунчер чекав на сервер, інший лаунчер змінив файли цієї збірки. Натисніть «Грати» ще раз.";

const json& member(const json& object, const char* key) {
    static const json none(json::value_t::discarded);
    if (!object.is_object()) return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// Ready and StillStarting go on (the latter with a word to the player), a failed ping only leaves
// a line for whoever reads standard error; a refusal or a cancellation ends the launch.
Result<void> judge(const ping::WaitOutcome& outcome, const ProgressFn& progress) {
    using Kind = ping::WaitOutcome::Kind;
    switch (outcome.kind) {
        case Kind::Ready:
            return {};
        case Kind::PingFailed:
            std::fprintf(stderr, "server ping: %s\n", outcome.text.c_str());
            return {};
        case Kind::StillStarting:
            progress("server", "Сервер ще запускається — гра підключиться, щойно він буде готовий", 0, 0, 0, 0);
            return {};
        case Kind::Refused:
        case Kind::Cancelled:
            break;
    }
    return fail(outcome.text);
}

}  // namespace

Result<json> run_launch(Host& host, LaunchRequest request, ServerWait server_wait) {
    AppState& state = host.state();
    const ProgressFn progress =
        progress_emitter([&host](std::string_view event, const json& payload) { host.emit(event, payload); });
    const std::string base = state.api.base();
    // Held for the whole road: the installer and the download workers read it by reference.
    const std::shared_ptr<std::atomic<bool>> cancel = state.cancel;

    progress("auth", "Перевірка акаунта", 0, 0, 0, 0);
    const json reply =
        TRY(state.api.authed("POST", "/game/auth/ticket", json{{"serverSlug", request.slug}}, "ticket", cancel.get()));
    const json& ticket_value = member(reply, "ticket");
    const std::string ticket = ticket_value.is_string() ? ticket_value.get<std::string>() : std::string();
    const std::string player = state.api.username().value_or("Player");
    const std::string uuid = player_uuid(member(reply, "stableUuid"), player);

    progress("manifest", "Отримання маніфесту збірки", 0, 0, 0, 0);
    const json manifest = TRY(state.api.get(manifest_path(request), "manifest", cancel.get()));
    const auto [loader_key, loader_version] = install::effective_loader(manifest, !request.optional_mods.empty());

    // Known usable before the installation and the server wait, not only after them.
    launch::ArgFolder arg_folder = TRY(launch::ArgFolder::prepare());
    const install::Ctx ctx{base, TRY(util::http_client(base, installer_timeout_s)), *cancel, progress};
    // While this launch writes into the data folder no other launcher does; a second one waits
    // here, and may be cancelled meanwhile.
    util::DataLock install_lock =
        TRY(util::DataLock::take(*cancel, [&progress] { progress("java", other_launcher, 0, 0, 0, 0); }));
    std::filesystem::path java;
    install::Vanilla vanilla;
    std::optional<install::Loader> loader;
    // The runtime, the game and the loader are shared by every instance and only ever completed,
    // never taken back, so a second pass finds what is in place and mends what is not.
    auto install_game = [&]() -> Result<void> {
        java = TRY(install::ensure_java(ctx, manifest, request.java_path));
        vanilla = TRY(install::ensure_vanilla(ctx, manifest));
        if (loader_key == "neoforge") {
            loader = TRY(install::ensure_neoforge(ctx, manifest, loader_version, vanilla, java));
        } else if (loader_key != "vanilla") {
            return fail(fmt::format("Завантажувач «{}» поки не підтримується лаунчером.", loader_key));
        }
        return {};
    };
    TRY(install_game());

    const fs::path instance = util::instance_dir(install::str_of(manifest, "installDirName").value_or(request.slug));
    std::error_code ec;
    if (fs::create_directories(instance, ec); ec) return fail(ec.message());
    // Optional mods are a loader's; a plain game gets none of them.
    const std::vector<std::string> selection = loader ? request.optional_mods : std::vector<std::string>{};
    std::vector<fs::path> build_files;
    const install::SyncReport files = TRY(install::sync_build_files(ctx, manifest, instance, selection, &build_files));
    write_servers_dat(instance, server_entries(request));
    const install::BuildState synced = install::build_state(instance, build_files);
    // A sleeping server may take minutes to wake and nothing is written meanwhile: another
    // launcher installs and starts its own game in the while.
    const std::uint64_t written = install_lock.count();
    install_lock.release();

    progress("server", "Перевірка сервера", 0, 0, 0, 0);
    TRY(judge(ping::wait_ready(request.host, request.port, player, uuid, *cancel, server_wait.poll, server_wait.limit,
                               progress),
              progress));
    if (cancel->load()) return fail_cancelled();

    progress("launch", "Запуск гри", 0, 0, 0, 0);
    // The game's start writes into the data folder again (its log), and its Java must not be the
    // one another launcher is replacing right then.
    install_lock = TRY(util::DataLock::take(*cancel, [&progress] { progress("launch", other_launcher, 0, 0, 0, 0); }));
    if (install_lock.found() != written) {
        // Another launcher wrote meanwhile. Its game may be running on this instance, so the
        // instance is looked at, not synchronised again: it must still be exactly what this
        // launch verified, never a mix of two builds.
        TRY(install_game());
        if (install::build_state(instance, build_files) != synced) return fail(build_changed);
    }
    const std::uint32_t memory_mb = std::clamp<std::uint32_t>(request.ram_mb, 2048, 65536);
    launch::Command command = launch::build_command(vanilla, instance, player, uuid, ticket, request.host,
                                                    request.server_name, loader, memory_mb, request.port);
    launch::StartedGame game =
        TRY(launch::start_game(java, command.args, install::java_major(java), instance, std::move(arg_folder)));
    install_lock.release();

    const fs::path log = launch::game_log(instance);
    const std::uint64_t started_at = util::now_secs();
    {
        std::scoped_lock lock(state.last_game_lock);
        state.last_game = GameRun{request.slug, log, started_at, game.pid};
    }
    launch::GameWatch watch{std::move(game.process), instance, request.slug, log, started_at, std::move(game.arg_file)};
    std::thread([&host, watch = std::move(watch)]() mutable {
        launch::watch_game(std::move(watch), [&host](json payload) { host.emit(launch::game_exit_event, payload); });
    }).detach();

    return json{{"files", files}, {"log", util::path_text(log)}, {"pid", game.pid}, {"version", command.version_name}};
}

std::string player_uuid(const json& stable_uuid, std::string_view player_name) {
    std::string_view source = stable_uuid.is_string() ? stable_uuid.get_ref<const std::string&>() : player_name;
    source = util::trim(source);

    std::string digits;
    for (char c : source)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) digits += c;
    if ((source.size() == 32 || source.size() == 36) && digits.size() == 32) return dashed(util::ascii_lower(digits));

    util::Hasher sha1(true);
    sha1.update("OfflinePlayer:");
    sha1.update(source);
    std::string hex = sha1.hex().substr(0, 32);
    set_byte(hex, 6, (byte_at(hex, 6) & 0x0F) | 0x40);
    set_byte(hex, 8, (byte_at(hex, 8) & 0x3F) | 0x80);
    return dashed(hex);
}

std::vector<ServerEntry> server_entries(const LaunchRequest& request) {
    std::vector<ServerEntry> entries = {{request.server_name, fmt::format("{}:{}", request.host, request.port)}};
    for (const auto& server : request.servers) {
        std::string address = fmt::format("{}:{}", server.host, server.port);
        bool listed = false;
        for (const auto& entry : entries) listed = listed || entry.address == address;
        if (!listed) entries.push_back({server.name, std::move(address)});
    }
    return entries;
}

void write_servers_dat(const fs::path& instance_dir, const std::vector<ServerEntry>& entries) {
    // The game only loses its list of servers; the launch goes on.
    (void)install::write_file(instance_dir / "servers.dat", build_servers_dat(entries));
}

std::string manifest_path(const LaunchRequest& request) {
    return manifest_path(request.build_id && !request.build_id->empty() ? *request.build_id : request.slug);
}

}  // namespace app
