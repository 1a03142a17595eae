// The content commands: the server list, the news and a build's manifest through the web-API
// client, and pictures from the network's hosts handed to the page as data addresses.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/state.h"
#include "util/hosts.h"
#include "util/http.h"
#include "util/paths.h"

namespace app {

namespace {

constexpr std::size_t max_image_bytes = 8 * 1024 * 1024;
constexpr std::uint64_t image_timeout_s = 15;

// The header as sent when it plainly names a picture; anything else is taken for a PNG.
std::string image_type(const std::optional<std::string>& header) {
    if (!header || header->size() < 6 || !header->starts_with("image/")) return "image/png";
    const bool visible = std::ranges::all_of(*header, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
    return visible ? *header : "image/png";
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

std::string news_path(const std::optional<std::string>& category) {
    if (!category || category->empty()) return "/cms/news?locale=uk";
    return "/cms/news?locale=uk&category=" + util::sanitize_segment(*category);
}

std::string manifest_path(std::string_view build_id) {
    return fmt::format("/launcher/manifest/{}?locale=uk", util::sanitize_segment(build_id));
}

Result<std::string> fetch_image(std::string_view address, std::string_view api_base) {
    const util::ResolvedUrl url = TRY(util::resolve_url(address, api_base));
    if (url.vendor) return fail("Зображення дозволено лише з нашого сервера");
    const util::HttpClient client = TRY(util::http_client(api_base, image_timeout_s));

    // The body's limit is checked as it arrives, so an endless body never fills memory.
    bool head_seen = false;
    long status = 0;
    auto response = client.send({.url = url.url}, max_image_bytes, [&](const util::HttpResponse& head) {
        head_seen = true;
        status = head.status;
        return status >= 200 && status <= 299;
    });
    if (!response && !head_seen) return fail(util::net_error(response.error()));
    if (status < 200 || status > 299) return fail(fmt::format("HTTP {}", status));
    if (!response && response.error().kind == util::NetError::Kind::too_large) return fail("Зображення завелике");
    if (!response) return fail(response.error().text);
    const std::string type = image_type(response->header("content-type"));
    const std::string& body = response->body;
    return fmt::format("data:{};base64,{}", type, base64(body));
}

std::vector<Command> content_commands() {
    return {
        {"api_servers", Runs::blocking, {},
         [](Host& host, const Args&) { return host.state().api.get("/launcher/servers?locale=uk", "servers"); }},
        {"api_news", Runs::blocking, {{"category", Arg::maybe_text}},
         [](Host& host, const Args& args) { return host.state().api.get(news_path(args.maybe_text("category")), "news"); }},
        {"api_manifest", Runs::blocking, {{"buildId", Arg::text}},
         [](Host& host, const Args& args) { return host.state().api.get(manifest_path(args.text("buildId")), "manifest"); }},
        {"fetch_image", Runs::blocking, {{"url", Arg::text}},
         [](Host& host, const Args& args) -> Reply {
             return TRY(fetch_image(args.text("url"), host.state().api.base()));
         }},
    };
}

}  // namespace app
