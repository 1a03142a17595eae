// The launcher's only way of putting a network file on disk: a batch of jobs checked in place,
// copied from a local source or fetched by a pool of workers into ".part" files that resume,
// retry, are verified against their digest and only then replace the target.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/digest.h"
#include "util/http.h"
#include "util/result.h"

namespace download {

struct Job {
    std::string url;  // absolute, already past the host policy
    std::filesystem::path target;
    util::Expected expected;
    // Counts toward the batch's byte total and bounds what a transfer may write.
    std::optional<std::uint64_t> size;
    // A local copy used instead of the network when it has the expected digest.
    std::optional<std::filesystem::path> source;
    // The final host after redirects must be one of the game vendor's; when clear it must not be.
    bool vendor = false;
};

struct DownloadStats {
    std::uint64_t total = 0;
    std::uint64_t verified = 0;    // found in place or copied from their source
    std::uint64_t downloaded = 0;  // fetched from the network
    std::uint64_t bytes = 0;       // transferred, resumed bytes included

    friend bool operator==(const DownloadStats&, const DownloadStats&) = default;
};

// Called from the worker threads, several at once.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total, std::uint64_t bytes,
                                    std::uint64_t bytes_total)>;

// Makes every job true or fails with the first job's failure; "Скасовано" once `cancel` is seen.
// A batch in which one job's target is another job's partial file is refused before anything is
// looked at.
// `workers` is taken as 1 when 0 and as 16 when larger.
[[nodiscard]] Result<DownloadStats> run(const util::HttpClient& client, std::vector<Job> jobs,
                                        std::size_t workers, const std::atomic<bool>& cancel,
                                        const Progress& progress);

// One GET of a small document into memory, checked against its digest; no retry, nothing written.
// "Скасовано" within about a second of `cancel` being set, when one is given.
[[nodiscard]] Result<std::string> fetch_verified_bytes(const util::HttpClient& client,
                                                       std::string_view url,
                                                       const util::Expected& expected,
                                                       const std::atomic<bool>* cancel = nullptr);

}  // namespace download
