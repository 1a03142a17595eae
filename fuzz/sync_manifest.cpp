// A server's build manifest as the file synchronisation reads it: its files, optional mods and
// their paths. The launch is cancelled before any download, so everything the reader decides
// (refusals, quarantine) happens and nothing may appear outside the instance folder.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "install/sync.h"
#include "scratch.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    const auto parsed = util::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const nlohmann::json& manifest = *parsed;

    static const fs::path root = fuzz_support::scratch_dir("fuzz-sync-");
    const fs::path instance = root / "instance";
    std::error_code ec;
    fs::remove_all(instance, ec);
    fs::create_directories(instance / "mods");
    static auto client = util::http_client("https://duskmere.net", 5);
    if (!client) std::abort();
    const std::atomic<bool> cancel = true;
    const ProgressFn progress = [](auto...) {};
    const install::Ctx ctx{"https://duskmere.net", *client, cancel, progress};
    (void)install::sync_build_files(ctx, manifest, instance, {"optional-a", "b.jar"});

    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path() != instance) std::abort();
    return 0;
}
