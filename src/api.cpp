#include "api.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <filesystem>

#include "constants.h"
#include "secure.h"
#include "util/http.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/text.h"

namespace api {

namespace {

using nlohmann::json;

constexpr std::uint64_t request_timeout_s = 20;
constexpr std::size_t min_password_chars = 8;

const std::string no_tokens = "Сервер не видав токени входу.";

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The refresh token's place in the data folder, which names the secret-store item.
std::filesystem::path session_file() { return util::app_dir() / "session.bin"; }

std::string device_name() { return fmt::format("{} Launcher {} ({})", constants::brand, constants::version, "linux"); }

Result<json> payload_of(std::string_view body) {
    auto document = util::parse_json(body);
    if (!document) return fail(std::string(invalid_reply));
    return data(std::move(*document));
}

// Characters of valid UTF-8 are the bytes that do not continue a sequence.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string unicode_lower(std::string_view text) {
    gchar* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out(lower);
    g_free(lower);
    return out;
}

std::string detail_of(std::string_view body) {
    auto document = util::parse_json(body);
    if (!document || !document->is_object()) return {};
    auto it = document->find("message");
    if (it == document->end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_array() && !it->empty() && it->front().is_string()) return it->front().get<std::string>();
    return {};
}

std::optional<std::string> non_empty_string(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    std::string text = it->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

json data(json reply) {
    if (reply.is_object()) {
        if (auto it = reply.find("data"); it != reply.end()) return std::move(*it);
    }
    return reply;
}

std::string http_error(std::uint16_t status, std::string_view body, std::string_view context) {
    const std::string detail = detail_of(body);
    const std::string suffix = detail.empty() ? std::string() : ": " + detail;
    switch (status) {
        case 400:
            if (unicode_lower(detail).find("password") != std::string::npos)
                return "Пароль має містити щонайменше 8 символів.";
            return fmt::format("Некоректний запит{}.", suffix);
        case 401:
            return context == "login" ? "Невірний логін або пароль." : "Сесія завершилась. Увійдіть знову.";
        case 403:
            return "Доступ заборонено для цього акаунта.";
        case 404:
            return context == "manifest" ? "Збірку цього сервера ще не опубліковано." : "Не знайдено на сервері (404).";
        case 429:
            return "Забагато спроб. Зачекайте хвилину.";
        default:
            break;
    }
    if (status >= 500) return fmt::format("Сервер {} тимчасово недоступний (HTTP {}).", constants::brand, status);
    return fmt::format("Помилка сервера (HTTP {}){}", status, suffix);
}

Api::Api(std::string base) : base_(std::move(base)) {}

std::string Api::base() const {
    std::lock_guard lock(base_lock_);
    return base_;
}

void Api::set_base(std::string base) {
    {
        std::lock_guard lock(base_lock_);
        base_ = std::move(base);
    }
    forget_memory_only();
}

Result<Api::Reply> Api::send(std::string_view method, std::string_view path, const std::optional<json>& body,
                             const std::optional<std::string>& bearer, const std::atomic<bool>* cancel) const {
    const std::string current = base();
    util::HttpClient client = TRY(util::http_client(current, request_timeout_s));

    std::string_view root = current;
    while (root.ends_with('/')) root.remove_suffix(1);
    util::HttpRequest request{
        .method = std::string(method), .url = fmt::format("{}/api{}", root, path), .cancel = cancel};
    request.headers.emplace_back("Accept", "application/json");
    if (body) {
        request.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
        request.headers.emplace_back("Content-Type", "application/json");
    }
    if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);

    // The status decides what the caller says, so a body that breaks off after the head, or is
    // cut off for its length, still yields the status, with an empty body.
    std::optional<std::uint16_t> status;
    auto response = client.send(request, max_reply_bytes, [&status](const util::HttpResponse& head) {
        status = static_cast<std::uint16_t>(std::clamp<long>(head.status, 0, 0xFFFF));
        return true;
    });
    if (!response) {
        if (!status) return fail(util::net_error(response.error()));
        return Reply{*status, {}};
    }
    return Reply{*status, std::move(response->body)};
}

Result<json> Api::get(std::string_view path, std::string_view context, const std::atomic<bool>* cancel) const {
    Reply reply = TRY(send("GET", path, std::nullopt, std::nullopt, cancel));
    if (!is_success(reply.status)) return fail(http_error(reply.status, reply.body, context));
    return payload_of(reply.body);
}

Result<json> Api::authed(std::string_view method, std::string_view path, const std::optional<json>& body,
                         std::string_view context, const std::atomic<bool>* cancel) {
    auto token = access_token();
    if (!token) return fail(std::string(session_expired));
    Reply reply = TRY(send(method, path, body, token, cancel));
    if (reply.status == 401) {
        // The renewal itself is never given up halfway: a refresh token that the server has
        // already replaced, but the launcher never stored, would end the session. A cancel
        // stops before it instead, and the request sent again carries the flag.
        if (cancel != nullptr && cancel->load())
            return fail(util::net_error({.kind = util::NetError::Kind::cancelled}));
        TRY(refresh());
        token = access_token();
        if (!token) return fail(std::string(session_expired));
        reply = TRY(send(method, path, body, token, cancel));
        // The renewed session stays: the next login replaces it.
        if (reply.status == 401) return fail(std::string(session_expired));
    }
    if (!is_success(reply.status)) return fail(http_error(reply.status, reply.body, context));
    return payload_of(reply.body);
}

Result<json> Api::login(std::string_view login, std::string_view password) {
    const std::string_view name = util::trim(login);
    if (name.empty() || password.empty()) return fail("Введіть логін і пароль.");
    if (char_count(password) < min_password_chars) return fail("Пароль має містити щонайменше 8 символів.");

    const json body = {
        {"clientType", "launcher"},
        {"deviceName", device_name()},
        {"login", name},
        {"password", password},
    };
    Reply reply = TRY(send("POST", "/auth/login", body, std::nullopt));
    if (!is_success(reply.status)) return fail(http_error(reply.status, reply.body, "login"));
    return store(TRY(payload_of(reply.body)));
}

Result<json> Api::store(const json& payload) {
    if (!payload.is_object()) return fail(no_tokens);
    auto access = non_empty_string(payload, "accessToken");
    auto refresh = non_empty_string(payload, "refreshToken");
    if (!access || !refresh) return fail(no_tokens);
    // The access token goes out in every authenticated request's header line; one that could
    // end that line is no token this launcher can send.
    if (!util::fits_header_line(*access)) return fail(std::string(invalid_reply));
    json user = payload.value("user", json());

    // The token is kept before the session is set, so a session in memory always has its
    // token stored (or the desktop has no store at all).
    TRY(secure::save_secret(session_file(), *refresh));
    Session next{std::move(*access), std::move(*refresh), user};
    {
        std::lock_guard lock(session_lock_);
        session_ = std::move(next);
    }
    return user;
}

Result<json> Api::refresh() {
    auto token = refresh_token();
    if (!token) return fail(std::string(session_expired));
    Reply reply = TRY(send("POST", "/auth/refresh", json{{"refreshToken", *token}}, std::nullopt));
    if (reply.status == 400 || reply.status == 401) {
        forget();
        return fail(std::string(session_expired));
    }
    if (!is_success(reply.status)) return fail(http_error(reply.status, reply.body, "refresh"));
    return store(TRY(payload_of(reply.body)));
}

void Api::logout() {
    if (auto token = refresh_token()) {
        // The server may be unreachable or refuse; the player is logged out here either way.
        (void)send("POST", "/auth/logout", json{{"refreshToken", *token}}, std::nullopt);
    }
    forget();
}

void Api::forget() {
    secure::delete_secret(session_file());
    std::lock_guard lock(session_lock_);
    session_.reset();
}

void Api::forget_memory_only() {
    std::lock_guard lock(session_lock_);
    session_.reset();
}

bool Api::has_stored_session() const { return secure::load_secret(session_file()).has_value(); }

std::optional<std::string> Api::username() const {
    std::lock_guard lock(session_lock_);
    if (!session_ || !session_->user.is_object()) return std::nullopt;
    auto it = session_->user.find("username");
    if (it == session_->user.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> Api::access_token() const {
    std::lock_guard lock(session_lock_);
    if (!session_) return std::nullopt;
    return session_->access_token;
}

std::optional<std::string> Api::refresh_token() const {
    {
        std::lock_guard lock(session_lock_);
        if (session_) return session_->refresh_token;
    }
    // Read with the lock released: the store may show an unlock prompt.
    return secure::load_secret(session_file());
}

}  // namespace api
