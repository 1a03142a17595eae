/*
 * Decides which hosts an address may point to and turns manifest addresses into absolute URLs.
 * Parsing goes through libcurl's URL API, and hosts are lower-cased before they are compared.
 * resolve_url first makes the address absolute, then applies the host checks to the parsed result,
 * so a relative path is judged by the host it ends up on. The functions keep no state between
 * calls.
 */
#include "util/hosts.h"

#include <curl/curl.h>

#include <fmt/format.h>
#include <memory>
#include <optional>

#include "constants.h"
#include "util/text.h"

namespace util {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct ParsedUrl {
    std::string scheme;
    std::string host;  // lower-cased, empty when the address has none
};

std::string url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    // A part the address lacks comes back as an error code, which becomes an empty string here.
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

std::optional<ParsedUrl> parse(std::string_view address) {
    UrlHandle url(curl_url());
    if (!url) return std::nullopt;
    std::string text(address);
    // Any scheme that parses is an address; the callers judge it.
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return ParsedUrl{url_part(url.get(), CURLUPART_SCHEME), ascii_lower(url_part(url.get(), CURLUPART_HOST))};
}

bool within_domain(std::string_view lower_host) {
    const std::string_view domain = constants::domain;
    if (lower_host == domain) return true;
    // The dot must stand right before the suffix: with a domain of example.org, cdn.example.org
    // passes and notexample.org does not.
    return lower_host.size() > domain.size() && lower_host.ends_with(domain) &&
           lower_host[lower_host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::string url_host(std::string_view url) {
    auto parsed = parse(url);
    return parsed ? parsed->host : std::string();
}

bool is_our_host(std::string_view host, std::string_view base) {
    const std::string lower = ascii_lower(host);
    if (within_domain(lower)) return true;
    auto parsed = parse(base);
    // Only the exact host of `base` matches here; its subdomains do not, unlike those of the
    // built-in domain.
    return parsed && parsed->host == lower;
}

bool is_mojang_host(std::string_view host) {
    const std::string lower = ascii_lower(host);
    for (auto vendor : constants::vendor_hosts)
        if (lower == vendor) return true;
    return false;
}

bool is_forbidden_host(std::string_view host) {
    const std::string lower = ascii_lower(host);
    // A substring match: a listed word anywhere in the host is enough, even inside a longer label.
    for (auto word : constants::forbidden_host_words)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

Result<ResolvedUrl> resolve_url(std::string_view address, std::string_view base) {
    const std::string_view trimmed = trim(address);
    if (trimmed.empty()) return fail("Порожня адреса файлу в маніфесті");

    std::string url;
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
        url = trimmed;
    } else {
        std::string_view b = base;
        while (b.ends_with('/')) b.remove_suffix(1);
        std::string_view path = trimmed;
        while (path.starts_with('/')) path.remove_prefix(1);
        url = path.starts_with("api/") ? fmt::format("{}/{}", b, path) : fmt::format("{}/api/{}", b, path);
    }

    auto parsed = parse(url);
    if (!parsed) return fail(fmt::format("Некоректна адреса: {}", trimmed));
    const std::string& host = parsed->host;
    // Checked before the accepting tests, so a forbidden word refuses even a host they would
    // allow.
    if (is_forbidden_host(host))
        return fail(fmt::format("Відхилено сторонню адресу ({}): файли беруться лише з {}", host, constants::brand));
    if (is_our_host(host, base)) return ResolvedUrl{std::move(url), false};
    // Vendor hosts count only over https; plain http to one falls through to the refusal below.
    if (is_mojang_host(host) && parsed->scheme == "https") return ResolvedUrl{std::move(url), true};
    return fail(fmt::format("Відхилено адресу з невідомого джерела: {}", host));
}

}  // namespace util
