// The ThreadSanitizer stage's suppressions hold the situations they are written for, and those
// situations are real: each runs in a process of its own (tests/support/tsan_case) under the
// stage's suppression file, which must keep it quiet, and under the same file without the lines
// that hold it, which must let its report through.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool tsan_build = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool tsan_build = true;
#else
constexpr bool tsan_build = false;
#endif
#else
constexpr bool tsan_build = false;
#endif

struct CaseRun {
    int status = -1;  // the exit status, -1 when it did not exit
    std::string output;
};

// tsan_case WAY with only the given suppression file, halting at the first report as the stage does.
CaseRun run_case(const std::string& way, const std::filesystem::path& suppressions) {
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
    const std::string options = "halt_on_error=1:suppressions=" + suppressions.string();
    g_subprocess_launcher_setenv(launcher, "TSAN_OPTIONS", options.c_str(), TRUE);
    GError* error = nullptr;
    GSubprocess* child = g_subprocess_launcher_spawn(launcher, &error, QL_TSAN_CASE, way.c_str(), nullptr);
    g_object_unref(launcher);
    if (child == nullptr) {
        CaseRun failed{.output = error->message};
        g_error_free(error);
        return failed;
    }
    gchar* out = nullptr;
    CaseRun run;
    if (g_subprocess_communicate_utf8(child, nullptr, nullptr, &out, nullptr, &error)) {
        run.output = out != nullptr ? out : "";
        if (g_subprocess_get_if_exited(child)) run.status = g_subprocess_get_exit_status(child);
    } else {
        run.output = error->message;
        g_error_free(error);
    }
    g_free(out);
    g_object_unref(child);
    return run;
}

// The stage's suppression file without its lines that name any of `names` (comments stay).
std::string without(const std::vector<std::string>& names) {
    std::ifstream in(QL_TSAN_SUPPRESSIONS);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        bool named = false;
        for (const auto& name : names) named = named || line.find(name) != std::string::npos;
        if (line.starts_with('#') || !named) kept += line + "\n";
    }
    return kept;
}

struct Case {
    const char* name;
    const char* way;                   // tsan_case's argument
    const char* reported;              // what its report shows once nothing holds it
    std::vector<std::string> held_by;  // the lines that hold it, by what they name
    const char* holds_alone;           // one of those that must hold it whatever the others do
};

const Case cases[] = {
    // Numbers the fake servers' library closed out of sight: the server's read is OpenSSL's, and a
    // listing's end is passed over by its own name too, whatever the other side shows.
    {"Listing", "listing", "#0 closedir ", {"closedir", "libcrypto"}, "closedir"},
    {"ListingOverOpenat", "listing over openat", "#0 closedir ", {"closedir", "libcrypto"}, "closedir"},
    {"Openat", "openat", "#0 close ", {"libcrypto"}, nullptr},
    {"Mkostemps", "mkostemps", "#0 close ", {"libcrypto"}, nullptr},
    {"DupfdCloexec", "F_DUPFD_CLOEXEC", "#0 close ", {"libcrypto"}, nullptr},
    {"GlibHandOff", "GLib hand-off", "(libglib-2.0.so", {"libglib"}, nullptr},
};

class TsanSuppressions : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!tsan_build) GTEST_SKIP() << "only a ThreadSanitizer build reports races";
    }

    testing_support::TempDir tmp;
};

// Ran to its end without a report.
bool quiet(const CaseRun& run) { return run.status == 0 && run.output == "done\n"; }

TEST_P(TsanSuppressions, HoldTheirCaseOnlyWithTheirLines) {
    const Case& c = GetParam();

    const CaseRun whole = run_case(c.way, QL_TSAN_SUPPRESSIONS);
    EXPECT_TRUE(quiet(whole)) << "the stage's suppressions let a report through:\n" << whole.output;

    const CaseRun bare = run_case(c.way, tmp.write("bare.supp", without(c.held_by)));
    EXPECT_TRUE(bare.status != 0 && bare.output.find("WARNING: ThreadSanitizer: data race") != std::string::npos &&
                bare.output.find(c.reported) != std::string::npos)
        << "without the lines that hold it, the case reports nothing of \"" << c.reported << "\":\n"
        << bare.output;

    if (c.holds_alone != nullptr) {
        std::vector<std::string> others;
        for (const auto& name : c.held_by)
            if (name != c.holds_alone) others.push_back(name);
        const CaseRun alone = run_case(c.way, tmp.write("alone.supp", without(others)));
        EXPECT_TRUE(quiet(alone)) << "the line naming " << c.holds_alone << " does not hold the report:\n"
                                  << alone.output;
    }
}

INSTANTIATE_TEST_SUITE_P(, TsanSuppressions, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
