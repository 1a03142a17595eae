// A launcher in a process of its own running one launch (the program launch_child/main.cpp): the
// test reads the progress it reports as it comes and may kill it, together with every program it
// started (its process group: Java's version checks, the NeoForge processors, the game), at any
// point of the road.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

struct ChildEvent {
    // "launch-progress" with the payload's "stage" and "message", "held" when the child stopped
    // at the report before it (LAUNCH_CHILD_HOLD), or "reply" for the launch's answer: its game's
    // "pid" or the "error" text.
    std::string name;
    nlohmann::json payload;
    std::chrono::steady_clock::time_point seen;  // when this process read it
};

class LaunchChild {
public:
    using Clock = std::chrono::steady_clock;

    // Logs in with the account and sends "launch_game" with `request`, in this process's
    // environment with `env` set on top (an empty value unsets a variable). The child leads a
    // process group of its own.
    LaunchChild(const std::string& api_base, const std::string& login, const std::string& password,
                const nlohmann::json& request, const std::map<std::string, std::string>& env);
    // Kills the group and reaps the child when it is still running.
    ~LaunchChild();
    LaunchChild(const LaunchChild&) = delete;
    LaunchChild& operator=(const LaunchChild&) = delete;

    // The next reported line; nothing once the child has closed its end or `until` has passed.
    std::optional<ChildEvent> next(Clock::time_point until);
    // Every event up to the end of the child's reports (at most `limit`), recorded as `next` does.
    void read_to_end(std::chrono::seconds limit);

    // SIGKILL to the whole process group.
    void kill_group();
    // SIGKILL to the launcher alone, as closing its window ends it: what it started is left to
    // fend for itself, and `wait` leaves it alone too.
    void kill_alone();
    // Waits for the child to exit and gives its wait status; after `kill_group`, or when it ended
    // by itself, what it left running in its group goes with it.
    int wait();

    // The launcher's process id, which is also its process group's.
    pid_t pid() const { return pid_; }

    // Whether the child has closed its end of the reports (it has ended or is about to).
    bool closed() const { return closed_; }
    // Every event read so far, in order.
    const std::vector<ChildEvent>& events() const { return events_; }
    // The payload of the "reply" event, once read.
    std::optional<nlohmann::json> reply() const;

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool closed_ = false;
    bool alone_ = false;
    std::optional<int> status_;
    std::string buffer_;
    std::vector<ChildEvent> events_;
};

}  // namespace testing_support
