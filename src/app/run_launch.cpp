#include "app/run_launch.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "install/fileio.h"
#include "util/digest.h"
#include "util/paths.h"
#include "util/text.h"

namespace app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string dashed(std::string_view hex32) {
    return fmt::format("{}-{}-{}-{}-{}", hex32.substr(0, 8), hex32.substr(8, 4), hex32.substr(12, 4),
                       hex32.substr(16, 4), hex32.substr(20, 12));
}

char hex_digit(unsigned value) { return "0123456789abcdef"[value & 0xF]; }

unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>(c - 'a' + 10);
}

// Byte i of a lower-case hexadecimal text, replaced by `byte`.
void set_byte(std::string& hex, size_t i, unsigned byte) {
    hex[2 * i] = hex_digit(byte >> 4);
    hex[2 * i + 1] = hex_digit(byte);
}

unsigned byte_at(const std::string& hex, size_t i) { return hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]); }

}  // namespace

std::string player_uuid(const json& stable_uuid, std::string_view player_name) {
    std::string_view source = stable_uuid.is_string() ? stable_uuid.get_ref<const std::string&>() : player_name;
    source = util::trim(source);

    std::string digits;
    for (char c : source)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) digits += c;
    if ((source.size() == 32 || source.size() == 36) && digits.size() == 32) return dashed(util::ascii_lower(digits));

    util::Hasher sha1(true);
    sha1.update("OfflinePlayer:");
    sha1.update(source);
    std::string hex = sha1.hex().substr(0, 32);
    set_byte(hex, 6, (byte_at(hex, 6) & 0x0F) | 0x40);
    set_byte(hex, 8, (byte_at(hex, 8) & 0x3F) | 0x80);
    return dashed(hex);
}

std::vector<ServerEntry> server_entries(const LaunchRequest& request) {
    std::vector<ServerEntry> entries = {{request.server_name, fmt::format("{}:{}", request.host, request.port)}};
    for (const auto& server : request.servers) {
        std::string address = fmt::format("{}:{}", server.host, server.port);
        bool listed = false;
        for (const auto& entry : entries) listed = listed || entry.address == address;
        if (!listed) entries.push_back({server.name, std::move(address)});
    }
    return entries;
}

void write_servers_dat(const fs::path& instance_dir, const std::vector<ServerEntry>& entries) {
    // The game only loses its list of servers; the launch goes on.
    (void)install::write_file(instance_dir / "servers.dat", build_servers_dat(entries));
}

std::string manifest_path(const LaunchRequest& request) {
    const std::string& id = request.build_id && !request.build_id->empty() ? *request.build_id : request.slug;
    return fmt::format("/launcher/manifest/{}?locale=uk", util::sanitize_segment(id));
}

}  // namespace app
