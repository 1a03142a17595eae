// Stand-in for the web-API client while the real one is built on its own branch: the base
// address is real, anonymous GETs are real, the session operations refuse. Removed when the
// real client lands.
#include "api.h"

#include <fmt/format.h>

#include "util/http.h"

namespace api {

nlohmann::json data(const nlohmann::json& reply) {
    if (reply.is_object() && reply.contains("data")) return reply["data"];
    return reply;
}

std::string http_error(std::uint16_t status, std::string_view, std::string_view context) {
    if (status == 404 && context == "manifest") return "Збірку ще не опубліковано.";
    return fmt::format("Помилка сервера (HTTP {}).", status);
}

Api::Api(std::string base) : base_(std::move(base)) {}

std::string Api::base() const {
    std::scoped_lock lock(base_lock_);
    return base_;
}

void Api::set_base(std::string base) {
    {
        std::scoped_lock lock(base_lock_);
        base_ = std::move(base);
    }
    forget_memory_only();
}

Result<Api::Reply> Api::send(std::string_view method, std::string_view path, const std::optional<nlohmann::json>&,
                             const std::optional<std::string>&) const {
    const std::string b = base();
    auto client = TRY(util::http_client(b, 20));
    util::HttpRequest request{.method = std::string(method), .url = fmt::format("{}/api{}", b, path)};
    request.headers.emplace_back("Accept", "application/json");
    auto response = client.send(request);
    if (!response) return fail(util::net_error(response.error()));
    return Reply{static_cast<std::uint16_t>(response->status), std::move(response->body)};
}

Result<nlohmann::json> Api::get(std::string_view path, std::string_view context) const {
    Reply reply = TRY(send("GET", path, std::nullopt, std::nullopt));
    if (reply.status < 200 || reply.status > 299) return fail(http_error(reply.status, reply.body, context));
    auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    if (parsed.is_discarded()) return fail("Сервер повернув некоректну відповідь.");
    return data(parsed);
}

Result<nlohmann::json> Api::authed(std::string_view, std::string_view, const std::optional<nlohmann::json>&,
                                   std::string_view) {
    return fail(std::string(session_expired));
}

Result<nlohmann::json> Api::login(std::string_view, std::string_view) { return fail("Вхід ще не підключено."); }
Result<nlohmann::json> Api::refresh() { return fail(std::string(session_expired)); }
void Api::logout() { forget(); }
void Api::forget() { forget_memory_only(); }
void Api::forget_memory_only() {
    std::scoped_lock lock(session_lock_);
    session_.reset();
}
bool Api::has_stored_session() const { return false; }
std::optional<std::string> Api::username() const { return std::nullopt; }
Result<nlohmann::json> Api::store(const nlohmann::json&) { return fail("Вхід ще не підключено."); }
std::optional<std::string> Api::access_token() const { return std::nullopt; }
std::optional<std::string> Api::refresh_token() const { return std::nullopt; }

}  // namespace api
