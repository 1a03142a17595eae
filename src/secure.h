// The login session's refresh token between runs: one item per data folder in the desktop's
// secret store (the freedesktop Secret Service), plus the plain `session.bin` an older launcher
// left in the data folder, which is read and then removed but never written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace secure {

// `file` is `session.bin` in the data folder; its folder names the secret-store item.
//
// A session bus or Secret Service that takes more than a few seconds to start, or more than a
// few seconds in all over one operation to be reached and to answer its calls, counts as none
// for the rest of the run; only a prompt the desktop shows (to unlock the keyring) is waited for
// as long as the player takes.

// The token of the folder's item, else the session file's text; nothing when neither holds a
// non-empty UTF-8 token or the store cannot be reached.
std::optional<std::string> load_secret(const std::filesystem::path& file);
// Stores the token in the folder's item (replacing its secret) and then removes the session file.
// Without a Secret Service on the session bus nothing is kept and the call still succeeds; the
// error is the store's own text when the service refuses the token.
[[nodiscard]] Result<void> save_secret(const std::filesystem::path& file, std::string_view token);
// Removes the folder's items and the session file; failures are ignored.
void delete_secret(const std::filesystem::path& file);

}  // namespace secure
