// The crash-report search over a folder whose listing fails part way, as a network or FUSE file
// system can: the failed read is tried again at the same place, so the entry it was to give is
// still found, and the rest of the folder too.
#include <gtest/gtest.h>

#include <filesystem>

#include "flaky_listing.h"
#include "launch/watcher.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

TEST(CrashReportListing, AReadThatFailsPartWayDoesNotEndTheSearch) {
    testing_support::TempDir tmp;
    fs::create_directories(tmp / "crash-reports");
    constexpr std::int64_t start = 1'700'000'000;
    testing_support::FlakyListing listing(tmp / "crash-reports",
                                          {{"crash-early.txt", start + 1}, {"crash-late.txt", start + 9}}, 1);
    EXPECT_EQ(launch::newest_crash_report(tmp.path(), start), tmp / "crash-reports/crash-late.txt");
    EXPECT_EQ(listing.failures(), 1);
}
