// Reading a JSON document that came from outside the program: the network, a file on disk or the
// page. Every such document is read here, so none can nest deeper than the program can walk.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace util {

// Far above any real document. Copying, comparing or printing a value recurses once per level,
// so a document nested past this is refused while it is read, before a value that deep exists.
inline constexpr int max_json_depth = 512;

// One JSON document, white space around it allowed. The error is the JSON reader's own text, or
// says that the document nests too deeply; readers with a message of their own use that instead.
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text);

}  // namespace util
