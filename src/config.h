// The addresses of the network's services: the web API base, the file host (CDN) derived from it
// and the update feed, each from an environment override or the built-in network domain.
#pragma once

#include <string>
#include <string_view>

namespace config {

// Trimmed, without trailing "/" and without one trailing "/api" (the API client adds it back).
std::string normalize_base(std::string_view text);
// DUSKMERE_API, normalised, else the site address.
std::string api_base_default();
// DUSKMERE_CDN, else the network's CDN for an API on the network's domain, else "{api}/cdn".
// Derived afresh from the API base the caller holds now; no trailing "/".
std::string cdn_base(std::string_view api_base);
// DUSKMERE_UPDATE_URL as given, else the feed on the network's CDN.
std::string update_feed_url();

}  // namespace config
