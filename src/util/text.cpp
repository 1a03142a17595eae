#include "util/text.h"

#include <glib.h>

#include <cstdlib>

namespace util {

namespace {

// Length of the valid UTF-8 character at the start of `bytes`, or 0. GLib's validator treats NUL
// as an error; here it is a character like any other.
size_t char_len(std::string_view bytes) {
    if (bytes.front() == '\0') return 1;
    gunichar c = g_utf8_get_char_validated(bytes.data(), static_cast<gssize>(bytes.size()));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return 0;
    return static_cast<size_t>(g_utf8_next_char(bytes.data()) - bytes.data());
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        size_t n = char_len(bytes);
        if (n == 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        size_t n = char_len(bytes);
        if (n == 0) {
            out += "\uFFFD";
            n = 1;
        } else {
            out.append(bytes.substr(0, n));
        }
        bytes.remove_prefix(n);
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

namespace {

// Unicode's White_Space property. GLib's g_unichar_isspace leaves out U+000B and U+0085.
bool is_white_space(gunichar c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length in bytes of the white-space character that starts at `at`, or 0.
size_t space_at(std::string_view text, size_t at) {
    const gchar* p = text.data() + at;
    const gchar* end = text.data() + text.size();
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return 0;
    if (!is_white_space(c)) return 0;
    return static_cast<size_t>(g_utf8_next_char(p) - p);
}

}  // namespace

std::string_view trim(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t n = space_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character: continuation bytes are 10xxxxxx.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        size_t n = space_at(text, start);
        if (n == 0 || start + n != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

std::optional<std::string> env_present(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string_view v(value);
    if (!is_utf8(v) || trim(v).empty()) return std::nullopt;
    return std::string(v);
}

}  // namespace util
