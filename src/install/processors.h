// The NeoForge installer's recipe for the client: its data table, its processor programs run one
// after another with the launch's Java, their log, and the marker that makes the step run once
// per installer.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "install/ctx.h"
#include "install/types.h"
#include "util/result.h"

namespace install {

struct ProcessorsInput {
    std::filesystem::path installer;
    // The installer's SHA-256 exactly as pinned; the marker holds this text.
    std::string installer_sha256;
    const nlohmann::json& profile;  // "install_profile.json"
    const Vanilla& vanilla;
    std::filesystem::path java;
    std::filesystem::path version_dir;  // versions/<loader-id>, where the marker lives
};

// Skipped at once while the marker matches the installer and every expected output exists;
// otherwise the whole recipe runs from the start.
[[nodiscard]] Result<void> run_processors(const Ctx& ctx, const ProcessorsInput& input);

}  // namespace install
