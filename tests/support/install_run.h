// One launch's installer context for the tests: the real download client for an API base, a
// cancellation flag the test may set, and every progress report recorded (from any thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "install/ctx.h"

namespace testing_support {

struct ProgressReport {
    std::string stage, message;
    std::uint64_t done, total, bytes, bytes_total;
};

class InstallRun {
public:
    explicit InstallRun(std::string base = "https://duskmere.net");
    InstallRun(const InstallRun&) = delete;
    InstallRun& operator=(const InstallRun&) = delete;

    std::vector<ProgressReport> reports() const;
    // The messages reported under a stage, each once, in the order first seen.
    std::vector<std::string> messages(std::string_view stage) const;
    // Called after each report is recorded, on the reporting thread (set it before running).
    void on_report(std::function<void(const ProgressReport&)> hook) { hook_ = std::move(hook); }

    std::atomic<bool> cancel{false};

private:
    mutable std::mutex lock_;
    std::vector<ProgressReport> reports_;
    std::function<void(const ProgressReport&)> hook_;
    ProgressFn progress_;

public:
    install::Ctx ctx;
};

}  // namespace testing_support
