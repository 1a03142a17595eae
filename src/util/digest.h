// File digests: the expected digest that travels with a file from its document to the download
// layer, the streaming SHA-1/SHA-256 of bytes and of files on disk, and the comparison of
// launcher version texts.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace util {

struct Expected {
    std::string hex;  // lower-case hexadecimal: 40 digits for SHA-1, 64 for SHA-256
    bool is_sha1 = false;

    // Trimmed and lower-cased, otherwise taken as it is: a wrong digest simply never matches.
    static Expected sha1(std::string_view digest);
    // The SHA-256 when it is 64 hexadecimal digits, else the SHA-1 when it is 40, else nothing.
    static std::optional<Expected> from_pair(std::optional<std::string_view> sha256,
                                             std::optional<std::string_view> sha1);

    friend bool operator==(const Expected&, const Expected&) = default;
};

// Exactly n bytes, each a hexadecimal digit of either case.
bool is_hex(std::string_view text, size_t n);

// SHA-1 or SHA-256 of bytes fed in pieces; the download layer hashes bodies as they stream and
// gets the same digest hash_file would.
class Hasher {
public:
    explicit Hasher(bool is_sha1);
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;

    void update(std::string_view bytes);
    // Lower-case hexadecimal of everything fed so far; ends the digest, later calls give the
    // same text and update() must not follow.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
    std::string hex_;
};

// Lower-case hexadecimal digest of a regular file, streamed; nothing when it cannot be opened,
// is not a regular file or a read fails.
std::optional<std::string> hash_file(const std::filesystem::path& path, bool is_sha1);
// An existing regular file (links followed) whose digest of the expected kind equals `hex`.
bool file_matches(const std::filesystem::path& path, const Expected& expected);

// Compares the first three numeric parts ("v" prefixes, "-" and "+" tails aside): true when a
// is the newer version.
bool version_newer(std::string_view a, std::string_view b);

}  // namespace util
