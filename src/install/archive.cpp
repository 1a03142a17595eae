#include "install/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "util/text.h"

namespace fs = std::filesystem;

namespace install {

namespace {

constexpr size_t block_bytes = 8192;

std::string os_error(int err) { return std::generic_category().message(err); }

struct ReaderFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

[[nodiscard]] Result<Fd> open_for_reading(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error(errno));
    return Fd(fd);
}

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

std::string damaged(const std::string& detail) { return fmt::format("Пошкоджений архів: {}", detail); }

// A size as a player reads it: whole GiB or MiB where it is one, else bytes.
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t mib = 1024 * 1024;
    if (bytes >= 1024 * mib && bytes % (1024 * mib) == 0) return fmt::format("{} ГіБ", bytes / (1024 * mib));
    if (bytes >= mib && bytes % mib == 0) return fmt::format("{} МіБ", bytes / mib);
    return fmt::format("{} байт", bytes);
}

const std::string no_space = "на диску бракує місця, щоб розпакувати архів";

// The least a name takes on a disk whatever it holds, so that an archive of endless empty members
// or folders costs what one of endless content does.
constexpr std::uint64_t entry_bytes = 4096;

// The part of the free space an unpacking leaves alone: the game's own files, its logs and every
// other program on the player's disk still need room once a runtime is in.
std::uint64_t reserve_of(std::uint64_t free) { return std::max<std::uint64_t>(free / 20, 64ULL << 20); }

// What one unpacking may still make: every member and folder costs a block, and a file its
// apparent size (a sparse one's holes included, since whatever copies or backs it up reads them
// all). It stops at the ceiling, or before it eats into the reserve of the space that was free
// when it began, whichever comes first.
class Budget {
public:
    Budget(std::uint64_t ceiling, std::uint64_t free)
        : ceiling_(ceiling), room_(free - std::min(free, reserve_of(free))) {}

    [[nodiscard]] Result<void> take(std::uint64_t bytes) {
        written_ = bytes > UINT64_MAX - written_ ? UINT64_MAX : written_ + bytes;
        if (written_ > ceiling_) {
            stopped_ = true;
            return fail(fmt::format("вміст архіву більший за {}", size_text(ceiling_)));
        }
        if (written_ > room_) return fail(no_space);
        return {};
    }

    [[nodiscard]] Result<void> take_entry() { return take(entry_bytes); }

    // Whether an error is this budget's (or the disk's) rather than the archive's.
    bool stopped_by(const std::string& error) const { return stopped_ || error == no_space; }

private:
    std::uint64_t ceiling_;
    std::uint64_t room_;
    std::uint64_t written_ = 0;
    bool stopped_ = false;
};

// The process's file-creation mask, read without setting it (umask() would change it for every
// thread meanwhile); 022 when the system does not tell.
mode_t creation_mask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
    return 022;
}

// The mode a member gets: its stored permission bits through the file-creation mask, never
// writable by group or others, set-id or sticky, and always readable and writable by its owner
// (and searchable, for a folder), whatever the archive stored.
mode_t member_mode(mode_t stored, bool folder, mode_t mask) {
    const mode_t owner = folder ? 0700 : 0600;
    return ((stored & 0777) | owner) & ~(mask | 022);
}

// libarchive turns UTF-8 member names into the thread's character set and drops every name it
// cannot convert, which under the "C" locale is every non-ASCII name. Names are taken as UTF-8
// whatever locale the process runs in (for this thread only); messages keep the process's language.
class Utf8Names {
public:
    Utf8Names() {
        locale_t base = duplocale(uselocale(nullptr));
        if (base == nullptr) return;
        utf8_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
        if (utf8_ == nullptr) {
            freelocale(base);
            return;
        }
        previous_ = uselocale(utf8_);
    }
    ~Utf8Names() {
        if (utf8_ == nullptr) return;
        uselocale(previous_);
        freelocale(utf8_);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t utf8_ = nullptr;
    locale_t previous_ = nullptr;
};

using Parts = std::vector<std::string>;

// The names of a stored '/'-separated path in order, without the empty and "." ones.
auto names_of(std::string_view path) {
    return path | std::views::split('/') |
           std::views::transform([](auto piece) { return std::string_view(piece.begin(), piece.end()); }) |
           std::views::filter([](std::string_view name) { return !name.empty() && name != "."; });
}

// The member's path below the destination with "." and ".." resolved, or nothing for a path that
// is absolute, climbs above the destination or names the destination itself. A ".." that only
// undoes an earlier component is allowed.
std::optional<Parts> contained_path(const char* stored) {
    if (stored == nullptr || stored[0] == '/') return std::nullopt;
    Parts parts;
    for (std::string_view part : names_of(stored)) {
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.emplace_back(part);
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

// A link at `at` may point only where it resolves inside the destination whatever the names it
// passes are by then: relative, climbing no higher than the link's own folder allows, and every
// ".." before the first name. A ".." after a name would be resolved from wherever that name
// points, which a later link can change, so such a target is not judged and not made.
bool link_stays_inside(const Parts& at, const char* target) {
    if (target == nullptr || target[0] == '\0' || target[0] == '/') return false;
    size_t ups = 0;
    bool named = false;
    for (std::string_view part : names_of(target)) {
        if (part != "..") {
            named = true;
        } else if (named) {
            return false;
        } else {
            ++ups;
        }
    }
    return ups < at.size();
}

// A stat of one name inside a folder, links not followed.
std::optional<struct stat> stat_at(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
}

// Everything is written below one folder, opened once, by walking member paths one component at
// a time without ever following a link: a link found on the way, whoever made it, means the
// member is not written, so nothing lands outside through one. No working folder and no process
// setting is touched, so unpacking may run beside any other thread. Whatever it makes is charged
// to the unpacking's budget.
class Destination {
public:
    [[nodiscard]] static Result<Destination> open(const fs::path& dest, std::uint64_t ceiling) {
        int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(os_error(errno));
        return Destination(Fd(fd), ceiling);
    }

    Budget& budget() { return budget_; }
    mode_t mask() const { return mask_; }

    // The folder made of `parts` below the destination, with missing folders created when asked
    // (a failure to create one shows up as the failure to open it). Nothing when one of them is a
    // link. A folder made on the way gets the mode of a member folder that stores every bit.
    [[nodiscard]] Result<std::optional<Fd>> folder(std::span<const std::string> parts, bool create) {
        Fd current(::openat(root_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (current.get() < 0) return fail(os_error(errno));
        for (const std::string& part : parts) {
            if (create && ::mkdirat(current.get(), part.c_str(), member_mode(0777, true, mask_)) == 0)
                TRY(budget_.take_entry());
            int next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                int err = errno;
                auto st = stat_at(current.get(), part.c_str());
                if (st && S_ISLNK(st->st_mode)) return std::nullopt;
                return fail(os_error(err));
            }
            current = Fd(next);
        }
        return std::optional<Fd>(std::move(current));
    }

    // The folder that holds the member's last component.
    [[nodiscard]] Result<std::optional<Fd>> parent(const Parts& parts, bool create) {
        return folder(std::span(parts).first(parts.size() - 1), create);
    }

private:
    Destination(Fd root, std::uint64_t ceiling)
        : root_(std::move(root)), budget_(ceiling, free_bytes(root_.get())), mask_(creation_mask()) {}

    // The bytes that may still be written on the file system of the folder.
    static std::uint64_t free_bytes(int folder) {
        struct statvfs st {};
        if (::fstatvfs(folder, &st) != 0) return UINT64_MAX;
        return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }

    Fd root_;
    Budget budget_;
    mode_t mask_;
};

// Whatever stands under the name goes first (a file, a link, an empty folder), so a new file is
// never opened through an old link and never shares its content with another name.
void clear_name(int dir, const char* name) {
    if (::unlinkat(dir, name, 0) != 0 && errno == EISDIR) ::unlinkat(dir, name, AT_REMOVEDIR);
}

[[nodiscard]] Result<void> write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSPC || errno == EDQUOT) return fail(no_space);
            return fail(os_error(errno));
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
    return {};
}

// A new file of that name and mode (narrowed by the file-creation mask).
[[nodiscard]] Result<Fd> create_file(int dir, const std::string& name, mode_t mode) {
    clear_name(dir, name.c_str());
    int fd;
    do {
        fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(os_error(errno));
    return Fd(fd);
}

// Copies the current member's content block by block to where each block belongs, so the holes
// of a sparse member stay holes (the file is extended over a last one); a failure is the
// reader's or the system's text. The file's length is charged as it grows, before anything
// reaches it.
[[nodiscard]] Result<void> copy_content(archive* from, int to, Budget& budget) {
    std::uint64_t end = 0;
    auto reach = [&](std::uint64_t length) -> Result<void> {
        if (length <= end) return {};
        TRY(budget.take(length - end));
        end = length;
        return {};
    };
    for (;;) {
        const void* data = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int status = archive_read_data_block(from, &data, &size, &offset);
        const auto at = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0));
        // The end comes with the member's whole length, a last hole included.
        if (status == ARCHIVE_EOF) {
            TRY(reach(at));
            break;
        }
        if (status != ARCHIVE_OK) return fail(archive_text(from));
        if (size == 0) continue;
        TRY(reach(at + size));
        if (::lseek(to, static_cast<off_t>(at), SEEK_SET) < 0) return fail(os_error(errno));
        TRY(write_all(to, static_cast<const char*>(data), size));
    }
    if (::ftruncate(to, static_cast<off_t>(end)) != 0) return fail(os_error(errno));
    return {};
}

[[nodiscard]] Result<Reader> open_zip(const Fd& file) {
    Reader zip(archive_read_new());
    // The seekable reader walks the central directory, which is the archive's real table of
    // contents; a streaming reader would trust the local headers instead.
    archive_read_support_format_zip_seekable(zip.get());
    if (archive_read_open_fd(zip.get(), file.get(), block_bytes) != ARCHIVE_OK) return fail(archive_text(zip.get()));
    return zip;
}

// A ZIP member becomes a folder or a plain file. A file keeps the permission bits it stores, so
// a runtime's programs stay executable, as `member_mode` lets them. A stored link could point
// anywhere, so it is written as a plain file holding its target.
[[nodiscard]] Result<void> write_zip_member(archive* zip, Destination& dest, archive_entry* entry,
                                            const Parts& parts) {
    TRY(dest.budget().take_entry());
    if (archive_entry_filetype(entry) == AE_IFDIR) {
        // A folder that cannot be made shows up as the error of the first file below it; one
        // past the budget stops here.
        auto made = dest.folder(parts, true);
        if (!made && dest.budget().stopped_by(made.error())) return fail(made.error());
        return {};
    }
    std::optional<Fd> parent = TRY(dest.parent(parts, true));
    if (!parent) return {};
    const bool link = archive_entry_filetype(entry) == AE_IFLNK;
    const mode_t mode = member_mode(link ? 0666 : archive_entry_perm(entry), false, dest.mask());
    Fd file = TRY(create_file(parent->get(), parts.back(), mode));
    if (link) {
        const char* target = archive_entry_symlink(entry);
        std::string_view text = target != nullptr ? target : "";
        TRY(dest.budget().take(text.size()));
        return write_all(file.get(), text.data(), text.size());
    }
    return copy_content(zip, file.get(), dest.budget());
}

// The stored time of a member: its modification time, and its access time when it has one.
struct Times {
    timespec at[2];
};

Times times_of(archive_entry* entry) {
    timespec mtime{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
    timespec atime = archive_entry_atime_is_set(entry)
                         ? timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)}
                         : mtime;
    return {{atime, mtime}};
}

// A folder's own mode and time are applied once everything below it is written: a read-only
// folder would refuse its members, and each member written changes the folder's time.
struct FolderFix {
    Parts parts;
    mode_t perm;
    Times times;
};

class TarWriter {
public:
    explicit TarWriter(Destination& dest) : dest_(dest), budget_(dest.budget()), mask_(dest.mask()) {}

    [[nodiscard]] Result<void> member(archive* tar, archive_entry* entry) {
        std::optional<Parts> parts = contained_path(archive_entry_pathname(entry));
        if (!parts) return {};
        TRY(budget_.take_entry());
        if (const char* target = archive_entry_hardlink(entry)) return hard_link(*parts, target);
        switch (archive_entry_filetype(entry)) {
        case AE_IFREG: return file(tar, entry, *parts);
        case AE_IFDIR: return folder(entry, *parts);
        case AE_IFLNK: return symbolic_link(entry, *parts);
        default: return {};  // devices and pipes have no place in a runtime
        }
    }

    [[nodiscard]] Result<void> finish() {
        std::stable_sort(fixes_.begin(), fixes_.end(),
                         [](const FolderFix& a, const FolderFix& b) { return a.parts.size() > b.parts.size(); });
        for (const FolderFix& fix : fixes_) {
            std::optional<Fd> folder = TRY(dest_.folder(fix.parts, false));
            if (!folder) continue;
            if (::fchmod(folder->get(), fix.perm) != 0 || ::futimens(folder->get(), fix.times.at) != 0)
                return fail(os_error(errno));
        }
        return {};
    }

private:
    [[nodiscard]] Result<void> file(archive* tar, archive_entry* entry, const Parts& parts) {
        std::optional<Fd> parent = TRY(dest_.parent(parts, true));
        if (!parent) return {};
        Fd out = TRY(create_file(parent->get(), parts.back(), member_mode(archive_entry_perm(entry), false, mask_)));
        TRY(copy_content(tar, out.get(), budget_));
        Times times = times_of(entry);
        if (::futimens(out.get(), times.at) != 0) return fail(os_error(errno));
        return {};
    }

    [[nodiscard]] Result<void> folder(archive_entry* entry, const Parts& parts) {
        std::optional<Fd> made = TRY(dest_.folder(parts, true));
        if (made) fixes_.push_back({parts, member_mode(archive_entry_perm(entry), true, mask_), times_of(entry)});
        return {};
    }

    [[nodiscard]] Result<void> symbolic_link(archive_entry* entry, const Parts& parts) {
        const char* target = archive_entry_symlink(entry);
        if (!link_stays_inside(parts, target)) return {};
        std::optional<Fd> parent = TRY(dest_.parent(parts, true));
        if (!parent) return {};
        const char* name = parts.back().c_str();
        clear_name(parent->get(), name);
        if (::symlinkat(target, parent->get(), name) != 0) return fail(os_error(errno));
        Times times = times_of(entry);
        ::utimensat(parent->get(), name, times.at, AT_SYMLINK_NOFOLLOW);
        return {};
    }

    // Only a plain file already unpacked is linked to: a second name for a link would be read
    // from another folder and could point elsewhere. Content a hard link may carry is not
    // written, since it would rewrite the file the link names.
    [[nodiscard]] Result<void> hard_link(const Parts& parts, const char* target) {
        std::optional<Parts> target_parts = contained_path(target);
        if (!target_parts) return {};
        std::optional<Fd> target_parent = TRY(dest_.parent(*target_parts, false));
        if (!target_parent) return {};
        auto st = stat_at(target_parent->get(), target_parts->back().c_str());
        if (!st) return fail(os_error(errno));
        if (!S_ISREG(st->st_mode)) return {};
        std::optional<Fd> parent = TRY(dest_.parent(parts, true));
        if (!parent) return {};
        const char* name = parts.back().c_str();
        clear_name(parent->get(), name);
        if (::linkat(target_parent->get(), target_parts->back().c_str(), parent->get(), name, 0) != 0)
            return fail(os_error(errno));
        return {};
    }

    Destination& dest_;
    Budget& budget_;
    const mode_t mask_;
    std::vector<FolderFix> fixes_;
};

[[nodiscard]] Result<void> unpack_tar_stream(const Fd& file, Destination& dest) {
    Reader tar(archive_read_new());
    archive_read_support_filter_gzip(tar.get());
    archive_read_support_format_tar(tar.get());
    if (archive_read_open_fd(tar.get(), file.get(), block_bytes) != ARCHIVE_OK) return fail(archive_text(tar.get()));
    TarWriter writer(dest);
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(tar.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return fail(archive_text(tar.get()));
        TRY(writer.member(tar.get(), entry));
    }
    return writer.finish();
}

}  // namespace

Result<void> unpack_zip(const fs::path& archive_path, const fs::path& dest_path, std::uint64_t ceiling) {
    Fd file = TRY(open_for_reading(archive_path));
    Utf8Names names;
    auto zip_or = open_zip(file);
    if (!zip_or) return fail(damaged(zip_or.error()));
    Reader zip = std::move(*zip_or);
    Destination dest = TRY(Destination::open(dest_path, ceiling));
    // The first header brings in the central directory; later ones only open their member.
    bool first = true;
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(zip.get(), &entry);
        if (status == ARCHIVE_EOF) return {};
        if (status < ARCHIVE_WARN) return fail(first ? damaged(archive_text(zip.get())) : archive_text(zip.get()));
        first = false;
        std::optional<Parts> parts = contained_path(archive_entry_pathname(entry));
        if (!parts) continue;
        TRY(write_zip_member(zip.get(), dest, entry, *parts));
    }
}

Result<void> unpack_tar_gz(const fs::path& archive_path, const fs::path& dest_path, std::uint64_t ceiling) {
    Fd file = TRY(open_for_reading(archive_path));
    Utf8Names names;
    auto dest = Destination::open(dest_path, ceiling);
    if (!dest) return fail(damaged(dest.error()));
    auto unpacked = unpack_tar_stream(file, *dest);
    if (!unpacked && !dest->budget().stopped_by(unpacked.error())) return fail(damaged(unpacked.error()));
    return unpacked;
}

Result<std::string> read_zip_entry(const fs::path& zip_path, std::string_view name) {
    Fd file = TRY(open_for_reading(zip_path));
    Utf8Names names;
    Reader zip = TRY(open_zip(file));
    std::string_view wanted = name;
    while (wanted.starts_with('/')) wanted.remove_prefix(1);
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(zip.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return fail(archive_text(zip.get()));
        const char* stored = archive_entry_pathname(entry);
        if (stored == nullptr || wanted != stored) continue;
        // An encrypted member cannot be opened without a password we never have.
        if (archive_entry_is_encrypted(entry)) break;
        // The member is held whole in memory, so it may not grow past the size its entry declares,
        // nor past a ceiling far above any installer's document or data file.
        constexpr la_int64_t max_member_bytes = 64 * 1024 * 1024;
        const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : max_member_bytes;
        const std::string too_large = fmt::format("{} у {} завеликий", name, util::path_text(zip_path));
        if (declared > max_member_bytes) return fail(too_large);
        const auto most = static_cast<std::size_t>(std::max<la_int64_t>(declared, 0));
        std::string bytes;
        bytes.reserve(most);  // one buffer, never copied as it grows
        char block[block_bytes];
        for (;;) {
            la_ssize_t got = archive_read_data(zip.get(), block, sizeof block);
            if (got == 0) return bytes;
            if (got < 0) return fail(archive_text(zip.get()));
            if (static_cast<std::size_t>(got) > most - bytes.size()) return fail(too_large);
            bytes.append(block, static_cast<size_t>(got));
        }
    }
    return fail(fmt::format("У {} немає {}", util::path_text(zip_path), name));
}

}  // namespace install
