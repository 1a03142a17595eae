#include "util/json.h"

#include <fmt/format.h>

namespace util {

namespace {

using nlohmann::json;

// Thrown out of the reader's callback: it ends the read at once, where returning false would only
// drop the value and read on through every remaining level.
struct TooDeep {};

}  // namespace

Result<json> parse_json(std::string_view text) {
    // The depth the reader passes is the number of containers around the one that starts.
    const json::parser_callback_t guard = [](int depth, json::parse_event_t event, json&) {
        const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= max_json_depth) throw TooDeep{};
        return true;
    };
    try {
        return json::parse(text, guard);
    } catch (const json::exception& e) {
        return fail(e.what());
    } catch (const TooDeep&) {
        return fail(fmt::format("JSON nested deeper than {} levels", max_json_depth));
    }
}

}  // namespace util
