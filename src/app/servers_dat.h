// The game's own server list, servers.dat in the instance folder: an uncompressed NBT document
// that puts the network's servers, the launched one first, on the game's multiplayer screen.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace app {

struct ServerEntry {
    std::string name;
    std::string address;  // host ":" port in decimal
};

// Appends a named NBT string tag to `out`. The game reads tag texts with Java's readUTF, which
// refuses four-byte UTF-8 sequences, so characters beyond U+FFFF go out as surrogate pairs; all
// other text is its plain UTF-8 (stray bytes become U+FFFD). A text longer than a tag can hold
// (65535 bytes) is shortened at a character boundary.
void nbt_string(std::string& out, std::string_view name, std::string_view text);

// The bytes of servers.dat listing `entries` in order. Touches no file.
std::string build_servers_dat(std::span<const ServerEntry> entries);

}  // namespace app
