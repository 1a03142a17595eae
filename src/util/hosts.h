// The host policy: files come only from the network's own hosts and the game vendor's download
// hosts, never from the public mod sites. Applied when an outside address is resolved, at every
// redirect, and on the final host of every download.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

bool is_our_host(std::string_view host, std::string_view base);
bool is_mojang_host(std::string_view host);
bool is_forbidden_host(std::string_view host);

struct ResolvedUrl {
    std::string url;
    bool vendor = false;  // the host is one of the game vendor's
};

// An address from a manifest, index, feed or the page: absolute, or a path under the API base.
[[nodiscard]] Result<ResolvedUrl> resolve_url(std::string_view address, std::string_view base);

// Host of an address, ASCII lower-cased; empty when it cannot be parsed or has none.
std::string url_host(std::string_view url);

}  // namespace util
