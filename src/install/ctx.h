// What every installation step of one launch shares: the address it talks to, the download
// client, the launch's cancellation flag and its progress callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "download.h"
#include "progress.h"
#include "util/http.h"
#include "util/result.h"

namespace install {

struct Ctx {
    std::string base;
    util::HttpClient client;
    const std::atomic<bool>& cancel;
    const ProgressFn& progress;

    // "Скасовано" once the launch has been cancelled.
    [[nodiscard]] Result<void> check_cancel() const;

    // One batch through the download layer with 8 workers; each report goes on to the progress
    // callback under this stage key and message.
    [[nodiscard]] Result<download::DownloadStats> download(std::string_view stage, std::string_view message,
                                                           std::vector<download::Job> jobs) const;
};

// The member's text when it is a non-empty string; not trimmed.
std::optional<std::string> str_of(const nlohmann::json& value, std::string_view key);

// The member `key` when it is a non-negative integer: a file's expected size in bytes.
std::optional<std::uint64_t> size_of(const nlohmann::json& value, std::string_view key = "size");

}  // namespace install
