// Archives of the installer: ZIP and gzip-tar unpacking into a folder (Java runtimes) and reading
// one member of a ZIP or jar into memory (the NeoForge installer and processor jars). Which
// members are written, where and with which permissions is decided here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace install {

// Both unpackers stop with a message, leaving what they wrote for the caller to remove, once what
// they make passes `ceiling` bytes or would leave the disk nearly full: every member and folder
// costs a block and every file its apparent size, though holes of sparse members are not
// written. Stored permission bits, and those of the folders made on the way, pass through the
// file-creation mask and never leave a member writable by group or others, set-id or sticky, nor
// keep its owner from reading and writing it (or searching a folder). `dest` must exist.

// Members that would land outside `dest`, or be written through a link, are skipped. Links are
// written as plain files holding their target and times are not applied.
[[nodiscard]] Result<void> unpack_zip(const std::filesystem::path& archive_path, const std::filesystem::path& dest,
                                      std::uint64_t ceiling);

// Stored times are applied, owners and extended attributes are not. Members that would land
// outside `dest` or be written through a link are skipped, and so are links that could lead
// outside it.
[[nodiscard]] Result<void> unpack_tar_gz(const std::filesystem::path& archive_path, const std::filesystem::path& dest,
                                         std::uint64_t ceiling);

// Leading "/" of `name` are ignored; the rest must match a member name exactly.
[[nodiscard]] Result<std::string> read_zip_entry(const std::filesystem::path& zip_path, std::string_view name);

}  // namespace install
