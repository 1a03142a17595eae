// The client of the network's web API: the current API base, the player's login session (login,
// token refresh, logout), anonymous and authenticated requests, the reply envelope, and the
// user's message for every failure, including the marker "SESSION_EXPIRED".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace api {

// What an authenticated request answers when the player has to log in again.
inline constexpr std::string_view session_expired = "SESSION_EXPIRED";

// The longest reply body of the web API read into memory, far above any real one.
inline constexpr std::size_t max_reply_bytes = 16 * 1024 * 1024;
// What a reply the launcher cannot read (not JSON, too long) is told as.
inline constexpr std::string_view invalid_reply = "Сервер повернув некоректну відповідь.";

struct Session {
    std::string access_token;   // never empty
    std::string refresh_token;  // never empty; kept by the secret store before the session is set
    nlohmann::json user;        // the reply's "user", null when it had none
};

// The payload of a reply: its "data" member when it is an object that has one, else the whole.
// Taken by value, so that a reply read for its payload alone is moved out rather than copied.
nlohmann::json data(nlohmann::json reply);
// The user's message for a reply whose status is not 2xx; `context` ("login", "manifest", …)
// names what was asked for.
std::string http_error(std::uint16_t status, std::string_view body, std::string_view context);

class Api {
public:
    explicit Api(std::string base);
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    std::string base() const;
    // Points the client at another API and drops the memory session, whose tokens belong to the
    // old one; the stored refresh token stays for a later `refresh`.
    void set_base(std::string base);

    // GET without a bearer token, even while logged in. Given `cancel`, this request and `authed`
    // end with "Скасовано" within about a second of the flag being set.
    [[nodiscard]] Result<nlohmann::json> get(std::string_view path, std::string_view context,
                                             const std::atomic<bool>* cancel = nullptr) const;
    // A request with the session's access token, renewed once through `refresh` on a 401 (unless
    // cancelled by then); "SESSION_EXPIRED" without a memory session.
    [[nodiscard]] Result<nlohmann::json> authed(std::string_view method, std::string_view path,
                                                const std::optional<nlohmann::json>& body, std::string_view context,
                                                const std::atomic<bool>* cancel = nullptr);

    // The user record of the new session (null when the reply had none).
    [[nodiscard]] Result<nlohmann::json> login(std::string_view login, std::string_view password);
    // Renews the session from the memory session's refresh token, else the stored one.
    [[nodiscard]] Result<nlohmann::json> refresh();
    // Tells the server (whatever it answers) and forgets the session everywhere.
    void logout();
    // Forgets the stored token and the memory session.
    void forget();
    // Forgets the memory session only.
    void forget_memory_only();

    bool has_stored_session() const;
    std::optional<std::string> username() const;

private:
    struct Reply {
        std::uint16_t status = 0;
        std::string body;
    };

    // The one place a request leaves: a new client per request, nothing of ours locked.
    [[nodiscard]] Result<Reply> send(std::string_view method, std::string_view path,
                                     const std::optional<nlohmann::json>& body,
                                     const std::optional<std::string>& bearer,
                                     const std::atomic<bool>* cancel = nullptr) const;
    [[nodiscard]] Result<nlohmann::json> store(const nlohmann::json& payload);
    std::optional<std::string> access_token() const;
    // The memory session's refresh token, else the one the secret store keeps for the data folder.
    std::optional<std::string> refresh_token() const;

    mutable std::mutex base_lock_;
    std::string base_;
    mutable std::mutex session_lock_;
    std::optional<Session> session_;
};

}  // namespace api
