#include "util/json.h"

#include <fmt/format.h>

namespace util {

namespace {

using nlohmann::json;

// nlohmann's own way of building a value from its reader's events, with two stops in front of it.
// A stop ends the read at once: nothing past it is read, let alone built. (The library's parser
// callback could refuse a level too, but with a callback it looks through the enclosing
// container again after every object it closes, which makes a long list of objects quadratic.)
class Reader {
public:
    enum class Stop { none, too_deep, too_many };

    Reader(json& root, std::size_t budget) : dom_(root, true), budget_(budget) {}

    bool null() { return take() && dom_.null(); }
    bool boolean(bool value) { return take() && dom_.boolean(value); }
    bool number_integer(json::number_integer_t value) { return take() && dom_.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return take() && dom_.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return take() && dom_.number_float(value, text);
    }
    bool string(json::string_t& value) { return take() && dom_.string(value); }
    bool binary(json::binary_t& value) { return take() && dom_.binary(value); }
    bool start_object(std::size_t size) { return open() && dom_.start_object(size); }
    bool key(json::string_t& name) { return take() && dom_.key(name); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t size) { return open() && dom_.start_array(size); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return dom_.parse_error(position, token, error);  // throws the library's own error
    }

    Stop stopped() const { return stop_; }

private:
    bool open() {
        if (depth_ == max_json_depth) {
            stop_ = Stop::too_deep;
            return false;
        }
        ++depth_;
        return take();
    }

    bool take() {
        if (taken_ == budget_) {
            stop_ = Stop::too_many;
            return false;
        }
        ++taken_;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    const std::size_t budget_;
    std::size_t taken_ = 0;
    int depth_ = 0;
    Stop stop_ = Stop::none;
};

}  // namespace

Result<json> parse_json(std::string_view text) {
    json value;
    Reader reader(value, max_json_values(text.size()));
    try {
        if (json::sax_parse(text, &reader)) return value;
    } catch (const json::exception& e) {
        return fail(e.what());
    }
    if (reader.stopped() == Reader::Stop::too_deep)
        return fail(fmt::format("JSON nested deeper than {} levels", max_json_depth));
    return fail(fmt::format("JSON holds more than {} values and member names in {} bytes",
                            max_json_values(text.size()), text.size()));
}

}  // namespace util
