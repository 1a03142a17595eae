/*
 * Puts one complete, launchable game on the fake network, from the leaf files up: bytes are served
 * first, and each document that names them is then built from their hashes, ending with the
 * manifest. Everything the test can change or inspect while endpoints answer lives in one shared
 * state, and both the handlers and the test-side methods take its mutex. Published manifests are
 * outside that state, since each endpoint owns its own copy.
 */
#include "fake_build.h"

#include <fmt/format.h>

#include <mutex>

#include "bytes.h"
#include "fake_game.h"
#include "java_fixture.h"
#include "neoforge_fixture.h"
#include "temp_dir.h"
#include "vendor_hosts.h"

namespace testing_support {

using nlohmann::json;

namespace {

const std::string cdn = "cdn.duskmere.net";
namespace vendor = testing_support::vendor_hosts;

// Serves `bytes` at `path` of `host` and describes it the vendor's way.
json vendor_file(FakeNetwork& net, const std::string& host, const std::string& path, const std::string& bytes) {
    net.file(host, path, bytes);
    return {{"url", FakeNetwork::url(host, path)}, {"sha1", sha1_hex(bytes)}, {"size", bytes.size()}};
}

// A build file on the CDN as the manifest lists it.
json build_file(FakeNetwork& net, const std::string& path, const std::string& bytes) {
    // The manifest keeps the bare path while the URL gains a prefix: config/server.toml is served
    // at /files/config/server.toml.
    net.file(cdn, "/files/" + path, bytes);
    return {{"path", path}, {"downloadUrl", FakeNetwork::url(cdn, "/files/" + path)}, {"sha256", sha256_hex(bytes)}};
}

}  // namespace

struct FakeBuild::State {
    std::mutex mutex;
    json ticket_reply;
    int telemetry_status = 204;
    std::vector<json> telemetry;
};

FakeBuild::FakeBuild(FakeNetwork& net, FakeApi& api, std::string slug)
    : api_(api), slug_(std::move(slug)), state_(std::make_shared<State>()) {
    state_->ticket_reply = {{"ticket", ticket}, {"stableUuid", stable_uuid}};

    const std::string library = make_jar({{"brigadier.txt", "a vendor library"}});
    const std::string library_path = "com/mojang/brigadier/1.3.10/brigadier-1.3.10.jar";
    json objects = json::object();
    // Objects are addressed by content: one whose SHA-1 begins with ab is served at /ab/ followed
    // by the whole hash, and only the index ties that hash back to the name.
    for (const std::string name : {"minecraft/sounds/a.ogg", "minecraft/lang/uk_ua.json"}) {
        const std::string bytes = "asset " + name;
        const std::string hash = sha1_hex(bytes);
        net.file(vendor::resources, fmt::format("/{}/{}", hash.substr(0, 2), hash), bytes);
        objects[name] = {{"hash", hash}, {"size", bytes.size()}};
    }
    const std::string index = json{{"objects", objects}}.dump();

    json description = {
        {"id", "1.21.1"},
        {"mainClass", fake_game_class},
        {"arguments",
         {{"jvm", {"-Djava.library.path=${natives_directory}", "-cp", "${classpath}"}},
          {"game", {"--username", "${auth_player_name}", "--uuid", "${auth_uuid}", "--accessToken",
                    "${auth_access_token}", "--gameDir", "${game_directory}", "--version", "${version_name}"}}}},
        {"libraries",
         {{{"name", "com.mojang:brigadier:1.3.10"},
           {"downloads", {{"artifact", vendor_file(net, vendor::libraries, "/" + library_path, library)}}}}}},
    };
    // Added separately because vendor_file returns only the URL, hash and size.
    description["libraries"][0]["downloads"]["artifact"]["path"] = library_path;
    description["downloads"]["client"] =
        vendor_file(net, vendor::data, "/v1/objects/client/client.jar", read_file(fake_game_jar()));
    description["assetIndex"] = vendor_file(net, vendor::meta, "/v1/packages/index/17.json", index);
    description["assetIndex"]["id"] = "17";
    // Serialized once, so the served bytes and the pinned SHA-1 come from the same string. Every
    // edit to the description has to come before this line; a later one would not be published.
    const std::string description_bytes = description.dump(2);
    const json pinned = vendor_file(net, vendor::meta, "/v1/packages/version/1.21.1.json", description_bytes);

    // Read once, so the served archive, its SHA-256 and its size in the manifest agree.
    const std::string runtime = read_file(small_runtime_archive(Packing::tar_gz));
    net.file(cdn, "/files/jdk-small.tar.gz", runtime);

    manifest_ = {
        {"buildId", slug_},
        {"minecraftVersion", "1.21.1"},
        {"minecraft", {{"versionJsonUrl", pinned["url"]}, {"versionJsonSha1", pinned["sha1"]}}},
        {"loader", "vanilla"},
        {"javaVersion", std::to_string(jdk_major())},
        {"java",
         {{"linux-x64",
           {{"url", FakeNetwork::url(cdn, "/files/jdk-small.tar.gz")}, {"sha256", sha256_hex(runtime)},
            {"size", runtime.size()}}}}},
        {"files",
         {build_file(net, std::string("mods/") + mod_name, "a server mod"),
          build_file(net, "config/server.toml", "view-distance = 8\n")}},
    };
    publish_manifest(manifest_);

    // The handlers are handed to the API and may be called after this object is gone. A weak
    // pointer keeps them from prolonging the state's life, and they answer 503 once it has
    // expired.
    std::weak_ptr<State> weak = state_;
    api_.authed_endpoint("POST", "/game/auth/ticket", [weak](const Request&, const json&) {
        auto s = weak.lock();
        if (!s) return FakeApi::error(503, "gone");
        std::scoped_lock lock(s->mutex);
        return FakeApi::envelope(s->ticket_reply);
    });
    api_.endpoint("POST", "/launcher/telemetry", [weak](const Request& request) {
        auto s = weak.lock();
        if (!s) return Reply{.status = 503};
        // Declared after the shared pointer, so the mutex is released before what may be the last
        // reference to its owner.
        std::scoped_lock lock(s->mutex);
        // With exceptions off, a malformed body becomes a discarded JSON value and is still
        // recorded, so the list grows by one for each request whatever status is answered.
        s->telemetry.push_back(json::parse(request.body, nullptr, false));
        return Reply{.status = s->telemetry_status};
    });
}

// An empty id means the build's own slug. The handler captures the manifest by value, so changing
// the argument later has no effect, and manifest() goes on returning the one made by the
// constructor.
void FakeBuild::publish_manifest(const json& manifest, const std::string& id) {
    api_.endpoint("GET", fmt::format("/launcher/manifest/{}", id.empty() ? slug_ : id),
                  [manifest](const Request&) { return FakeApi::envelope(manifest); });
}

void FakeBuild::ticket_reply(json payload) {
    // The payload is replaced whole, not merged, so a field left out is missing from the next
    // reply.
    std::scoped_lock lock(state_->mutex);
    state_->ticket_reply = std::move(payload);
}

std::vector<json> FakeBuild::telemetry() const {
    std::scoped_lock lock(state_->mutex);
    return state_->telemetry;
}

void FakeBuild::telemetry_status(int status) {
    std::scoped_lock lock(state_->mutex);
    state_->telemetry_status = status;
}

}  // namespace testing_support
