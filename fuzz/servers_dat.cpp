// The server list written for the game, read back as the game reads it: any names and addresses
// (split from the input at NUL bytes) come back whole or cut at a character boundary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/servers_dat.h"
#include "nbt_reader.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> parts;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (;;) {
        const auto cut = rest.find('\0');
        parts.push_back(util::utf8_lossy(rest.substr(0, cut)));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    if (parts.size() % 2 != 0) parts.emplace_back();
    std::vector<app::ServerEntry> entries;
    for (std::size_t i = 0; i < parts.size(); i += 2) entries.push_back({parts[i], parts[i + 1]});

    const auto servers = testing_support::NbtReader(app::build_servers_dat(entries)).servers();
    if (servers.size() != entries.size()) std::abort();
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (!entries[i].name.starts_with(servers[i].name) || !entries[i].address.starts_with(servers[i].ip)) std::abort();
        if (servers[i].accept_textures != 1) std::abort();
    }
    return 0;
}
