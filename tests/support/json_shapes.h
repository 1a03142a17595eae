// Flat JSON documents of a chosen size: one element repeated through a list, as a server that
// means harm (or one that lists a great deal) would send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace testing_support
