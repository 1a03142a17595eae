/*
 * Builds the bytes of the game's server list in the NBT format: a nameless root compound holding
 * one list of compounds, one per entry. Everything is appended to a single string in file order,
 * with big-endian numbers and each text preceded by its byte length. Entry texts pass through
 * java_utf first, which re-encodes them for Java and keeps them within what a 16-bit length can
 * state.
 */
#include "app/servers_dat.h"

#include <glib.h>

#include <cstdint>

namespace app {

namespace {

constexpr char tag_end = 0x00;
constexpr char tag_byte = 0x01;
constexpr char tag_string = 0x08;
constexpr char tag_list = 0x09;
constexpr char tag_compound = 0x0A;

constexpr std::size_t max_tag_text_bytes = 0xFFFF;

// High byte first: 300 goes out as 01 2C. Higher bits are dropped, so callers must keep the value
// within 0xFFFF.
void put_u16(std::string& out, std::size_t value) {
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

void put_i32(std::string& out, std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_three_byte(std::string& out, std::uint32_t unit) {
    out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
    out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
}

// The text as the Java platform's readUTF accepts it, cut to whole characters within `max_bytes`.
// Bytes that are not UTF-8 become U+FFFD; NUL stays a single zero byte, which readUTF accepts.
std::string java_utf(std::string_view text, std::size_t max_bytes) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const char* p = text.data() + at;
        const auto left = static_cast<gssize>(text.size() - at);
        // NUL is handled apart because GLib reports it as an incomplete character. For bad input
        // it returns -1 or -2; then a single byte is consumed and decoding resumes at the next
        // one.
        gunichar c = *p == 0 ? 0 : g_utf8_get_char_validated(p, left);
        std::size_t length = 1;        // input bytes taken
        std::string_view bytes(p, 1);  // what goes out for them, below U+10000
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            c = 0xFFFD;
            bytes = "\uFFFD";
        } else if (c != 0) {
            length = static_cast<std::size_t>(g_utf8_next_char(p) - p);
            bytes = std::string_view(p, length);
        }
        const std::size_t encoded = c > 0xFFFF ? 6 : bytes.size();
        // Checked before anything is appended, so neither a character nor a surrogate pair is ever
        // split at the limit.
        if (out.size() + encoded > max_bytes) break;
        if (c > 0xFFFF) {
            // Java writes characters above U+FFFF as two surrogates of three bytes each. For
            // U+1F600 the offset is 0xF600, giving D83D and DE00.
            const std::uint32_t offset = c - 0x10000;
            put_three_byte(out, 0xD800 + (offset >> 10));
            put_three_byte(out, 0xDC00 + (offset & 0x3FF));
        } else {
            out.append(bytes);
        }
        at += length;
    }
    return out;
}

// The name is written as given, neither converted nor cut, so it should be short plain ASCII like
// the literals used here.
void put_name(std::string& out, char type, std::string_view name) {
    out.push_back(type);
    put_u16(out, name.size());
    out.append(name);
}

}  // namespace

void nbt_string(std::string& out, std::string_view name, std::string_view text) {
    put_name(out, tag_string, name);
    const std::string encoded = java_utf(text, max_tag_text_bytes);
    put_u16(out, encoded.size());
    out.append(encoded);
}

std::string build_servers_dat(std::span<const ServerEntry> entries) {
    std::string out;
    put_name(out, tag_compound, "");
    put_name(out, tag_list, "servers");
    // The element type is stated once for the whole list, so the entries below start directly with
    // their fields, without a tag or name of their own.
    out.push_back(tag_compound);
    // Must equal the number of entries written below, since the list has no end tag and the reader
    // relies on this count.
    put_i32(out, static_cast<std::int32_t>(entries.size()));
    for (const ServerEntry& entry : entries) {
        nbt_string(out, "name", entry.name);
        nbt_string(out, "ip", entry.address);
        put_name(out, tag_byte, "acceptTextures");
        out.push_back(1);  // the game takes the server's resource pack without asking
        out.push_back(tag_end);
    }
    // Closes the root compound; the end tag inside the loop closes one entry.
    out.push_back(tag_end);
    return out;
}

}  // namespace app
