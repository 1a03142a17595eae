// The game vendor's download hosts, which the sandbox leads to the fake network.
#pragma once

#include <string>

namespace testing_support::vendor_hosts {

inline const std::string meta = "piston-meta.mojang.com";
inline const std::string data = "piston-data.mojang.com";
inline const std::string libraries = "libraries.minecraft.net";
inline const std::string resources = "resources.download.minecraft.net";

}  // namespace testing_support::vendor_hosts
