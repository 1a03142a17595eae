#include "app/crash_report.h"

#include <fmt/format.h>

#include "api.h"
#include "constants.h"
#include "launch/watcher.h"
#include "util/http.h"
#include "util/paths.h"

namespace app {

namespace fs = std::filesystem;
using nlohmann::json;

std::string crash_report_excerpt(std::string_view path) {
    return launch::scrub(launch::tail_inside(fs::path(path), 65536, util::app_dir()));
}

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size(); ++at) {
        bool starts_char = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
        if (starts_char && seen++ == count) break;
    }
    return std::string(text.substr(0, at));
}

json crash_report_body(const CrashReport& report) {
    auto text_or_null = [](const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); };
    return {
        {"type", "game-crash"},
        {"launcherVersion", constants::version},
        {"os", "linux"},
        {"arch", "x86_64"},
        {"server", text_or_null(report.server)},
        {"exitCode", report.code},
        {"crashReport", report.crash_report ? crash_report_excerpt(*report.crash_report) : std::string()},
        {"logTail",
         report.log ? launch::scrub(launch::tail_inside(*report.log, 49152, util::app_dir())) : std::string()},
        {"note", first_chars(report.note.value_or(""), 1000)},
        {"player", text_or_null(report.player)},
    };
}

Result<json> post_crash_report(std::string_view api_base, const json& body) {
    auto client = TRY(util::http_client(api_base, 30));
    std::string_view base = api_base;
    while (base.ends_with('/')) base.remove_suffix(1);
    util::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("{}/api/launcher/telemetry", base);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
    auto response = client.send(request, api::max_reply_bytes);
    if (!response && response.error().kind == util::NetError::Kind::too_large)
        return fail(std::string(api::invalid_reply));
    if (!response) return fail(util::net_error(response.error()));
    if (response->status < 200 || response->status > 299)
        return fail(fmt::format("Звіт не прийнято (HTTP {})", response->status));
    return json{{"sent", true}};
}

}  // namespace app
