// Reading a JSON document that came from outside the program: the network, a file on disk or the
// page. Each is read here, so none can nest deeper than the program can walk, or hold more values
// than its length allows. The one exception is a game server's answer to the server-list ping
// (ping.cpp): a single string of at most 1 MiB, read with the library's plain reader, which nests
// without recursing; the ping only walks it for its text, with a stack of its own, and never copies,
// compares or prints it, so any depth is harmless there, and its size bounds its memory.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace util {

// Far above any real document. Copying, comparing or printing a value recurses once per level,
// so a document nested past this is refused while it is read, before a value that deep exists.
inline constexpr int max_json_depth = 512;

// Once read, each value and member name costs some fifty to a hundred and twenty bytes, however
// few bytes of text spell it ("0,", "{},"). So a document may hold only so many: 128 Ki whatever
// its length, and one more for every 48 bytes of its text. Real documents spell each of theirs in
// ten to thirty bytes but are small; one that reaches the bound is a list of hundreds of thousands
// of items. A reply at the API's 16 MiB limit then costs at most about 50 MiB once read.
inline constexpr std::size_t json_values_of_any_document = 128 * 1024;
inline constexpr std::size_t json_text_bytes_per_value = 48;

[[nodiscard]] constexpr std::size_t max_json_values(std::size_t text_bytes) {
    return json_values_of_any_document + text_bytes / json_text_bytes_per_value;
}

// One JSON document, white space around it allowed, read in time linear in its length. The error
// is the JSON reader's own text, or says that the document nests too deeply or holds too many
// values; readers with a message of their own use that instead.
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text);

}  // namespace util
