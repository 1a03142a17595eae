/*
 * Builds small ZIP and tar.gz archives with libarchive, hands them to the unpackers and the
 * single-member reader of install, and looks at what reached the disk. Most tests follow one path:
 * a temporary folder, a destination inside it, write_archive, the call, then file contents, modes,
 * times and links, with neighbours of the destination checked for stray writes. The process's file
 * mask and the thread's locale are shared state, which the helpers set and put back. Expected
 * errors are compared as the Ukrainian text that the calls return.
 */
#include "install/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// A ceiling no test archive comes near.
constexpr std::uint64_t any_size = 1ULL << 30;

// One archive member, written with designated initializers, so a row names just what differs from
// a plain 0644 file. Such initializers must follow the order of declaration, so moving a field
// breaks the rows that name it with others.
struct Member {
    std::string name;
    std::string content;
    mode_t type = AE_IFREG;
    // Holds the set-id and sticky bits too, as in 07777, which lets a test see whether they
    // survive unpacking.
    int perm = 0644;
    std::string link;  // symbolic link target, or hard link target for AE_IFREG
    // A fixed time in the past, so a restored time can be told from the time of unpacking: the tar
    // test expects this very number, the ZIP test a later one.
    time_t mtime = 1'600'000'000;
};

enum class Kind { zip, tar_gz };

// Builds an archive with libarchive's writer, which stores names exactly as given (".." and
// absolute ones included), so hostile archives need no hand-assembled bytes.
void write_archive(const fs::path& path, Kind kind, const std::vector<Member>& members,
                   const char* zip_passphrase = nullptr) {
    // Under a UTF-8 character set the ZIP writer flags non-ASCII names as UTF-8, as jar tools do.
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    // Stops here instead of going on in the caller's locale, where Cyrillic names might be stored
    // without the UTF-8 flag.
    if (utf8 == nullptr) throw std::runtime_error("no C.UTF-8 locale");
    // Switches the locale of the calling thread alone; the old one is kept so that the end of the
    // function can put it back.
    locale_t previous = uselocale(utf8);
    archive* out = archive_write_new();
    if (kind == Kind::zip) {
        archive_write_set_format_zip(out);
        if (zip_passphrase != nullptr) {
            // The option is addressed to the "zip" module, so the format has to be chosen before
            // it, and both settings have to precede the opening of the file.
            archive_write_set_options(out, "zip:encryption=zipcrypt");
            archive_write_set_passphrase(out, zip_passphrase);
        }
    } else {
        // Restricted pax writes plain ustar headers where they can hold the entry and adds
        // extended ones where they can't.
        archive_write_set_format_pax_restricted(out);
        archive_write_add_filter_gzip(out);
    }
    if (archive_write_open_filename(out, path.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(out));
    for (const Member& m : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, m.name.c_str());
        archive_entry_set_filetype(entry, m.type);
        archive_entry_set_perm(entry, static_cast<mode_t>(m.perm));
        archive_entry_set_mtime(entry, m.mtime, 0);
        if (m.type == AE_IFLNK) archive_entry_set_symlink(entry, m.link.c_str());
        // A regular member with a link becomes a hard link. Its content stays empty in these
        // tests, so the size set below is 0 and no data follows the header.
        if (m.type == AE_IFREG && !m.link.empty()) archive_entry_set_hardlink(entry, m.link.c_str());
        // The size must be known before the header is written, because a tar header carries it and
        // the writer takes no more data for the entry than it declares.
        archive_entry_set_size(entry, static_cast<la_int64_t>(m.content.size()));
        if (archive_write_header(out, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(out));
        if (!m.content.empty()) archive_write_data(out, m.content.data(), m.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the tail, which is the central directory of a ZIP or the end blocks and gzip
    // trailer of a tar, so the file can't be read as a whole archive before this.
    archive_write_close(out);
    archive_write_free(out);
    // The thread leaves the new locale before it is freed, since freeing a locale still in use is
    // undefined.
    uselocale(previous);
    freelocale(utf8);
}

// Uses lstat, so a link reports itself and not its target. The mask 07777 keeps the set-id and
// sticky bits in the result; with 0777 a leftover set-id bit would go unnoticed. A missing path
// throws, with its name in the message.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("no " + path.string());
    return st.st_mode & 07777;
}

// Gives whole seconds, the unit of Member::mtime, and like mode_of doesn't follow a link.
time_t mtime_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("no " + path.string());
    return st.st_mtime;
}

// Sets the file-creation mask for one test, so expected modes do not depend on the caller's.
class Umask {
public:
    // umask sets the new mask and returns the old one in a single call. The mask belongs to the
    // whole process, so the destructor has to restore it before the next test or table row runs.
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// Pseudo-random bytes that gzip and deflate can't shrink. The seed is fixed, so a second call with
// the same size gives the same bytes, and a test can call it again for the expected content
// instead of keeping a copy.
std::string incompressible(size_t size) {
    std::mt19937 gen(7);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

// Replaces whatever the file held and returns the path, so that writing a file and naming it fit
// in one expression.
fs::path put(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

// Replaces the first occurrence at or after `from` of a 4-byte signature in a file.
void damage_signature(const fs::path& path, std::string_view signature, size_t from) {
    std::string bytes = read_file(path);
    size_t at = bytes.find(signature, from);
    if (at == std::string::npos) throw std::runtime_error("signature not found");
    // Four bytes replace four, so the offsets stored elsewhere in the archive still fit and the
    // signature is the one thing broken.
    bytes.replace(at, 4, "XXXX");
    put(path, bytes);
}

// The launcher's unpacker of that kind.
Result<void> unpack(Kind kind, const fs::path& archive, const fs::path& dest, std::uint64_t ceiling) {
    return kind == Kind::zip ? install::unpack_zip(archive, dest, ceiling) : install::unpack_tar_gz(archive, dest, ceiling);
}

}  // namespace

// A member that is skipped is not an error: the call succeeds and the others land. A name is
// judged by where it leads once ".." is resolved, so "x/../undone.txt" becomes undone.txt in the
// destination, while "a/../../evil2" climbs above it and is dropped.
TEST(UnpackZip, WritesContainedMembersWithTheirStoredModesAndSkipsTheRest) {
    TempDir tmp;
    Umask mask(022);
    fs::path dest = tmp / "dest";
    // The absolute name points into the test's own temporary folder, with its parent already made,
    // so a wrongly accepted member would succeed in writing there and be seen.
    fs::path outside_abs = tmp / "outside" / "abs.txt";
    fs::create_directories(dest);
    fs::create_directories(outside_abs.parent_path());
    // The old content is longer than the new "new", so an unpacker that overwrote without
    // truncating would leave a tail behind.
    tmp.write("dest/old.txt", "from an earlier run, much longer than the new content");
    fs::path zip = tmp / "runtime.zip";
    write_archive(zip, Kind::zip,
                  {
                      {.name = "jdk/", .type = AE_IFDIR, .perm = 0700},
                      {.name = "jdk/bin/java", .content = "#!java", .perm = 0755},
                      {.name = "jdk/bin/setuid", .content = "x", .perm = 07777},
                      {.name = "jdk/lib/private.so", .content = "x", .perm = 0600},
                      {.name = "deep/er/file.txt", .content = "no folder members above me"},
                      {.name = "../evil", .content = "escaped"},
                      {.name = outside_abs.string(), .content = "escaped"},
                      {.name = "a/../../evil2", .content = "escaped"},
                      {.name = "x/../undone.txt", .content = "undone"},
                      {.name = "link", .type = AE_IFLNK, .perm = 0777, .link = "/etc/passwd"},
                      {.name = "дані/ключ.txt", .content = "юнікод"},
                      {.name = "empty.txt"},
                      {.name = "old.txt", .content = "new"},
                  });

    ASSERT_EQ(install::unpack_zip(zip, dest, any_size), Result<void>{});

    EXPECT_EQ(read_file(dest / "jdk/bin/java"), "#!java");
    EXPECT_EQ(read_file(dest / "deep/er/file.txt"), "no folder members above me");
    EXPECT_EQ(read_file(dest / "undone.txt"), "undone");
    EXPECT_EQ(read_file(dest / "дані/ключ.txt"), "юнікод");
    EXPECT_TRUE(fs::is_regular_file(dest / "empty.txt"));
    EXPECT_EQ(fs::file_size(dest / "empty.txt"), 0u);
    EXPECT_EQ(read_file(dest / "old.txt"), "new");
    // Stored file modes pass through the mask, without set-id or sticky bits; folders get the
    // default.
    EXPECT_EQ(mode_of(dest / "jdk/bin/java"), 0755u);
    // Stored 07777 loses its top three bits, giving 0777, and the mask 022 then gives 0755.
    EXPECT_EQ(mode_of(dest / "jdk/bin/setuid"), 0755u);
    EXPECT_EQ(mode_of(dest / "jdk/lib/private.so"), 0600u);
    // The folder was stored as 0700, yet gets 0777 without 022: a ZIP's folder modes are not
    // applied.
    EXPECT_EQ(mode_of(dest / "jdk"), 0755u);
    // A link member of a ZIP becomes a plain file whose content is the link's target.
    // symlink_status looks at the entry itself; is_regular_file on the bare path would follow a
    // real link and accept it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / "link")));
    EXPECT_EQ(read_file(dest / "link"), "/etc/passwd");
    // The stored 0777 would have given 0755, so 0644 shows that a link member's mode is not used.
    EXPECT_EQ(mode_of(dest / "link"), 0644u);
    // Times stored in a ZIP are not restored; the file keeps the moment it was unpacked, which is
    // later than the stored one.
    EXPECT_GT(mtime_of(dest / "jdk/bin/java"), 1'600'000'000);
    EXPECT_FALSE(fs::exists(tmp / "evil"));
    EXPECT_FALSE(fs::exists(tmp / "evil2"));
    EXPECT_FALSE(fs::exists(outside_abs));
}

// The two links stand in different places: "bin" is a folder on a member's path, "release" is
// where a member itself goes. The first makes its member be left out, the second gives way to a
// new file, and neither turns the call into a failure.
TEST(UnpackZip, NeverWritesThroughALinkAlreadyInTheDestination) {
    TempDir tmp;
    fs::path dest = tmp / "dest";
    fs::create_directories(dest);
    tmp.write("outside/java", "original");
    fs::create_directory_symlink(tmp / "outside", dest / "bin");
    fs::create_symlink(tmp / "outside/java", dest / "release");
    fs::path zip = tmp / "a.zip";
    write_archive(zip, Kind::zip,
                  {{.name = "bin/java", .content = "x"}, {.name = "release", .content = "JAVA_VERSION=21"}});

    ASSERT_EQ(install::unpack_zip(zip, dest, any_size), Result<void>{});

    EXPECT_EQ(read_file(tmp / "outside/java"), "original");
    // The link is left as it was, so the folder it leads to stays reachable under the same name
    // after unpacking.
    EXPECT_TRUE(fs::is_symlink(dest / "bin"));
    // A link standing where a member goes is replaced, not followed.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / "release")));
    EXPECT_EQ(read_file(dest / "release"), "JAVA_VERSION=21");
}

// Damage is met at two moments. If the archive can't be opened or its directory can't be read,
// nothing is written and the text has the "damaged archive" prefix; if a later member's local
// header is bad, the members before it stay on disk and the reader's text comes without that
// prefix.
TEST(UnpackZip, ReportsBrokenArchivesWithTheReadersText) {
    TempDir tmp;
    fs::path dest = tmp / "dest";
    fs::create_directories(dest);
    fs::path good = tmp / "good.zip";
    write_archive(good, Kind::zip, {{.name = "first.txt", .content = "1"}, {.name = "second.txt", .content = "2"}});

    struct Case {
        std::string what;
        std::string bytes;  // empty: a copy of good.zip with `damage` applied
        std::string damage;
        // Empty means that the prefix must be absent, not that it goes unchecked.
        std::string prefix;
        bool first_written;
    } cases[] = {
        {"not a zip at all", "plain text, no zip here", "", "Пошкоджений архів: ", false},
        {"empty file", "", "", "Пошкоджений архів: ", false},
        {"central directory entry damaged", "", "PK\x01\x02", "Пошкоджений архів: ", false},
        {"second member's local header damaged", "", "PK\x03\x04", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path zip = tmp / "case.zip";
        // The rows share one destination, so a file left by an earlier row has to go before
        // first_written can be judged. Removing a file that isn't there is no error.
        fs::remove(dest / "first.txt");
        // The choice hangs on `damage`, not on `bytes`: the empty-file row leaves both empty and
        // so writes a file of length 0.
        if (c.damage.empty()) {
            put(zip, c.bytes);
        } else {
            fs::copy_file(good, zip, fs::copy_options::overwrite_existing);
            // The first local header sits at offset 0; a central directory record is searched
            // from there, a local header from past the first one.
            damage_signature(zip, c.damage, c.damage == "PK\x03\x04" ? 4 : 0);
        }
        auto result = install::unpack_zip(zip, dest, any_size);
        ASSERT_FALSE(result);
        if (c.prefix.empty()) {
            EXPECT_FALSE(result.error().starts_with("Пошкоджений архів")) << result.error();
            EXPECT_FALSE(result.error().empty());
        } else {
            EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
            // The prefix alone is not enough; some text from the reader has to follow it.
            EXPECT_GT(result.error().size(), c.prefix.size()) << result.error();
        }
        EXPECT_EQ(fs::exists(dest / "first.txt"), c.first_written);
    }
}

// The three calls pass on the system's text without a prefix. The destination exists, so the error
// can come from the archive alone.
TEST(Archive, MissingFilesGiveTheSystemsText) {
    TempDir tmp;
    fs::path missing = tmp / "nope.zip";
    EXPECT_EQ(install::unpack_zip(missing, tmp.path(), any_size).error(), "No such file or directory");
    EXPECT_EQ(install::unpack_tar_gz(missing, tmp.path(), any_size).error(), "No such file or directory");
    EXPECT_EQ(install::read_zip_entry(missing, "a").error(), "No such file or directory");
}

// Leading slashes of the asked name are dropped, one or several, and the rest must equal the whole
// stored path, case included. So "//META-INF/MANIFEST.MF" is found, while "MANIFEST.MF" and
// "Install_profile.json" are not.
TEST(ReadZipEntry, FindsMembersByExactName) {
    TempDir tmp;
    fs::path jar = tmp / "installer.jar";
    write_archive(jar, Kind::zip,
                  {
                      {.name = "META-INF/", .type = AE_IFDIR},
                      {.name = "META-INF/MANIFEST.MF", .content = "Main-Class: a.B\r\n"},
                      {.name = "install_profile.json", .content = R"({"data":{}})"},
                      {.name = "data/client.lzma", .content = incompressible(40'000)},
                      {.name = "empty.bin"},
                      {.name = "дані.json", .content = "{}"},
                  });

    struct Case {
        std::string name;
        // An empty string and nothing differ here: "empty.bin" is found with no bytes, which must
        // not be reported as a missing member.
        std::optional<std::string> bytes;  // nothing: not found
    } cases[] = {
        {"install_profile.json", R"({"data":{}})"},
        {"/install_profile.json", R"({"data":{}})"},
        {"//META-INF/MANIFEST.MF", "Main-Class: a.B\r\n"},
        {"data/client.lzma", incompressible(40'000)},
        {"empty.bin", ""},
        {"дані.json", "{}"},
        {"Install_profile.json", std::nullopt},
        {"MANIFEST.MF", std::nullopt},
        {"/nope.json", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = install::read_zip_entry(jar, c.name);
        if (c.bytes) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, *c.bytes);
        } else {
            // The message repeats the name as it was asked for, so "/nope.json" keeps its slash.
            EXPECT_EQ(result.error(), "У " + jar.string() + " немає " + c.name);
        }
    }
}

// The member is in the archive, but the error has the wording of an absent one, so a caller can't
// tell the two apart by the text.
TEST(ReadZipEntry, TakesAnEncryptedMemberAsMissing) {
    TempDir tmp;
    fs::path jar = tmp / "locked.jar";
    write_archive(jar, Kind::zip, {{.name = "version.json", .content = "{}"}}, "password");
    EXPECT_EQ(install::read_zip_entry(jar, "version.json").error(), "У " + jar.string() + " немає version.json");
}

// Neither opening used elsewhere may appear: the unpackers' prefix for damage, or the "У " that
// begins the message for a missing member.
TEST(ReadZipEntry, ReportsAnUnreadableArchiveWithTheReadersTextAlone) {
    TempDir tmp;
    fs::path not_zip = tmp.write("not.jar", "this is not a zip file at all");
    auto result = install::read_zip_entry(not_zip, "version.json");
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    EXPECT_FALSE(result.error().starts_with("Пошкоджений архів")) << result.error();
    EXPECT_FALSE(result.error().starts_with("У ")) << result.error();
}

// A member is held whole in memory: one past the ceiling is refused before it is inflated, and one
// that inflates past the size its entry declares stops there.
TEST(ReadZipEntry, RefusesAMemberLargerThanTheCeilingOrItsDeclaredSize) {
    TempDir tmp;
    const fs::path bomb = tmp / "bomb.jar";
    // 64 MiB is 67,108,864 bytes, and this member has one more. Zeros deflate to a small fraction
    // of that, so the archive itself stays small.
    write_archive(bomb, Kind::zip, {{.name = "data/client.lzma", .content = std::string((64u << 20) + 1, '\0')}});
    auto inflated = install::read_zip_entry(bomb, "/data/client.lzma");
    // A wrongly successful read is turned into text with its length, so a mismatch prints a number
    // instead of 64 MiB of zeros, and error() is not called on a result that holds a value.
    EXPECT_EQ(inflated ? "read " + std::to_string(inflated->size()) + " bytes" : inflated.error(),
              "/data/client.lzma у " + bomb.string() + " завеликий");

    // Both headers of the member say 10 bytes; the data inflates to a mebibyte.
    const fs::path liar = tmp / "liar.jar";
    write_archive(liar, Kind::zip, {{.name = "version.json", .content = std::string(1 << 20, ' ')}});
    std::string bytes = read_file(liar);
    // In the ZIP format the uncompressed size lies 22 bytes into a local header and 24 bytes into
    // a central directory record. Both are changed so that the two places agree on the false size.
    for (auto [signature, offset] : {std::pair{"PK\x03\x04", 22}, std::pair{"PK\x01\x02", 24}}) {
        const auto header = bytes.find(signature);
        ASSERT_NE(header, std::string::npos);
        // Ten as a little-endian 32-bit number. The explicit length 4 is needed because the zeros
        // inside the literal would otherwise end the string after its first byte.
        bytes.replace(header + offset, 4, std::string("\x0a\0\0\0", 4));
    }
    put(liar, bytes);
    auto lied = install::read_zip_entry(liar, "version.json");
    EXPECT_EQ(lied ? "read " + std::to_string(lied->size()) + " bytes" : lied.error(),
              "version.json у " + liar.string() + " завеликий");
}

// Unlike the ZIP side, a tar restores folder modes, modification times and symbolic links. The
// rules for names are the same: "jdk/x/../lib/libjvm.so" lands in jdk/lib, and names that lead out
// of the destination are dropped without an error.
TEST(UnpackTarGz, AppliesStoredModesAndTimesAndSkipsEscapingMembers) {
    TempDir tmp;
    Umask mask(022);
    fs::path dest = tmp / "dest";
    fs::path outside_abs = tmp / "outside" / "abs";
    fs::create_directories(dest);
    fs::create_directories(outside_abs.parent_path());
    tmp.write("dest/release", "an older, longer release file");
    fs::path tgz = tmp / "runtime.tar.gz";
    write_archive(tgz, Kind::tar_gz,
                  {
                      {.name = "jdk/", .type = AE_IFDIR, .perm = 0750, .mtime = 1'500'000'000},
                      {.name = "jdk/bin/java", .content = "#!java", .perm = 0775},
                      {.name = "jdk/bin/keytool", .content = "#!keytool", .perm = 06775},
                      {.name = "jdk/x/../lib/libjvm.so", .content = incompressible(20'000), .perm = 0640},
                      {.name = "jdk/lib/alias.so", .type = AE_IFLNK, .perm = 0777, .link = "libjvm.so"},
                      {.name = "release", .content = "JAVA_VERSION=\"21\""},
                      {.name = "./jdk/legal/notice", .content = "legal"},
                      {.name = "../evil", .content = "escaped"},
                      {.name = "jdk/../../evil2", .content = "escaped"},
                      {.name = outside_abs.string(), .content = "escaped"},
                  });

    ASSERT_EQ(install::unpack_tar_gz(tgz, dest, any_size), Result<void>{});

    EXPECT_EQ(read_file(dest / "jdk/bin/java"), "#!java");
    EXPECT_EQ(read_file(dest / "jdk/lib/libjvm.so"), incompressible(20'000));
    EXPECT_EQ(read_file(dest / "release"), "JAVA_VERSION=\"21\"");
    EXPECT_EQ(read_file(dest / "jdk/legal/notice"), "legal");
    // Stored modes pass through the mask, without set-id or sticky bits.
    EXPECT_EQ(mode_of(dest / "jdk/bin/java"), 0755u);
    // Stored 06775 loses its set-id bits, giving 0775, and the mask 022 takes away group write,
    // giving 0755.
    EXPECT_EQ(mode_of(dest / "jdk/bin/keytool"), 0755u);
    EXPECT_EQ(mode_of(dest / "jdk/lib/libjvm.so"), 0640u);
    // The stored folder mode is kept here, where the default for new folders would have been 0755.
    EXPECT_EQ(mode_of(dest / "jdk"), 0750u);
    EXPECT_EQ(mtime_of(dest / "jdk/bin/java"), 1'600'000'000);
    // Making a file in a folder updates the folder's own time, and members below jdk come after it
    // in the archive. The stored time therefore survives only if it is set once they have been
    // written.
    EXPECT_EQ(mtime_of(dest / "jdk"), 1'500'000'000);
    // The link keeps its stored relative text; it is not rewritten to a resolved path.
    EXPECT_EQ(fs::read_symlink(dest / "jdk/lib/alias.so"), "libjvm.so");
    EXPECT_FALSE(fs::exists(tmp / "evil"));
    EXPECT_FALSE(fs::exists(tmp / "evil2"));
    EXPECT_FALSE(fs::exists(outside_abs));
}

// Every link left in the folder resolves, through any chain of links, to a place inside it.
void expect_links_inside(const fs::path& dest) {
    // The root is resolved as well, because the temporary folder may itself be reached through a
    // link and the two paths are compared component by component.
    const fs::path root = fs::canonical(dest);
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
        if (!entry.is_symlink()) continue;
        // weakly_canonical accepts a path whose end doesn't exist, whereas canonical would throw
        // on a link such as a/b/s, whose target x is not there.
        fs::path resolved = fs::weakly_canonical(entry.path());
        // The link is inside when the whole root is a prefix of its resolved path. Comparing
        // components, not characters, keeps a neighbour such as "dest2" from passing for "dest".
        auto [end, _] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
        EXPECT_EQ(end, root.end()) << entry.path() << " leads to " << resolved;
    }
}

// A target must be followed through the links already made, not judged as text. In the third row q
// leads from a/b/c up three levels to the destination itself, so "a/b/c/q/../outside" reads like
// a/b/c/outside but really lands beside the destination, and p has to be skipped. A later member
// below a skipped link gets a real folder of that name, while one below a link that was made is
// dropped, even if the link points inside.
TEST(UnpackTarGz, SkipsLinksThatLeadOutsideAndNeverWritesThroughOne) {
    struct Case {
        std::string what;
        std::vector<Member> members;
        std::vector<std::string> links;      // made as links
        std::vector<std::string> skipped;    // absent, or a real folder a later member made
        std::vector<std::string> written;    // plain files inside
    } cases[] = {
        {"an absolute link, then a member below it",
         {{.name = "out", .type = AE_IFLNK, .perm = 0777, .link = "OUTSIDE"},
          {.name = "out/secret", .content = "pwned"}},
         {},
         {"out"},
         {"out/secret"}},
        {"a relative link that climbs out",
         {{.name = "jdk/up", .type = AE_IFLNK, .perm = 0777, .link = "../../outside"},
          {.name = "jdk/up/secret", .content = "pwned"}},
         {},
         {"jdk/up"},
         {"jdk/up/secret"}},
        {"a link that reaches out through another link",
         {{.name = "a/b/c/q", .type = AE_IFLNK, .perm = 0777, .link = "../../.."},
          {.name = "p", .type = AE_IFLNK, .perm = 0777, .link = "a/b/c/q/../outside"},
          {.name = "p/secret", .content = "pwned"}},
         {"a/b/c/q"},
         {"p"},
         {"p/secret"}},
        {"a link pointing inside, then a member below it",
         {{.name = "lib/real/", .type = AE_IFDIR},
          {.name = "lib/alias", .type = AE_IFLNK, .perm = 0777, .link = "real"},
          {.name = "lib/alias/evil", .content = "through a link"}},
         {"lib/alias"},
         {"lib/real/evil"},
         {}},
        {"a hard link to a file outside",
         {{.name = "hard", .link = "../outside/secret"}},
         {},
         {"hard"},
         {}},
        {"a hard link to an absolute path",
         {{.name = "hard", .link = "OUTSIDE/secret"}},
         {},
         {"hard"},
         {}},
        {"a hard link to a link, which would be read from another folder",
         {{.name = "a/b/s", .type = AE_IFLNK, .perm = 0777, .link = "../../x"},
          {.name = "h", .link = "a/b/s"}},
         {"a/b/s"},
         {"h"},
         {}},
        {"a hard link through a link",
         {{.name = "a", .type = AE_IFLNK, .perm = 0777, .link = "b"},
          {.name = "b/f", .content = "inside"},
          {.name = "h", .link = "a/f"}},
         {"a"},
         {"h"},
         {"b/f"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        fs::path dest = tmp / "dest";
        fs::create_directories(dest);
        tmp.write("outside/secret", "original");
        // The temporary path isn't known when the table is built, so "OUTSIDE" stands for it. The
        // 7 is the length of that word: "OUTSIDE/secret" becomes the outside folder's path
        // followed by "/secret". This is why the loop takes its rows by non-const reference.
        for (Member& m : c.members)
            if (m.link.starts_with("OUTSIDE")) m.link = (tmp / "outside").string() + m.link.substr(7);
        fs::path tgz = tmp / "evil.tar.gz";
        write_archive(tgz, Kind::tar_gz, c.members);

        ASSERT_EQ(install::unpack_tar_gz(tgz, dest, any_size), Result<void>{});

        EXPECT_EQ(read_file(tmp / "outside/secret"), "original");
        EXPECT_EQ(fs::directory_entry(tmp / "outside").is_directory(), true);
        // The one entry is "secret", so a second would be something written out through a link.
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "outside"), fs::directory_iterator()), 1);
        for (const std::string& link : c.links) EXPECT_TRUE(fs::is_symlink(dest / link)) << link;
        for (const std::string& name : c.skipped) {
            auto status = fs::symlink_status(dest / name);
            // The status is taken without following, so a link left here counts as existing and
            // fails the check even if it dangles. A real folder passes, as with "out" once
            // "out/secret" has been written.
            EXPECT_TRUE(!fs::exists(status) || fs::is_directory(status)) << name;
        }
        for (const std::string& name : c.written)
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / name))) << name;
        expect_links_inside(dest);
    }
}

// Prepares four things in the way: a link to a file, a link to a folder, an old file, and a second
// name for that old file outside the destination. The archive then writes at or below them, and
// the outside folder must come out unchanged.
TEST(UnpackTarGz, MakesLinksInsideAndReplacesWhatStandsInTheWay) {
    TempDir tmp;
    fs::path dest = tmp / "dest";
    fs::create_directories(dest);
    tmp.write("outside/secret", "original");
    fs::create_symlink(tmp / "outside/secret", dest / "release");
    fs::create_directory_symlink(tmp / "outside", dest / "conf");
    tmp.write("dest/jdk/lib/libjvm.so", "old");
    // Both names share one inode, so writing into the old libjvm.so in place would change
    // outside/shared too. Its content staying "old" proves that the member got a new file.
    fs::create_hard_link(dest / "jdk/lib/libjvm.so", tmp / "outside/shared");
    fs::path tgz = tmp / "runtime.tar.gz";
    write_archive(tgz, Kind::tar_gz,
                  {
                      {.name = "jdk/legal/java.base/LICENSE", .content = "license"},
                      {.name = "jdk/legal/java.xml/LICENSE", .type = AE_IFLNK, .perm = 0777, .link = "../java.base/LICENSE"},
                      {.name = "jdk/lib/libjvm.so", .content = "new", .perm = 0755},
                      {.name = "jdk/lib/server/libjvm.so", .link = "jdk/lib/libjvm.so"},
                      {.name = "release", .content = "JAVA_VERSION=\"21\""},
                      {.name = "conf/security", .content = "policy"},
                  });

    ASSERT_EQ(install::unpack_tar_gz(tgz, dest, any_size), Result<void>{});

    EXPECT_EQ(read_file(dest / "jdk/legal/java.xml/LICENSE"), "license");
    // The target climbs with "..", but just from java.xml to jdk/legal, so it stays inside and the
    // link is made with its text unchanged.
    EXPECT_EQ(fs::read_symlink(dest / "jdk/legal/java.xml/LICENSE"), "../java.base/LICENSE");
    EXPECT_EQ(read_file(dest / "jdk/lib/server/libjvm.so"), "new");
    // A hard link's target is named from the top of the archive, not from the link's own folder.
    // The two names must share one file; a copy with equal content would fail here.
    EXPECT_TRUE(fs::equivalent(dest / "jdk/lib/server/libjvm.so", dest / "jdk/lib/libjvm.so"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / "release")));
    // Files that stood in the way were replaced by new ones, not rewritten through their links.
    EXPECT_EQ(read_file(tmp / "outside/secret"), "original");
    EXPECT_EQ(read_file(tmp / "outside/shared"), "old");
    EXPECT_FALSE(fs::exists(tmp / "outside/security"));
}

// A tar stream that breaks in the middle of a member carries the "damaged archive" prefix, unlike
// a ZIP that fails at a later member's local header.
TEST(UnpackTarGz, ReportsBrokenStreamsAsDamaged) {
    TempDir tmp;
    fs::path dest = tmp / "dest";
    fs::create_directories(dest);
    fs::path whole = tmp / "whole.tar.gz";
    // With compressible content the gzip file would be tiny; these bytes keep it close to 200,000,
    // so the cut at half its length falls well inside the member's data.
    write_archive(whole, Kind::tar_gz, {{.name = "jdk/lib/big", .content = incompressible(200'000)}});
    std::string bytes = read_file(whole);

    // A gzip header has a fixed part of ten bytes, so the cut at twelve leaves a valid beginning
    // with next to no data after it.
    struct Case {
        std::string what, bytes;
    } cases[] = {
        {"gzip cut in the middle", bytes.substr(0, bytes.size() / 2)},
        {"gzip cut after its header", bytes.substr(0, 12)},
        {"not gzip at all", "plain text that is neither gzip nor tar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path tgz = put(tmp / "case.tar.gz", c.bytes);
        auto result = install::unpack_tar_gz(tgz, dest, any_size);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("Пошкоджений архів: ")) << result.error();
        EXPECT_GT(result.error().size(), std::string("Пошкоджений архів: ").size());
    }
}

// The rows follow one rule: keep the nine permission bits, add owner read and write (for a folder
// also execute), then clear the mask and 022. Stored 0444 under 022 gives a file 0444 | 0600 =
// 0644 and a folder 0444 | 0700 = 0744. Stored 0775 under 027 gives 0750 for both.
TEST(Unpack, StoredModesPassTheMaskAndAlwaysLeaveTheOwnerItsAccess) {
    struct Case {
        mode_t mask;
        int stored;
        // folder: the tar side; a ZIP folder gets the default for new folders, as does every
        // folder that only a member's path implies, in both formats
        unsigned file, folder;
    } cases[] = {
        {022, 0755, 0755, 0755}, {022, 0644, 0644, 0744}, {022, 0600, 0600, 0700},
        {022, 0777, 0755, 0755}, {022, 0775, 0755, 0755}, {022, 06777, 0755, 0755},
        {022, 0, 0600, 0700},    {022, 0111, 0711, 0711}, {022, 0200, 0600, 0700},
        {022, 0444, 0644, 0744}, {077, 0755, 0700, 0700}, {027, 0775, 0750, 0750},
        // Group and other write stay cleared under an empty mask too.
        {0, 0777, 0755, 0755},   {0, 0666, 0644, 0744},
    };
    for (const Case& c : cases) {
        for (Kind kind : {Kind::zip, Kind::tar_gz}) {
            // std::oct stays in force for the rest of the message, so the mask is printed in octal
            // as well.
            SCOPED_TRACE(testing::Message() << (kind == Kind::zip ? "zip" : "tar") << " stored " << std::oct << c.stored
                                            << " mask " << c.mask);
            TempDir tmp;
            Umask mask(c.mask);
            fs::path dest = tmp / "dest";
            fs::create_directories(dest);
            fs::path archive = tmp / "modes";
            // The folder member comes before the file inside it and may be stored with no rights,
            // as in the row with 0. The owner's access has to be added for "dir/file" to be
            // created and read back.
            write_archive(archive, kind,
                          {{.name = "dir/", .type = AE_IFDIR, .perm = c.stored},
                           {.name = "dir/file", .content = "x", .perm = c.stored},
                           {.name = "implied/below/file", .content = "y", .perm = c.stored}});

            auto unpacked = unpack(kind, archive, dest, any_size);

            ASSERT_EQ(unpacked, Result<void>{});
            // The default for new folders, never writable by group or others.
            const unsigned made = 0777u & ~(c.mask | 022);
            EXPECT_EQ(mode_of(dest / "dir/file"), c.file);
            // Stored 0600 under mask 022 shows the difference: the tar folder becomes 0700, the
            // ZIP folder the default 0755.
            EXPECT_EQ(mode_of(dest / "dir"), kind == Kind::zip ? made : c.folder);
            EXPECT_EQ(mode_of(dest / "implied"), made);
            EXPECT_EQ(mode_of(dest / "implied/below"), made);
            EXPECT_EQ(mode_of(dest / "implied/below/file"), c.file);
            EXPECT_EQ(read_file(dest / "dir/file"), "x");
        }
    }
}

// The ceiling applies to the sum. In the second row a member has 600,000 bytes, below the
// 1,048,576 allowed, but two make 1,200,000. Passing it is an error, not a silent cut.
TEST(Unpack, StopsOnceTheContentPassesTheCeiling) {
    struct Case {
        std::string what;
        std::vector<Member> members;
    } cases[] = {
        {"one member of zeros, as a bomb packs them", {{.name = "jdk/lib/modules", .content = std::string(3 << 20, '\0')}}},
        {"many members below the ceiling each", {{.name = "a", .content = incompressible(600'000)},
                                                 {.name = "b", .content = incompressible(600'000)}}},
    };
    for (const Case& c : cases) {
        for (Kind kind : {Kind::zip, Kind::tar_gz}) {
            SCOPED_TRACE(c.what + (kind == Kind::zip ? " (zip)" : " (tar)"));
            TempDir tmp;
            fs::path dest = tmp / "dest";
            fs::create_directories(dest);
            fs::path archive = tmp / "big";
            write_archive(archive, kind, c.members);

            auto unpacked = unpack(kind, archive, dest, 1 << 20);

            EXPECT_EQ(unpacked, Result<void>(fail("вміст архіву більший за 1 МіБ")));
            std::uint64_t written = 0;
            for (const auto& entry : fs::recursive_directory_iterator(dest))
                if (entry.is_regular_file()) written += entry.file_size();
            // What was written before the stop may stay on disk, but it must not exceed the
            // ceiling, so the limit has to be checked before a block is written, not after.
            EXPECT_LE(written, 1u << 20);
        }
    }
}

// Empty members and folders take the disk too (a block each, at the least), so an archive of very
// many of them is stopped like one of much content.
TEST(Unpack, EveryMemberAndFolderCountsAgainstTheCeiling) {
    // Calls `member` with "0", "1" and so on, so the names differ and no member replaces another.
    auto many = [](size_t count, auto member) {
        std::vector<Member> members;
        for (size_t i = 0; i < count; ++i) members.push_back(member(std::to_string(i)));
        return members;
    };
    // The counts bracket the charge for an entry. With 4,096 bytes apiece, for example, 2,000
    // entries cost 8,192,000 and pass the 1,048,576 allowed; 150 files with their 150 folders cost
    // 1,228,800 and pass it too; 150 files alone cost 614,400 and fit.
    struct Case {
        std::string what;
        std::vector<Member> members;
    } cases[] = {
        {"empty files", many(2000, [](const std::string& i) { return Member{.name = "f" + i}; })},
        {"folder members",
         many(2000, [](const std::string& i) { return Member{.name = "d" + i + "/", .type = AE_IFDIR, .perm = 0755}; })},
        // 150 empty files alone stay under the ceiling; with the folders their paths imply they do not.
        {"empty files each in a folder of its own",
         many(150, [](const std::string& i) { return Member{.name = "d" + i + "/f"}; })},
    };
    for (const Case& c : cases) {
        for (Kind kind : {Kind::zip, Kind::tar_gz}) {
            SCOPED_TRACE(c.what + (kind == Kind::zip ? " (zip)" : " (tar)"));
            TempDir tmp;
            fs::path dest = tmp / "dest";
            fs::create_directories(dest);
            fs::path archive = tmp / "many";
            write_archive(archive, kind, c.members);

            auto unpacked = unpack(kind, archive, dest, 1 << 20);

            EXPECT_EQ(unpacked, Result<void>(fail("вміст архіву більший за 1 МіБ")));
            // The last member is absent, so unpacking stopped on the way and didn't write
            // everything before it reported the error.
            EXPECT_FALSE(fs::exists(dest / c.members.back().name));
        }
    }
    // The same files flat fit.
    TempDir tmp;
    fs::create_directories(tmp / "dest");
    // The lower bound of the charge rule: without it, an unpacker that refused too early would
    // still pass the rows above.
    write_archive(tmp / "flat", Kind::zip, many(150, [](const std::string& i) { return Member{.name = "f" + i}; }));
    EXPECT_EQ(install::unpack_zip(tmp / "flat", tmp / "dest", 1 << 20), Result<void>{});
}

// A few bytes of archive may describe a file of any length, nearly all of it one hole: whatever
// reads, copies or backs the file up meets its whole length, so that is what it costs.
TEST(UnpackTarGz, ASparseMemberCostsItsWholeLength) {
    TempDir tmp;
    fs::path dest = tmp / "dest";
    fs::create_directories(dest);
    // The long long literal is needed, as shifting a 32-bit int by 40 is undefined.
    constexpr la_int64_t tebibyte = 1LL << 40;
    fs::path tgz = tmp / "huge.tar.gz";
    // Written with libarchive directly, because a Member has no field for a sparse map.
    archive* out = archive_write_new();
    archive_write_set_format_pax(out);
    archive_write_add_filter_gzip(out);
    ASSERT_EQ(archive_write_open_filename(out, tgz.c_str()), ARCHIVE_OK);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "jdk/lib/modules");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, tebibyte);
    // Declares one byte of data at offset 0; the rest of the tebibyte is a hole, for which nothing
    // is stored.
    archive_entry_sparse_add_entry(entry, 0, 1);
    ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK);
    archive_write_data(out, "x", 1);
    archive_entry_free(entry);
    archive_write_close(out);
    archive_write_free(out);
    // Guards the premise: if the writer had stored the hole as zeros, the archive would not be
    // this small and the test would show something else.
    ASSERT_LT(fs::file_size(tgz), 1024u);

    EXPECT_EQ(install::unpack_tar_gz(tgz, dest, any_size), Result<void>(fail("вміст архіву більший за 1 ГіБ")));
    std::error_code ec;
    // The file must not be stretched to the member's length before the ceiling is checked. On an
    // error file_size returns the largest uintmax_t, so a missing file fails here as well.
    EXPECT_LE(fs::file_size(dest / "jdk/lib/modules", ec), any_size);
}

TEST(UnpackTarGz, LeavesTheHolesOfASparseMemberUnwritten) {
    TempDir tmp;
    fs::path dest = tmp / "dest";
    fs::create_directories(dest);
    // Data lies at 0 and at 8 MiB, 4,096 bytes each time, which leaves one hole between the blocks
    // and one from 8 MiB + 4,096 up to the end at 16 MiB.
    constexpr size_t logical = 16 << 20, data = 4096, second = 8 << 20;
    // The two blocks differ, so one written at the other's offset would show in the comparison.
    const std::string first_block = incompressible(data);
    const std::string second_block(data, 'b');

    // A pax archive whose member stores two blocks of data and holes around them (one at its end).
    fs::path tgz = tmp / "sparse.tar.gz";
    archive* out = archive_write_new();
    archive_write_set_format_pax(out);
    archive_write_add_filter_gzip(out);
    ASSERT_EQ(archive_write_open_filename(out, tgz.c_str()), ARCHIVE_OK);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "jdk/lib/sparse");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, logical);
    archive_entry_sparse_add_entry(entry, 0, data);
    archive_entry_sparse_add_entry(entry, second, data);
    ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK);
    std::string logical_content(logical, '\0');
    logical_content.replace(0, data, first_block);
    logical_content.replace(second, data, second_block);
    // The full 16 MiB is offered in pieces of 1 MiB; the writer stores the ranges named in the
    // sparse map and passes over the rest.
    for (size_t at = 0; at < logical; at += 1 << 20) archive_write_data(out, logical_content.data() + at, 1 << 20);
    archive_entry_free(entry);
    archive_write_close(out);
    archive_write_free(out);

    // The holes take no disk.
    ASSERT_EQ(install::unpack_tar_gz(tgz, dest, 2 * logical), Result<void>{});

    const fs::path file = dest / "jdk/lib/sparse";
    // The last hole has no data after it, so the length must be set explicitly; otherwise the file
    // would end at 8 MiB + 4,096 bytes.
    EXPECT_EQ(fs::file_size(file), logical);
    EXPECT_EQ(read_file(file), logical_content);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. The two data blocks need 8,192 bytes, so 1 MiB leaves
    // room for the file system's own overhead and is still far below the 16 MiB that written zeros
    // would take.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20);
}
