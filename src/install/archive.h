// Archives of the installer: ZIP and gzip-tar unpacking into a folder (Java runtimes) and reading
// one member of a ZIP or jar into memory (the NeoForge installer and processor jars). Which
// members are written, where and with which permissions is decided here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace install {

// Members that would land outside `dest`, or be written through a link, are skipped. Files keep
// their stored permission bits, narrowed by the file-creation mask and never set-id or sticky;
// links are written as plain files holding their target and times are not applied. `dest` must
// exist.
[[nodiscard]] Result<void> unpack_zip(const std::filesystem::path& archive_path, const std::filesystem::path& dest);

// Stored permission bits (never set-id or sticky) and times are applied in full, owners and
// extended attributes are not. Members that would land outside `dest` or be written through a
// link are skipped, and so are links that could lead outside it. `dest` must exist.
[[nodiscard]] Result<void> unpack_tar_gz(const std::filesystem::path& archive_path, const std::filesystem::path& dest);

// Leading "/" of `name` are ignored; the rest must match a member name exactly.
[[nodiscard]] Result<std::string> read_zip_entry(const std::filesystem::path& zip_path, std::string_view name);

}  // namespace install
