/*
 * Reads a parsed JSON value into a LaunchRequest or a ServerRef, or returns the text of the first
 * problem met. Each record has a static table of fields, and read_record walks that table for both
 * JSON shapes, so the order of a table is also the order of the array form. A table entry carries
 * a reader that checks one value and stores it in the record being built. TRY hands a failure
 * straight up, so a bad port inside the server list comes out as the error of the whole request,
 * without saying which server it was.
 */
#include "app/launch_request.h"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

namespace app {

using nlohmann::json;

namespace {

// How the reader names a value it did not expect.
std::string unexpected(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_float: {
            // The letters in the search matter too: 1e+30, inf and nan hold an e or an n and so
            // get no suffix.
            std::string number = fmt::format("{}", value.get<double>());
            // A whole number still reads as a floating point one: 5.0, not 5.
            if (number.find_first_of(".en") == std::string::npos) number += ".0";
            return fmt::format("floating point `{}`", number);
        }
        // dump() adds the quotes and escapes the content, so a quote or line break inside the text
        // stays readable in the message.
        case json::value_t::string: return fmt::format("string {}", json(value.get<std::string>()).dump());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

Result<std::string> read_text(const json& value) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return value.get<std::string>();
}

template <class Int>
Result<Int> read_unsigned(const json& value, std::string_view name) {
    // Must come before the signed branch: nlohmann's is_number_integer() is true for unsigned
    // values as well, and a value above the int64 range would turn negative there.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        // For a u16, 65535 passes and 65536 is refused; nothing is cut down to fit.
        if (number > std::numeric_limits<Int>::max())
            return fail(fmt::format("invalid value: integer `{}`, expected {}", number, name));
        return static_cast<Int>(number);
    }
    // The parser yields negative numbers here, but a value built in code from a signed int may be
    // positive, so both ends are checked.
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<Int>::max())
            return fail(fmt::format("invalid value: integer `{}`, expected {}", number, name));
        return static_cast<Int>(number);
    }
    // Floating point values end here even when whole: 5.0 is an invalid type, not 5.
    return fail(invalid_type(value, name));
}

// Stops at the first element that cannot be read and returns no partial list. A null is refused,
// while an empty array gives an empty list.
template <class T, class ReadOne>
Result<std::vector<T>> read_list(const json& value, ReadOne read_one) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(TRY(read_one(element)));
    return out;
}

// `required` counts only in the object form; in the array form an optional field still needs its
// slot. `key` is not owned, so it must outlive the table, as the literals used here do.
template <class T>
struct Field {
    const char* key;
    bool required;
    std::function<Result<void>(const json&, T&)> read;
};

// The one reading of a record, shared by both records: the object form by key, the array form by
// position.
template <class T>
Result<T> read_record(const json& value, std::string_view name, const std::vector<Field<T>>& fields) {
    T record{};
    if (value.is_array()) {
        size_t count = value.size();
        for (size_t i = 0; i < fields.size(); ++i) {
            // Length is judged only when a slot is found missing, so earlier values are checked
            // first: [7] read as a LaunchRequest complains about the integer 7, not about length
            // 1.
            if (i >= count)
                return fail(fmt::format("invalid length {}, expected struct {} with {} elements", count, name,
                                        fields.size()));
            TRY(fields[i].read(value[i], record));
        }
        if (count > fields.size())
            return fail(fmt::format("invalid length {}, expected fewer elements in array", count));
        return record;
    }
    if (!value.is_object()) return fail(invalid_type(value, fmt::format("struct {}", name)));

    // Parallel to `fields`; it tells an absent member from one that was read and holds an empty or
    // zero value.
    std::vector<bool> seen(fields.size(), false);
    // nlohmann's objects iterate in sorted key order.
    for (const auto& [key, member] : value.items()) {
        for (size_t i = 0; i < fields.size(); ++i) {
            // A key that matches no field falls through the whole loop and is ignored.
            if (key != fields[i].key) continue;
            TRY(fields[i].read(member, record));
            seen[i] = true;
        }
    }
    // Runs after every present member was read, so a wrong type is reported ahead of a missing
    // field.
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i]) return fail(fmt::format("missing field `{}`", fields[i].key));
    return record;
}

// The lambda keeps a pointer to member, not a reference to a record, so one static table serves
// every call.
template <class T>
Field<T> text_field(const char* key, std::string T::*member) {
    return {key, true, [member](const json& v, T& r) -> Result<void> {
                r.*member = TRY(read_text(v));
                return {};
            }};
}

template <class T>
Field<T> port_field(std::uint16_t T::*member) {
    return {"port", true, [member](const json& v, T& r) -> Result<void> {
                r.*member = TRY(read_unsigned<std::uint16_t>(v, "u16"));
                return {};
            }};
}

}  // namespace

Result<ServerRef> read_server_ref(const json& value) {
    // Built once, on the first call. Moving an entry changes which array position it is read from:
    // here ["Home", "localhost", 25565].
    static const std::vector<Field<ServerRef>> fields = {
        text_field("name", &ServerRef::name),
        text_field("host", &ServerRef::host),
        port_field(&ServerRef::port),
    };
    return read_record(value, "ServerRef", fields);
}

Result<LaunchRequest> read_launch_request(const json& value) {
    using R = LaunchRequest;
    static const std::vector<Field<R>> fields = {
        text_field("slug", &R::slug),
        {"buildId", false,
         [](const json& v, R& r) -> Result<void> {
             // The one field where null is accepted; it leaves the same empty optional as an
             // absent key. An empty string is kept as a present value, and manifest_path treats
             // that like no build id.
             if (v.is_null()) {
                 r.build_id.reset();
                 return {};
             }
             r.build_id = TRY(read_text(v));
             return {};
         }},
        text_field("serverName", &R::server_name),
        text_field("host", &R::host),
        port_field(&R::port),
        {"ramMb", true,
         [](const json& v, R& r) -> Result<void> {
             // Any u32 is taken, 0 included; run_launch later clamps the amount to 2048..65536.
             r.ram_mb = TRY(read_unsigned<std::uint32_t>(v, "u32"));
             return {};
         }},
        text_field("javaPath", &R::java_path),
        {"optionalMods", true,
         [](const json& v, R& r) -> Result<void> {
             r.optional_mods = TRY(read_list<std::string>(v, read_text));
             return {};
         }},
        {"servers", true,
         [](const json& v, R& r) -> Result<void> {
             // Each element goes through read_record on its own, so one list may mix servers in
             // object and array form.
             r.servers = TRY(read_list<ServerRef>(v, read_server_ref));
             return {};
         }},
    };
    return read_record(value, "LaunchRequest", fields);
}

}  // namespace app
