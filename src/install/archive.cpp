#include "install/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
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
struct WriterFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;
using Writer = std::unique_ptr<archive, WriterFree>;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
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

// The disk writer's messages ("Can't create '...'") leave out the cause; the system's text
// carries it. Its own refusals (a path through a symbolic link and the like) have no errno.
std::string disk_text(archive* a) {
    int err = archive_errno(a);
    return err > 0 ? os_error(err) : archive_text(a);
}

// libarchive turns UTF-8 member names into the thread's character set and drops every name it
// cannot convert, which under the "C" locale is every non-ASCII name. Names are taken as UTF-8
// whatever locale the process runs in; messages keep the process's language.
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

// libarchive's disk writer resolves member paths against the working folder and, while it works,
// sets the file-creation mask to 0; both belong to the whole process, so any other thread would
// see them. Unpacking therefore runs on a thread of its own with an unshared file-system context
// whose working folder is the destination, and the writer's refusal of absolute paths and ".."
// keeps every member below it.
[[nodiscard]] Result<void> in_destination(const fs::path& dest, const std::function<Result<void>()>& body) {
    Result<void> result;
    std::thread worker([&] {
        if (::unshare(CLONE_FS) != 0) {
            result = fail(os_error(errno));
            return;
        }
        if (::chdir(dest.c_str()) != 0) {
            result = fail(os_error(errno));
            return;
        }
        Utf8Names names;
        result = body();
    });
    worker.join();
    return result;
}

// The member's path below the destination with "." and ".." resolved, or nothing for a path that
// is absolute, climbs above the destination or names the destination itself. A ".." that only
// undoes an earlier component is allowed.
std::optional<std::string> contained_path(const char* stored) {
    if (stored == nullptr || stored[0] == '/') return std::nullopt;
    std::vector<std::string_view> parts;
    std::string_view rest(stored);
    while (!rest.empty()) {
        size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return std::nullopt;
    std::string path(parts.front());
    for (size_t i = 1; i < parts.size(); ++i) (path += '/') += parts[i];
    return path;
}

[[nodiscard]] Result<Reader> open_zip(const Fd& file) {
    Reader zip(archive_read_new());
    // The seekable reader walks the central directory, which is the archive's real table of
    // contents; a streaming reader would trust the local headers instead.
    archive_read_support_format_zip_seekable(zip.get());
    if (archive_read_open_fd(zip.get(), file.get(), block_bytes) != ARCHIVE_OK) return fail(archive_text(zip.get()));
    return zip;
}

Writer disk_writer(int extra_flags) {
    Writer disk(archive_write_disk_new());
    archive_write_disk_set_options(disk.get(), extra_flags | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    return disk;
}

// Copies the current member's content in blocks; a failure is the reader's or the system's text.
[[nodiscard]] Result<void> copy_content(archive* from, archive* to) {
    char block[block_bytes];
    for (;;) {
        la_ssize_t got = archive_read_data(from, block, sizeof block);
        if (got == 0) return {};
        if (got < 0) return fail(archive_text(from));
        if (archive_write_data(to, block, static_cast<size_t>(got)) < 0) return fail(disk_text(to));
    }
}

[[nodiscard]] Result<void> finish_member(archive* disk) {
    if (archive_write_finish_entry(disk) < ARCHIVE_WARN) return fail(disk_text(disk));
    return {};
}

// Every ZIP member becomes a folder or a plain file with the default modes for new ones: stored
// permissions would make any downloaded file executable, and a stored link could point anywhere,
// so a link is written as a file holding its target text.
[[nodiscard]] Result<void> write_zip_member(archive* zip, archive* disk, archive_entry* entry, const std::string& path) {
    archive_entry_set_pathname(entry, path.c_str());
    if (archive_entry_filetype(entry) == AE_IFDIR) {
        archive_entry_set_mode(entry, AE_IFDIR | 0777);
        // A folder that cannot be made shows up as the error of the first file below it.
        if (archive_write_header(disk, entry) >= ARCHIVE_WARN) archive_write_finish_entry(disk);
        return {};
    }
    std::optional<std::string> link_text;
    if (archive_entry_filetype(entry) == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        link_text = target != nullptr ? target : "";
        archive_entry_set_symlink(entry, nullptr);
        archive_entry_set_size(entry, static_cast<la_int64_t>(link_text->size()));
    }
    archive_entry_set_mode(entry, AE_IFREG | 0666);
    if (archive_write_header(disk, entry) < ARCHIVE_WARN) return fail(disk_text(disk));
    if (link_text) {
        if (archive_write_data(disk, link_text->data(), link_text->size()) < 0) return fail(disk_text(disk));
    } else {
        TRY(copy_content(zip, disk));
    }
    return finish_member(disk);
}

std::string damaged(const std::string& detail) { return fmt::format("Пошкоджений архів: {}", detail); }

}  // namespace

Result<void> unpack_zip(const fs::path& archive_path, const fs::path& dest) {
    Fd file = TRY(open_for_reading(archive_path));
    return in_destination(dest, [&]() -> Result<void> {
        auto zip_or = open_zip(file);
        if (!zip_or) return fail(damaged(zip_or.error()));
        Reader zip = std::move(*zip_or);
        Writer disk = disk_writer(0);
        // The first header brings in the central directory; later ones only open their member.
        bool first = true;
        for (;;) {
            archive_entry* entry = nullptr;
            int status = archive_read_next_header(zip.get(), &entry);
            if (status == ARCHIVE_EOF) break;
            if (status < ARCHIVE_WARN) return fail(first ? damaged(archive_text(zip.get())) : archive_text(zip.get()));
            first = false;
            std::optional<std::string> path = contained_path(archive_entry_pathname(entry));
            if (!path) continue;
            TRY(write_zip_member(zip.get(), disk.get(), entry, *path));
        }
        if (archive_write_close(disk.get()) < ARCHIVE_WARN) return fail(disk_text(disk.get()));
        return {};
    });
}

Result<void> unpack_tar_gz(const fs::path& archive_path, const fs::path& dest) {
    Fd file = TRY(open_for_reading(archive_path));
    auto unpacked = in_destination(dest, [&]() -> Result<void> {
        Reader tar(archive_read_new());
        archive_read_support_filter_gzip(tar.get());
        archive_read_support_format_tar(tar.get());
        if (archive_read_open_fd(tar.get(), file.get(), block_bytes) != ARCHIVE_OK) return fail(archive_text(tar.get()));
        // A runtime's programs need their stored execute bits, and a stored mode is taken as it
        // stands rather than narrowed by the mask.
        Writer disk = disk_writer(ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
        for (;;) {
            archive_entry* entry = nullptr;
            int status = archive_read_next_header(tar.get(), &entry);
            if (status == ARCHIVE_EOF) break;
            if (status < ARCHIVE_WARN) return fail(archive_text(tar.get()));
            std::optional<std::string> path = contained_path(archive_entry_pathname(entry));
            if (!path) continue;
            archive_entry_set_pathname(entry, path->c_str());
            // Link targets stay as stored: the writer refuses a hard link that leaves the folder and
            // any member that would be written through a symbolic link.
            if (archive_write_header(disk.get(), entry) < ARCHIVE_WARN) return fail(disk_text(disk.get()));
            TRY(copy_content(tar.get(), disk.get()));
            TRY(finish_member(disk.get()));
        }
        if (archive_write_close(disk.get()) < ARCHIVE_WARN) return fail(disk_text(disk.get()));
        return {};
    });
    if (!unpacked) return fail(damaged(unpacked.error()));
    return {};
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
        std::string bytes;
        char block[block_bytes];
        for (;;) {
            la_ssize_t got = archive_read_data(zip.get(), block, sizeof block);
            if (got == 0) return bytes;
            if (got < 0) return fail(archive_text(zip.get()));
            bytes.append(block, static_cast<size_t>(got));
        }
    }
    return fail(fmt::format("У {} немає {}", util::path_text(zip_path), name));
}

}  // namespace install
