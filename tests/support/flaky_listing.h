// A folder whose listing fails once part way: a small FUSE file system, served from this process
// over /dev/fuse, with a flat list of files of given modification times whose listing read at one
// position fails with EIO the first time it is asked for. Needs the sandbox (a mount of its own).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct ListedFile {
    std::string name;
    std::int64_t mtime;  // Unix seconds
};

class FlakyListing {
public:
    // Mounts over `folder` (an existing empty folder); the read of the listing at entry
    // `failing_at` fails once. Throws when the file system cannot be mounted.
    FlakyListing(const std::filesystem::path& folder, std::vector<ListedFile> files, std::size_t failing_at);
    ~FlakyListing();
    FlakyListing(const FlakyListing&) = delete;
    FlakyListing& operator=(const FlakyListing&) = delete;

    // How many listing reads failed so far.
    int failures() const { return failures_.load(); }

private:
    void serve();

    std::filesystem::path folder_;
    std::vector<ListedFile> files_;
    std::size_t failing_at_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> failures_{0};
    std::thread server_;
};

}  // namespace testing_support
