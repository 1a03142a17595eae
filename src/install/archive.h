// Archives of the installer: ZIP and gzip-tar unpacking into a folder (Java runtimes) and reading
// one member of a ZIP or jar into memory (the NeoForge installer and processor jars). Which
// members are written, where and with which permissions is decided here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace install {

// Members that would land outside `dest` are skipped; stored permissions, links and times are
// not applied. `dest` must exist.
[[nodiscard]] Result<void> unpack_zip(const std::filesystem::path& archive_path, const std::filesystem::path& dest);

// Stored permission bits and modification times are applied, owners and extended attributes
// are not. `dest` must exist.
[[nodiscard]] Result<void> unpack_tar_gz(const std::filesystem::path& archive_path, const std::filesystem::path& dest);

// Leading "/" of `name` are ignored; the rest must match a member name exactly.
[[nodiscard]] Result<std::string> read_zip_entry(const std::filesystem::path& zip_path, std::string_view name);

}  // namespace install
