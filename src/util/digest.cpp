/*
 * Turns bytes and files into lower-case hexadecimal digests and decides whether a file or a
 * version text is the wanted one. File checks run through one path: file_matches calls hash_file,
 * which feeds blocks to a Hasher and compares nothing itself. A Hasher owns one OpenSSL context
 * and goes one way, from construction through updates to hex(). OpenSSL failures are thrown, while
 * unreadable files come back as an empty optional or false. Version comparison shares only the
 * text helpers with the rest.
 */
#include "util/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "util/text.h"

namespace util {

namespace {

constexpr size_t read_block_bytes = 256 * 1024;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Closes the descriptor on every way out of hash_file.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Expected Expected::sha1(std::string_view digest) { return Expected{ascii_lower(trim(digest)), true}; }

// Nothing is trimmed here, unlike in sha1(): a SHA-256 with a space after it is 65 bytes long,
// fails the length test and leaves the choice to the SHA-1.
std::optional<Expected> Expected::from_pair(std::optional<std::string_view> sha256,
                                            std::optional<std::string_view> sha1) {
    if (sha256 && is_hex(*sha256, 64)) return Expected{ascii_lower(*sha256), false};
    if (sha1 && is_hex(*sha1, 40)) return Expected{ascii_lower(*sha1), true};
    return std::nullopt;
}

bool is_hex(std::string_view text, size_t n) {
    if (text.size() != n) return false;
    for (char c : text)
        if (!is_hex_digit(c)) return false;
    return true;
}

// Sole owner of the OpenSSL context; a copy would free the same pointer twice.
struct Hasher::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(bool is_sha1) : context_(std::make_unique<Context>()) {
    if (context_->ctx == nullptr) throw std::bad_alloc();
    // Both digests are part of every OpenSSL build; failing to start one is a broken installation.
    if (EVP_DigestInit_ex(context_->ctx, is_sha1 ? EVP_sha1() : EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("OpenSSL cannot start a digest");
}

// Defaulted here rather than in the header because unique_ptr can delete a Context only where the
// type is complete.
Hasher::~Hasher() = default;
// The source is left without a context, so it may only be destroyed or assigned to; update() on it
// would dereference null.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view bytes) {
    if (!hex_.empty()) throw std::logic_error("Hasher::update after hex()");
    if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("OpenSSL digest update failed");
}

std::string Hasher::hex() {
    // A non-empty hex_ doubles as the mark of a finished digest, since OpenSSL must not finalise
    // the same context twice. Even with no input fed, the digest has text.
    if (!hex_.empty()) return hex_;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &size) != 1)
        throw std::runtime_error("OpenSSL digest final failed");
    static constexpr char digits[] = "0123456789abcdef";
    // High half first: byte 0xa7 becomes "a7".
    for (unsigned int i = 0; i < size; ++i) {
        hex_ += digits[digest[i] >> 4];
        hex_ += digits[digest[i] & 0x0f];
    }
    return hex_;
}

std::optional<std::string> hash_file(const std::filesystem::path& path, bool is_sha1) {
    // O_NONBLOCK keeps a FIFO in the way from stalling the check until some writer appears; it
    // changes nothing for regular files, the only kind hashed.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) return std::nullopt;
    struct stat st {};
    // Asks the open descriptor, not the path, so the file checked is the one read even if the name
    // is replaced meanwhile.
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

    Hasher hasher(is_sha1);
    std::vector<char> buffer(read_block_bytes);
    for (;;) {
        ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        hasher.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    return hasher.hex();
}

bool file_matches(const std::filesystem::path& path, const Expected& expected) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto digest = hash_file(path, expected.is_sha1);
    // An exact text comparison: an upper-case expected.hex would never match.
    return digest && *digest == expected.hex;
}

namespace {

// A part that is empty, holds anything but 0-9 or does not fit counts as 0.
std::uint64_t version_part(std::string_view part) {
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return 0;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value never wraps: 1844674407370955161 still takes a 5,
        // giving UINT64_MAX, but a 6 makes the part 0.
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

std::array<std::uint64_t, 3> version_parts(std::string_view text) {
    text = trim(text);
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    // Parts the text lacks stay 0: "v2.1" gives {2, 1, 0}, the same as "2.1.0".
    std::array<std::uint64_t, 3> parts{};
    for (size_t i = 0; i < parts.size(); ++i) {
        size_t end = text.find_first_of(".-+");
        parts[i] = version_part(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return parts;
}

}  // namespace

// Arrays compare from the first part on, as numbers: 1.10.0 is newer than 1.9.9. "1.4.0-rc1" and
// "1.4.0" are equal, so neither is newer.
bool version_newer(std::string_view a, std::string_view b) { return version_parts(a) > version_parts(b); }

}  // namespace util
