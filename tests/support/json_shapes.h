// Flat JSON documents of a chosen size: one element repeated through a list, as a server that
// means harm (or one that lists a great deal) would send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace testing_support {

// "[e,e,…,e]" as long as fits in `bytes`, never longer; at least one element.
inline std::string flat_list(std::string_view element, std::size_t bytes) {
    std::string text;
    text.reserve(bytes);
    text += '[';
    text += element;
    while (text.size() + 1 + element.size() + 1 <= bytes) {
        text += ',';
        text += element;
    }
    text += ']';
    return text;
}

// The `i`th file of a build manifest (an asset index's objects are alike): what the largest real
// documents are lists of.
inline std::string build_file(std::size_t i) {
    return fmt::format(R"({{"path":"mods/mod-{0:06}-1.21.1.jar","sha1":"{1:040x}","size":{2},)"
                       R"("url":"https://cdn.duskmere.net/files/{1:040x}"}})",
                       i, i * 7919, 100'000 + i);
}

}  // namespace testing_support
