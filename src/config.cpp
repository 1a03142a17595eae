#include "config.h"

#include <fmt/format.h>
#include <glib.h>

#include "constants.h"
#include "util/text.h"

namespace config {

namespace {

std::string_view strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

std::string network_cdn() { return fmt::format("https://cdn.{}", constants::domain); }

// The text between "://" and the first ":" or "/" after it, fully lower-cased.
std::string host_of(std::string_view base) {
    size_t scheme_end = base.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string_view rest = base.substr(scheme_end + 3);
    std::string host = util::utf8_lossy(rest.substr(0, rest.find_first_of(":/")));
    gchar* lower = g_utf8_strdown(host.data(), static_cast<gssize>(host.size()));
    std::string out(lower);
    g_free(lower);
    return out;
}

bool on_network_domain(std::string_view host) {
    return host == constants::domain ||
           (host.size() > constants::domain.size() && host.ends_with(constants::domain) &&
            host[host.size() - constants::domain.size() - 1] == '.');
}

}  // namespace

std::string normalize_base(std::string_view text) {
    std::string_view base = strip_trailing_slashes(util::trim(text));
    if (base.size() > 3 && base.ends_with("/api")) base.remove_suffix(4);
    return std::string(strip_trailing_slashes(base));
}

std::string api_base_default() {
    if (auto api = util::env_present("DUSKMERE_API")) return normalize_base(*api);
    return fmt::format("https://{}", constants::domain);
}

std::string cdn_base(std::string_view api_base) {
    if (auto cdn = util::env_present("DUSKMERE_CDN")) return std::string(strip_trailing_slashes(util::trim(*cdn)));
    std::string base = normalize_base(api_base);
    if (on_network_domain(host_of(base))) return network_cdn();
    return fmt::format("{}/cdn", base);
}

std::string update_feed_url() {
    if (auto url = util::env_present("DUSKMERE_UPDATE_URL")) return *url;
    return fmt::format("{}/launcher/latest.json", network_cdn());
}

}  // namespace config
