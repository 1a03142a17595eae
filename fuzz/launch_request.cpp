// The launch request and server entries the page sends: whatever the reader accepts, in object or
// array form, reads back the same from both forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/launch_request.h"
#include "util/json.h"

namespace {

using nlohmann::json;

json as_object(const app::ServerRef& s) { return {{"name", s.name}, {"host", s.host}, {"port", s.port}}; }

json as_array(const app::ServerRef& s) { return {s.name, s.host, s.port}; }

json servers_of(const app::LaunchRequest& r, bool arrays) {
    json out = json::array();
    for (const auto& s : r.servers) out.push_back(arrays ? as_array(s) : as_object(s));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = util::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const nlohmann::json& doc = *parsed;

    if (auto server = app::read_server_ref(doc)) {
        if (app::read_server_ref(as_object(*server)) != server || app::read_server_ref(as_array(*server)) != server)
            std::abort();
    } else if (server.error().empty()) {
        std::abort();
    }

    auto request = app::read_launch_request(doc);
    if (!request) {
        if (request.error().empty()) std::abort();
        return 0;
    }
    const json build_id = request->build_id ? json(*request->build_id) : json(nullptr);
    const json object = {{"slug", request->slug},       {"buildId", build_id},          {"serverName", request->server_name},
                         {"host", request->host},       {"port", request->port},        {"ramMb", request->ram_mb},
                         {"javaPath", request->java_path}, {"optionalMods", request->optional_mods},
                         {"servers", servers_of(*request, false)}};
    const json array = {request->slug,      build_id,  request->server_name, request->host,
                        request->port,      request->ram_mb, request->java_path, request->optional_mods,
                        servers_of(*request, true)};
    if (app::read_launch_request(object) != request || app::read_launch_request(array) != request) std::abort();
    return 0;
}
