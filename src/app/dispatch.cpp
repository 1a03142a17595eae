#include "app/dispatch.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

namespace app {

using nlohmann::json;

namespace {

const char* type_word(Arg type) {
    switch (type) {
        case Arg::text:
        case Arg::maybe_text:
            return "рядком";
        case Arg::object:
            return "об'єктом";
        case Arg::int32:
            return "цілим 32-бітним числом";
        case Arg::value:
            break;
    }
    return "значенням JSON";
}

bool fits(Arg type, const json& value) {
    switch (type) {
        case Arg::text:
            return value.is_string();
        case Arg::maybe_text:
            return value.is_string() || value.is_null();
        case Arg::value:
            return true;
        case Arg::object:
            return value.is_object();
        case Arg::int32:
            if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
            if (value.is_number_integer()) {
                const auto n = value.get<std::int64_t>();
                return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
            }
            return false;
    }
    return false;
}

Result<void> check(std::string_view command, const std::vector<Param>& params, const json& args) {
    if (!args.is_object()) return fail(fmt::format("Команда «{}»: аргументи мають бути об'єктом JSON.", command));
    for (const Param& p : params) {
        auto it = args.find(p.key);
        if (it == args.end()) {
            if (p.type == Arg::maybe_text) continue;
            return fail(fmt::format("Команда «{}»: немає аргументу «{}».", command, p.key));
        }
        if (!fits(p.type, *it))
            return fail(fmt::format("Команда «{}»: аргумент «{}» має бути {}.", command, p.key, type_word(p.type)));
    }
    return {};
}

const json& member(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) throw std::logic_error(fmt::format("argument {} was not checked", key));
    return *it;
}

// GLib hands a task to the pool and a reply to the main loop through its own futex-based locks,
// which ThreadSanitizer cannot see in the uninstrumented library; each hand-off is marked for it,
// so that what the body did before its reply is seen to come before what the loop does after.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void handed_over(void* what) { __tsan_release(what); }
void taken_over(void* what) { __tsan_acquire(what); }
#else
void handed_over(void*) {}
void taken_over(void*) {}
#endif

// The pool for blocking work: a thread per body still running, idle threads kept a while.
GThreadPool* pool() {
    static GThreadPool* shared = [] {
        GError* error = nullptr;
        GThreadPool* p = g_thread_pool_new(
            [](gpointer data, gpointer) {
                taken_over(data);
                std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
                (*task)();
            },
            nullptr, -1, FALSE, &error);
        if (!p) throw std::runtime_error(error ? error->message : "g_thread_pool_new failed");
        return p;
    }();
    return shared;
}

}  // namespace

const std::string& Args::text(std::string_view key) const { return member(object_, key).get_ref<const std::string&>(); }

std::optional<std::string> Args::maybe_text(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

const json& Args::value(std::string_view key) const { return member(object_, key); }

int Args::int32(std::string_view key) const { return member(object_, key).get<int>(); }

Dispatcher::Dispatcher(std::vector<Command> commands) : commands_(std::move(commands)) {}

bool Dispatcher::dispatch(Host& host, std::string_view name, const json& args, Respond respond) const {
    auto it = std::ranges::find(commands_, name, &Command::name);
    if (it == commands_.end()) return false;
    if (auto checked = check(name, it->params, args); !checked) {
        respond(fail(checked.error()));
        return true;
    }
    if (it->runs == Runs::direct) {
        respond(it->body(host, Args(args)));
        return true;
    }
    blocking([body = it->body, &host, given = Args(args)] { return body(host, given); }, std::move(respond));
    return true;
}

std::string unknown_command(std::string_view name) { return fmt::format("Невідома команда «{}».", name); }

void blocking(std::function<Reply()> work, std::function<void(Reply)> done) {
    static std::atomic<std::uint64_t> next_id{1};
    const std::uint64_t id = next_id++;
    auto task = std::make_unique<std::function<void()>>([id, work = std::move(work), done = std::move(done)]() mutable {
        Reply outcome = [&]() -> Reply {
            try {
                return work();
            } catch (const std::exception& e) {
                return fail(fmt::format("Завдання {} аварійно завершилося: {}", id, e.what()));
            } catch (...) {
                return fail(fmt::format("Завдання {} аварійно завершилося.", id));
            }
        }();
        struct Delivery {
            std::function<void(Reply)> done;
            Reply outcome;
        };
        auto* delivery = new Delivery{std::move(done), std::move(outcome)};
        handed_over(delivery);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) {
                taken_over(data);
                auto* d = static_cast<Delivery*>(data);
                d->done(std::move(d->outcome));
                return G_SOURCE_REMOVE;
            },
            delivery, [](gpointer data) { delete static_cast<Delivery*>(data); });
    });
    GError* error = nullptr;
    handed_over(task.get());
    if (!g_thread_pool_push(pool(), task.get(), &error))
        throw std::runtime_error(fmt::format("cannot start a blocking task: {}", error ? error->message : "?"));
    task.release();
}

}  // namespace app
