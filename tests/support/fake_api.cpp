#include "fake_api.h"

#include <openssl/rand.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "constants.h"

namespace testing_support {

using nlohmann::json;

namespace {

struct Account {
    std::string password;
    json user;
};

struct Switch {
    int times = 1;
    std::optional<Reply> reply;
    std::chrono::milliseconds delay{0};
};

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("RAND_bytes failed");
    std::string out;
    for (unsigned char b : raw) out += fmt::format("{:02x}", b);
    return out;
}

std::optional<json> json_body(const Request& request) {
    json value = json::parse(request.body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

std::string string_member(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

struct FakeApi::State {
    mutable std::mutex mutex;
    std::condition_variable woken;
    bool closing = false;
    std::map<std::string, Account> accounts;            // by login
    std::map<std::string, std::string> access_tokens;   // live token -> login
    std::map<std::string, std::string> refresh_tokens;  // live token -> login
    std::vector<std::string> issued_refresh;
    std::map<std::string, std::deque<Switch>> switches;  // by path below "/api"

    // The first switch still in place for the path, used up by one.
    std::optional<Switch> take_switch(const std::string& path) {
        std::lock_guard lock(mutex);
        auto it = switches.find(path);
        if (it == switches.end() || it->second.empty()) return std::nullopt;
        Switch taken = it->second.front();
        if (taken.times > 0 && --it->second.front().times == 0) it->second.pop_front();
        return taken;
    }

    void wait(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        woken.wait_for(lock, delay, [this] { return closing; });
    }

    // A fresh pair of tokens for the account, as login and refresh hand them out.
    Reply issue(const std::string& login) {
        std::lock_guard lock(mutex);
        const std::string access = "access-" + random_hex(12);
        const std::string refresh = "refresh-" + random_hex(16);
        access_tokens[access] = login;
        refresh_tokens[refresh] = login;
        issued_refresh.push_back(refresh);
        return envelope({{"accessToken", access}, {"refreshToken", refresh}, {"user", accounts.at(login).user}});
    }

    std::optional<json> user_of_bearer(const Request& request) {
        auto header = request.header("authorization");
        if (!header || !header->starts_with("Bearer ")) return std::nullopt;
        std::lock_guard lock(mutex);
        auto it = access_tokens.find(header->substr(7));
        if (it == access_tokens.end()) return std::nullopt;
        return accounts.at(it->second).user;
    }
};

FakeApi::FakeApi(FakeNetwork& net, std::string host)
    : net_(net), host_(std::move(host)), state_(std::make_shared<State>()) {
    std::weak_ptr<State> weak = state_;
    auto state = [weak] {
        auto s = weak.lock();
        if (!s) throw std::runtime_error("fake API used after its end");
        return s;
    };

    serve("POST", "/auth/login", [state](const Request& request) {
        auto s = state();
        auto body = json_body(request);
        if (!body) return error(400, "Invalid request body");
        const std::string login = string_member(*body, "login");
        {
            std::lock_guard lock(s->mutex);
            auto it = s->accounts.find(login);
            if (it == s->accounts.end() || it->second.password != string_member(*body, "password"))
                return error(401, "Invalid login or password");
        }
        return s->issue(login);
    });

    serve("POST", "/auth/refresh", [state](const Request& request) {
        auto s = state();
        auto body = json_body(request);
        if (!body) return error(400, "Invalid request body");
        std::string login;
        {
            std::lock_guard lock(s->mutex);
            auto it = s->refresh_tokens.find(string_member(*body, "refreshToken"));
            if (it == s->refresh_tokens.end()) return error(401, "Invalid refresh token");
            login = it->second;
            s->refresh_tokens.erase(it);  // each refresh token is good for one renewal
        }
        return s->issue(login);
    });

    serve("POST", "/auth/logout", [state](const Request& request) {
        auto s = state();
        if (auto body = json_body(request)) {
            std::lock_guard lock(s->mutex);
            s->refresh_tokens.erase(string_member(*body, "refreshToken"));
        }
        return envelope(nullptr);
    });

    authed_endpoint("GET", "/auth/me", [](const Request&, const json& user) { return envelope(user); });

    publish_servers(json::array());
    publish_news(json::array());
}

FakeApi::~FakeApi() {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->woken.notify_all();
}

std::string FakeApi::default_host() { return std::string(constants::domain); }

std::string FakeApi::base() const { return "https://" + host_; }

void FakeApi::add_account(std::string login, std::string password, json user) {
    std::lock_guard lock(state_->mutex);
    state_->accounts[std::move(login)] = Account{std::move(password), std::move(user)};
}

void FakeApi::serve(std::string_view method, std::string_view path, Handler handler) {
    std::weak_ptr<State> weak = state_;
    net_.route(host_, method, "/api" + std::string(path),
               [weak, key = std::string(path), handler = std::move(handler)](const Request& request) {
                   auto s = weak.lock();
                   if (!s) return Reply{.status = 503, .body = "fake API gone", .content_type = "text/plain"};
                   if (auto taken = s->take_switch(key)) {
                       if (taken->delay.count() > 0) s->wait(taken->delay);
                       if (taken->reply) return *taken->reply;
                   }
                   return handler(request);
               });
}

void FakeApi::endpoint(std::string_view method, std::string_view path, Handler handler) {
    serve(method, path, std::move(handler));
}

void FakeApi::authed_endpoint(std::string_view method, std::string_view path, AuthedHandler handler) {
    std::weak_ptr<State> weak = state_;
    serve(method, path, [weak, handler = std::move(handler)](const Request& request) {
        auto s = weak.lock();
        auto user = s ? s->user_of_bearer(request) : std::nullopt;
        if (!user) return error(401, "Unauthorized");
        return handler(request, *user);
    });
}

Reply FakeApi::envelope(const json& payload, int status) { return json_reply({{"data", payload}}, status); }

Reply FakeApi::error(int status, const json& message) { return json_reply({{"message", message}}, status); }

void FakeApi::publish_servers(json servers) {
    endpoint("GET", "/launcher/servers", [servers = std::move(servers)](const Request&) { return envelope(servers); });
}

void FakeApi::publish_news(json items) {
    endpoint("GET", "/cms/news", [items = std::move(items)](const Request& request) {
        const std::string marker = "category=";
        const auto at = request.path.find(marker);
        if (at == std::string::npos) return envelope(items);
        const std::string category = request.path.substr(at + marker.size(), request.path.find('&', at) - at - marker.size());
        json chosen = json::array();
        for (const json& item : items)
            if (item.value("category", "") == category) chosen.push_back(item);
        return envelope(chosen);
    });
}

void FakeApi::publish_manifest(std::string_view build_id, json manifest) {
    endpoint("GET", fmt::format("/launcher/manifest/{}", build_id),
             [manifest = std::move(manifest)](const Request&) { return envelope(manifest); });
}

std::string FakeApi::publish_picture(std::string_view path, std::string bytes, std::string content_type) {
    const std::string host = fmt::format("img.{}", constants::domain);
    net_.route(host, "GET", path, [bytes = std::move(bytes), type = std::move(content_type)](const Request&) {
        return Reply{.status = 200, .body = bytes, .content_type = type};
    });
    return FakeNetwork::url(host, path);
}

void FakeApi::answer(std::string_view path, Reply reply, int times) {
    std::lock_guard lock(state_->mutex);
    state_->switches[std::string(path)].push_back(Switch{.times = times, .reply = std::move(reply)});
}

void FakeApi::status(std::string_view path, int status, int times) {
    answer(path, Reply{.status = status, .body = {}, .content_type = "application/json"}, times);
}

void FakeApi::malformed(std::string_view path, int times) {
    answer(path, Reply{.status = 200, .body = R"({"data": {"accessToken": )", .content_type = "application/json"},
           times);
}

void FakeApi::slow(std::string_view path, std::chrono::milliseconds delay, int times) {
    std::lock_guard lock(state_->mutex);
    state_->switches[std::string(path)].push_back(Switch{.times = times, .delay = delay});
}

void FakeApi::expire_access_tokens() {
    std::lock_guard lock(state_->mutex);
    state_->access_tokens.clear();
}

void FakeApi::revoke_refresh_tokens() {
    std::lock_guard lock(state_->mutex);
    state_->refresh_tokens.clear();
}

std::string FakeApi::earlier_refresh_token(const std::string& login) {
    state_->issue(login);
    std::lock_guard lock(state_->mutex);
    return state_->issued_refresh.back();
}

std::vector<std::string> FakeApi::issued_refresh_tokens() const {
    std::lock_guard lock(state_->mutex);
    return state_->issued_refresh;
}

std::vector<Request> FakeApi::requests(std::string_view path) const {
    return net_.requests(host_, "/api" + std::string(path));
}

std::size_t FakeApi::count(std::string_view path) const { return requests(path).size(); }

}  // namespace testing_support
