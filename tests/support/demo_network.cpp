#include "demo_network.h"

#include <openssl/rand.h>

#include <stdexcept>

#include <fmt/format.h>

#include "bytes.h"
#include "constants.h"
#include "java_fixture.h"
#include "neoforge_fixture.h"
#include "temp_dir.h"
#include "vendor_hosts.h"

namespace testing_support {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

namespace vendor = testing_support::vendor_hosts;
const std::string game_version = "1.21.1";
const std::string loader_version = "21.1.248";

std::string cdn_host() { return fmt::format("cdn.{}", constants::domain); }
std::string img_host() { return fmt::format("img.{}", constants::domain); }
std::string play_host() { return fmt::format("play.{}", constants::domain); }

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1)
        throw std::runtime_error("RAND_bytes failed");
    std::string out;
    for (unsigned char b : raw) out += fmt::format("{:02x}", b);
    return out;
}

// A jar that holds one text member, as a library of the game would hold classes.
std::string small_jar(const TempDir& work, std::string_view name) {
    const fs::path jar = build_jar(work / fmt::format("{}.jar", name),
                                   {.resources = {{fmt::format("META-INF/{}.txt", name), std::string(name)}}});
    return read_file(jar);
}

// What the build's CDN folder calls a file: every byte outside the unreserved set escaped.
std::string percent_encoded(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (plain || c == '-' || c == '.' || c == '_' || c == '~' || c == '/')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// A picture of the network's site, served from the page's own folder.
std::string site_picture(std::string_view name) { return read_file(fs::path(QL_UI_DIR) / name); }

}  // namespace

struct DemoNetwork::Server {
    json record;
    json manifest;
    std::unique_ptr<PingPeer> peer;
};

DemoNetwork::DemoNetwork(const DemoGame& game)
    : net_(std::make_unique<FakeNetwork>()), api_(std::make_unique<FakeApi>(*net_)) {
    api_->add_account(std::string(login), std::string(password),
                      {{"username", std::string(username)},
                       {"rankName", "Мандрівник"},
                       {"role", "player"},
                       {"badge", "player"}});
    publish_vendor(game);
    publish_loader();
    publish_runtime();
    publish_content();
    serve_tickets_and_telemetry();
}

DemoNetwork::~DemoNetwork() = default;

DemoNetwork::Server& DemoNetwork::find(std::string_view slug) const {
    for (const auto& server : list_)
        if (server->record["slug"] == slug) return *server;
    throw std::invalid_argument(fmt::format("no demo server {}", slug));
}

const json& DemoNetwork::server(std::string_view slug) const { return find(slug).record; }
const json& DemoNetwork::manifest(std::string_view slug) const { return find(slug).manifest; }

json DemoNetwork::launch_request(std::string_view slug, std::string_view java_path) const {
    const json& record = server(slug);
    return {{"slug", record["slug"]},
            {"buildId", record["buildId"]},
            {"serverName", record["name"]},
            {"host", record["host"]},
            {"port", record["port"]},
            {"ramMb", 2048},
            {"javaPath", java_path},
            {"optionalMods", json::array()},
            {"servers", json::array()}};
}

std::vector<DemoTicket> DemoNetwork::tickets() const {
    std::lock_guard guard(lock_);
    return tickets_;
}

std::vector<json> DemoNetwork::crash_reports() const {
    std::lock_guard guard(lock_);
    return crash_reports_;
}

std::vector<std::string> DemoNetwork::stop_peer(std::string_view slug) {
    Server& server = find(slug);
    return server.peer ? server.peer->stop() : std::vector<std::string>{};
}

void DemoNetwork::publish_vendor(const DemoGame& game) {
    const TempDir work;

    // The vendor's own library comes from the vendor; any other from the network's mirror only,
    // whatever address the description gives it. The macOS-only one must never be fetched.
    const std::string vendor_lib_path = "com/mojang/brigadier/1.3.10/brigadier-1.3.10.jar";
    const std::string mirror_lib_path = "org/joml/joml/1.10.5/joml-1.10.5.jar";
    const std::string vendor_lib = small_jar(work, "brigadier");
    const std::string mirror_lib = small_jar(work, "joml");
    net_->file(vendor::libraries, "/" + vendor_lib_path, vendor_lib);
    net_->file(cdn_host(), "/launcher/libraries/" + mirror_lib_path, mirror_lib);
    const auto artifact = [](const std::string& path, const std::string& bytes) {
        return json{{"path", path},
                    {"sha1", sha1_hex(bytes)},
                    {"size", bytes.size()},
                    {"url", FakeNetwork::url(vendor::libraries, "/" + path)}};
    };
    const json libraries = json::array({
        {{"name", "com.mojang:brigadier:1.3.10"}, {"downloads", {{"artifact", artifact(vendor_lib_path, vendor_lib)}}}},
        {{"name", "org.joml:joml:1.10.5"}, {"downloads", {{"artifact", artifact(mirror_lib_path, mirror_lib)}}}},
        {{"name", "ca.weblite:java-objc-bridge:1.1"},
         {"downloads", {{"artifact", artifact("ca/weblite/java-objc-bridge/1.1/java-objc-bridge-1.1.jar", "macos")}}},
         {"rules", json::array({{{"action", "allow"}, {"os", {{"name", "osx"}}}}})}},
    });

    // Two names share one object, as the vendor's index often does.
    const std::string lang = R"({"menu.singleplayer": "Гра наодинці", "menu.multiplayer": "Гра в мережі"})";
    const std::string sound = "OggS demo sound";
    json objects = json::object();
    for (const auto& [name, bytes] : {std::pair{"minecraft/lang/uk_ua.json", lang},
                                      std::pair{"minecraft/sounds/ambient/cave1.ogg", sound},
                                      std::pair{"minecraft/sounds/ambient/cave1_copy.ogg", sound}}) {
        const std::string hash = sha1_hex(bytes);
        objects[name] = {{"hash", hash}, {"size", bytes.size()}};
        net_->file(vendor::resources, fmt::format("/{}/{}", hash.substr(0, 2), hash), bytes);
    }
    const std::string asset_index = json{{"objects", objects}}.dump();
    const std::string asset_index_sha1 = sha1_hex(asset_index);
    const std::string asset_index_path = fmt::format("/v1/packages/{}/17.json", asset_index_sha1);
    net_->file(vendor::meta, asset_index_path, asset_index);

    const std::string client = read_file(game.jar);
    const std::string client_sha1 = sha1_hex(client);
    const std::string client_path = fmt::format("/v1/objects/{}/client.jar", client_sha1);
    net_->file(vendor::data, client_path, client);

    const json description = {
        {"id", game_version},
        {"type", "release"},
        {"mainClass", game.main_class},
        {"arguments",
         {{"jvm", json::array({{{"rules", json::array({{{"action", "allow"}, {"os", {{"name", "osx"}}}}})},
                                {"value", json::array({"-XstartOnFirstThread"})}},
                               "-Djava.library.path=${natives_directory}",
                               "-Dminecraft.launcher.brand=${launcher_name}",
                               "-Dminecraft.launcher.version=${launcher_version}",
                               "-cp",
                               "${classpath}"})},
          {"game", json::array({"--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir",
                                "${game_directory}", "--assetsDir", "${assets_root}", "--assetIndex",
                                "${assets_index_name}", "--uuid", "${auth_uuid}", "--accessToken",
                                "${auth_access_token}", "--userType", "${user_type}", "--versionType",
                                "${version_type}",
                                {{"rules", json::array({{{"action", "allow"}, {"features", {{"is_demo_user", true}}}}})},
                                 {"value", "--demo"}}})}}},
        {"assetIndex",
         {{"id", "17"},
          {"sha1", asset_index_sha1},
          {"size", asset_index.size()},
          {"url", FakeNetwork::url(vendor::meta, asset_index_path)}}},
        {"downloads",
         {{"client", {{"sha1", client_sha1}, {"size", client.size()}, {"url", FakeNetwork::url(vendor::data, client_path)}}}}},
        {"libraries", libraries},
    };
    const std::string text = description.dump(2);
    const std::string sha1 = sha1_hex(text);
    const std::string path = fmt::format("/v1/packages/{}/{}.json", sha1, game_version);
    net_->file(vendor::meta, path, text);
    version_pin_ = {{"versionJsonUrl", FakeNetwork::url(vendor::meta, path)}, {"versionJsonSha1", sha1}};
    main_class_ = game.main_class;
}

void DemoNetwork::publish_loader() {
    // The test installer of NeoForge with its real processors, starting the same game.
    FakeInstaller installer = standard_installer();
    installer.version["mainClass"] = main_class_;
    const auto& jars = processor_jars();
    for (const auto* jar : {&jars.tool, &jars.helper, &jars.patcher})
        net_->file(cdn_host(), "/launcher/libraries/" + jar->path, jar->bytes);
    // The bytes the installer's version pins for its universal jar.
    net_->file(cdn_host(),
               fmt::format("/launcher/libraries/net/neoforged/neoforge/{0}/neoforge-{0}-universal.jar", loader_version),
               "universal jar bytes");
    const std::string bytes = installer.jar();
    net_->file(cdn_host(),
               fmt::format("/launcher/libraries/net/neoforged/neoforge/{0}/neoforge-{0}-installer.jar", loader_version),
               bytes);
    installer_sha256_ = sha256_hex(bytes);
}

void DemoNetwork::publish_runtime() {
    // The machine's own JDK cut down to java.base, which is all the fake game needs.
    runtime_major_ = std::to_string(jdk_major());
    const std::string archive = read_file(small_runtime_archive(Packing::tar_gz));
    const std::string folder = fmt::format("/launcher/runtime/java-{}", runtime_major_);
    const std::string file = fmt::format("{}/jdk-{}-linux-x64.tar.gz", folder, runtime_major_);
    net_->file(cdn_host(), file, archive);
    net_->json(cdn_host(), folder + "/index.json",
               {{"linux-x64", {{"url", FakeNetwork::url(cdn_host(), file)}, {"sha256", sha256_hex(archive)}, {"size", archive.size()}}}});
    // Nothing newer than this launcher.
    net_->json(cdn_host(), "/launcher/latest.json", {{"version", std::string(constants::version)}, {"platforms", json::object()}});
}

void DemoNetwork::publish_content() {
    const std::string hero = fmt::format("/servers/{}/hero.jpg", maintenance);
    net_->route(img_host(), "GET", hero, [bytes = site_picture("background.jpg")](const Request&) {
        return Reply{.status = 200, .body = bytes, .content_type = "image/jpeg"};
    });

    struct Spec {
        std::string_view slug;
        const char* loader;
        const char* name;
        const char* status;
        int online;
        const char* tagline;
        const char* description;
        std::string peer;
    };
    const Spec specs[] = {
        {awake, "neoforge", "Виживання", "online", 42, "Класичне виживання без приватів",
         "Класичне виживання на NeoForge 1.21.1: великий світ, економіка гравців і щотижневі події. "
         "Будуйте, торгуйте, досліджуйте — сервер завжди на зв'язку.",
         R"({"motds": ["§aВиживання · 1.21.1"]})"},
        {asleep, "vanilla", "Скайблок", "offline", 0, "Острів у небі та нічого зайвого",
         "Острів, дерево й кілька блоків землі. Сервер засинає, коли на ньому нікого немає, "
         "і прокидається за кілька секунд, щойно ви натиснете «Грати».",
         R"({"motds": ["Сервер спить 💤", "§bСкайблок · онлайн"], "advance": "login",
             "loginReply": "Сервер прокидається, зайдіть за хвилину"})"},
        {maintenance, "vanilla", "Фронтир", "maintenance", 0, "Новий світ на краю мапи",
         "Новий світ для дослідників. Зараз тривають технічні роботи: адміністрація готує оновлення карти.",
         R"({"motds": ["Технічні роботи"]})"},
    };
    for (const Spec& spec : specs) {
        auto server = std::make_unique<Server>();
        server->peer = std::make_unique<PingPeer>(spec.peer);
        const std::string build = fmt::format("{}-1", spec.slug);
        server->record = {{"slug", spec.slug},
                          {"name", spec.name},
                          {"status", spec.status},
                          {"online", spec.online},
                          {"version", game_version},
                          {"loader", spec.loader},
                          {"host", play_host()},
                          {"port", server->peer->port()},
                          {"buildId", build},
                          {"tagline", spec.tagline},
                          {"description", spec.description}};
        if (spec.slug == maintenance) server->record["heroImageUrl"] = FakeNetwork::url(img_host(), hero);
        publish_build(*server);
        servers_.push_back(server->record);
        list_.push_back(std::move(server));
    }
    api_->endpoint("GET", "/launcher/servers", [servers = servers_](const Request&) { return FakeApi::envelope(servers); });

    const json news = json::array({
        {{"title", "Сезон «Глибини» стартує в суботу"}, {"publishedAt", "2025-03-05T18:00:00Z"}, {"category", awake}},
        {{"title", "Скайблок тепер засинає, коли порожній"}, {"publishedAt", "2025-02-27T12:00:00Z"}, {"serverSlug", asleep}},
        {{"title", "Фронтир закрито на технічні роботи"}, {"publishedAt", "2025-02-20T09:30:00Z"}, {"category", maintenance}},
        {{"title", "Оновлений лаунчер для всіх серверів"}, {"publishedAt", "2025-02-14T10:00:00Z"}, {"category", "launcher"}},
    });
    api_->endpoint("GET", "/cms/news", [news](const Request&) { return FakeApi::envelope(news); });
}

void DemoNetwork::publish_build(Server& server) {
    const std::string slug = server.record["slug"];
    const std::string build = server.record["buildId"];
    const bool neoforge = server.record["loader"] == "neoforge";
    std::vector<std::pair<std::string, std::string>> content = {
        {"config/duskmere-client.toml",
         fmt::format("# {} — налаштування клієнта\nchat_prefix = \"[{}]\"\n", slug, server.record["name"].get<std::string>())},
        {"resourcepacks/Duskmere Pack.zip", fmt::format("PK demo resource pack of {}", slug)},
    };
    if (neoforge) content.emplace_back("mods/duskmere-core-1.0.jar", "PK demo core mod");
    json files = json::array();
    for (const auto& [path, bytes] : content) {
        // Served where the CDN keeps a build's files; the entry names no address of its own.
        net_->file(cdn_host(), fmt::format("/packs/{}/{}/client/{}", slug, build, percent_encoded(path)), bytes);
        files.push_back({{"path", path}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}});
    }
    const std::string minimap = "PK demo minimap";
    net_->file(cdn_host(), fmt::format("/packs/{}/{}/client/mods/minimap-1.4.jar", slug, build), minimap);
    files.push_back({{"path", "mods/minimap-1.4.jar"},
                     {"optional", true},
                     {"name", "Мінікарта"},
                     {"description", "Мапа місцевості в куті екрана"},
                     {"sha256", sha256_hex(minimap)},
                     {"size", minimap.size()}});
    server.manifest = {{"slug", slug},
                       {"buildId", build},
                       {"minecraftVersion", game_version},
                       {"minecraft", version_pin_},
                       {"loader", server.record["loader"]},
                       {"javaVersion", runtime_major_},
                       {"files", files}};
    if (neoforge) {
        server.manifest["loaderVersion"] = loader_version;
        server.manifest["loaderInstaller"] = {{"sha256", installer_sha256_}};
    }
    api_->endpoint("GET", "/launcher/manifest/" + build, [manifest = server.manifest](const Request&) {
        return FakeApi::envelope(manifest);
    });
}

void DemoNetwork::serve_tickets_and_telemetry() {
    api_->authed_endpoint("POST", "/game/auth/ticket", [this](const Request& request, const json& user) {
        const json body = json::parse(request.body, nullptr, false);
        const std::string slug = body.is_object() ? body.value("serverSlug", "") : "";
        DemoTicket ticket{slug, "tk-" + random_hex(16), user.value("username", "")};
        {
            std::lock_guard guard(lock_);
            tickets_.push_back(ticket);
        }
        return FakeApi::envelope({{"ticket", ticket.ticket}, {"stableUuid", std::string(stable_uuid)}, {"expiresIn", 300}});
    });
    api_->endpoint("POST", "/launcher/telemetry", [this](const Request& request) {
        std::lock_guard guard(lock_);
        crash_reports_.push_back(json::parse(request.body, nullptr, false));
        return Reply{.status = 204};
    });
}

}  // namespace testing_support
