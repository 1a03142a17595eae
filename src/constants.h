// The launcher's identity and the fixed hosts it trusts: the one place they are written down.
#pragma once

#include <array>
#include <string_view>

#include "build_config.h"

namespace constants {

inline constexpr std::string_view brand = QL_BUILD_BRAND;
inline constexpr std::string_view version = QL_BUILD_VERSION;
// A bare host name; the site, the CDN and the update feed are formed from it.
inline constexpr std::string_view domain = QL_BUILD_DOMAIN;
// An http address with host and port, no trailing "/".
inline constexpr std::string_view dev_api_base = QL_BUILD_DEV_API;
// The window's title and the menu entry's name.
inline constexpr std::string_view product_name = QL_BUILD_PRODUCT_NAME;
// Reverse-domain, from the domain: the window's class, the desktop entry's and the icons' name.
inline constexpr std::string_view app_id = QL_BUILD_APP_ID;
// The page's background ("#rrggbb"), worn by the window until the page paints.
inline constexpr std::string_view background = QL_BUILD_BACKGROUND;

// The game vendor's public download hosts: older launcher host, launcher metadata, the current
// metadata and data service, libraries, asset objects.
inline constexpr std::array<std::string_view, 6> vendor_hosts = {
    "launcher.mojang.com",   "launchermeta.mojang.com", "piston-meta.mojang.com",
    "piston-data.mojang.com", "libraries.minecraft.net", "resources.download.minecraft.net",
};

// Public mod sites files are never taken from; matched anywhere in a host name.
inline constexpr std::array<std::string_view, 3> forbidden_host_words = {"modrinth", "curseforge",
                                                                          "forgecdn"};

}  // namespace constants
