// The settings file as another program or a damaged disk may leave it: reading it always gives
// an object with every default member, never a kept secret, and an API base whose scheme is http
// or https (a bare "https://" is the player's own choice and normalises to "https:"); a file that
// had to be cleaned is written back readable.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/settings.h"
#include "scratch.h"

namespace {

std::filesystem::path data_dir() {
    static const std::filesystem::path dir = [] {
        const std::filesystem::path& made = fuzz_support::scratch_dir("fuzz-settings-");
        ::setenv("DUSKMERE_HOME", made.c_str(), 1);
        return made;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path file = data_dir() / "settings.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const nlohmann::json settings = app::load_settings();
    if (!settings.is_object()) std::abort();
    for (const char* key : {"ram_mb", "java_path", "api_url", "optional_mods", "close_on_launch", "last_server"})
        if (!settings.contains(key)) std::abort();
    for (const auto& [key, value] : settings.items())
        if (key.starts_with('_') || key == "password") std::abort();
    const std::string base = app::settings_api_base(settings);
    if (!base.starts_with("http:") && !base.starts_with("https:")) std::abort();
    // What was written back reads again as the same settings.
    if (app::load_settings() != settings) std::abort();
    return 0;
}
