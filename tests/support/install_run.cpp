#include "install_run.h"

#include <algorithm>
#include <stdexcept>

namespace testing_support {

namespace {

util::HttpClient client_for(const std::string& base) {
    auto client = util::http_client(base, 900);
    if (!client) throw std::runtime_error(client.error());
    return *client;
}

}  // namespace

InstallRun::InstallRun(std::string base)
    : progress_([this](std::string_view stage, std::string_view message, std::uint64_t done, std::uint64_t total,
                       std::uint64_t bytes, std::uint64_t bytes_total) {
          ProgressReport report{std::string(stage), std::string(message), done, total, bytes, bytes_total};
          {
              std::lock_guard guard(lock_);
              reports_.push_back(report);
          }
          if (hook_) hook_(report);
      }),
      ctx{base, client_for(base), cancel, progress_} {}

std::vector<ProgressReport> InstallRun::reports() const {
    std::lock_guard guard(lock_);
    return reports_;
}

std::vector<std::string> InstallRun::messages(std::string_view stage) const {
    std::vector<std::string> seen;
    for (const ProgressReport& report : reports())
        if (report.stage == stage && std::find(seen.begin(), seen.end(), report.message) == seen.end())
            seen.push_back(report.message);
    return seen;
}

}  // namespace testing_support
