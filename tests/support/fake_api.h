// The network's web API on the fake network: the domain's virtual host under "/api", replies in
// the {"data": …} envelope, accounts whose access tokens can be made to expire and whose refresh
// tokens rotate, and switches that spoil the next answers of an endpoint (status, bad JSON, delay).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_network.h"

namespace testing_support {

class FakeApi {
public:
    using Handler = std::function<Reply(const Request&)>;
    // `user` is the record of the account whose live access token the request carried.
    using AuthedHandler = std::function<Reply(const Request& request, const nlohmann::json& user)>;

    // Serves "/api/auth/login", "/auth/refresh", "/auth/logout" and "/auth/me" on `host` of `net`.
    explicit FakeApi(FakeNetwork& net, std::string host = default_host());
    // Ends the delays of `slow` at once.
    ~FakeApi();
    FakeApi(const FakeApi&) = delete;
    FakeApi& operator=(const FakeApi&) = delete;

    // The network's domain: the host the launcher's default API base points at.
    static std::string default_host();
    // "https://" + host: what the launcher is given as its API base.
    std::string base() const;

    // An account that logs in with exactly these texts; `user` comes back as the reply's "user".
    void add_account(std::string login, std::string password, nlohmann::json user);

    // More endpoints, by path below "/api" (starting with "/"; a query in the request is ignored
    // when nothing is registered with it). The switches below work on them as on the built-in ones.
    void endpoint(std::string_view method, std::string_view path, Handler handler);
    // Answers 401 unless the request carries "Authorization: Bearer" with a live access token.
    void authed_endpoint(std::string_view method, std::string_view path, AuthedHandler handler);

    // A reply in the envelope: {"data": payload}.
    static Reply envelope(const nlohmann::json& payload, int status = 200);
    // An error reply as the web API words them: {"message": message}.
    static Reply error(int status, const nlohmann::json& message);

    // The published content, in the envelope: the server list ("/launcher/servers"), the news
    // ("/cms/news", only the items whose "category" the query's category names, when it names
    // one) and a build's manifest ("/launcher/manifest/" + id; an unknown build is 404).
    void publish_servers(nlohmann::json servers);
    void publish_news(nlohmann::json items);
    void publish_manifest(std::string_view build_id, nlohmann::json manifest);
    // A picture on the network's image host; returns its address.
    std::string publish_picture(std::string_view path, std::string bytes, std::string content_type = "image/webp");

    // Switches for the next `times` requests to an endpoint (0: every request from now on),
    // queued in the order given, each request taking the first one still in place.
    // In place of the endpoint's own answer:
    void answer(std::string_view path, Reply reply, int times = 1);
    // This status with an empty body.
    void status(std::string_view path, int status, int times = 1);
    // 200 with a body that is not JSON.
    void malformed(std::string_view path, int times = 1);
    // A pause before the head of the answer (ended early when the fake API goes away).
    void slow(std::string_view path, std::chrono::milliseconds delay, int times = 1);

    // Every access token handed out so far now gets 401; the next login or refresh gets a live one.
    void expire_access_tokens();
    // Every refresh token handed out so far is now refused with 401.
    void revoke_refresh_tokens();

    // A live refresh token of the account, as a login in an earlier run of the launcher left it.
    std::string earlier_refresh_token(const std::string& login);
    // The refresh tokens handed out by login and refresh, oldest first.
    std::vector<std::string> issued_refresh_tokens() const;
    // The requests an endpoint received (its path below "/api", any query).
    std::vector<Request> requests(std::string_view path) const;
    std::size_t count(std::string_view path) const;

    struct State;

private:
    void serve(std::string_view method, std::string_view path, Handler handler);

    FakeNetwork& net_;
    std::string host_;
    std::shared_ptr<State> state_;
};

}  // namespace testing_support
