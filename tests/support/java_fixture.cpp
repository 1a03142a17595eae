#include "java_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testing_support {

namespace {

std::string bytes_text(GBytes* bytes) {
    if (bytes == nullptr) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data, size);
    g_bytes_unref(bytes);
    return text;
}

std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& arg : argv) (text += text.empty() ? "" : " ") += arg;
    return text;
}

void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Shared between the test processes of one build tree, which may make the same thing at once:
// each builds under a name of its own and renames it into place.
fs::path cache_dir() {
    fs::path dir = fs::read_symlink("/proc/self/exe").parent_path() / "fixture-cache";
    fs::create_directories(dir);
    return dir;
}

fs::path private_name(const fs::path& final_path) {
    static std::atomic<int> counter{0};
    return final_path.parent_path() /
           (".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + final_path.filename().string());
}

std::string jdk_version() {
    static const std::string version = [] {
        std::string text = run_program({"jlink", "--version"});
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }();
    return version;
}

struct ArchiveWriter {
    archive* a = archive_write_new();
    ~ArchiveWriter() { archive_write_free(a); }
    void check(int status) const {
        if (status < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
    }
};

}  // namespace

std::string run_program(const std::vector<std::string>& argv, const fs::path& cwd) {
    std::vector<const char*> args;
    for (const std::string& arg : argv) args.push_back(arg.c_str());
    args.push_back(nullptr);
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    if (!cwd.empty()) g_subprocess_launcher_set_cwd(launcher, cwd.c_str());
    GError* error = nullptr;
    GSubprocess* child = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
    g_object_unref(launcher);
    if (child == nullptr) {
        std::string text = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot start " + joined(argv) + ": " + text);
    }
    GBytes* out = nullptr;
    GBytes* err = nullptr;
    bool done = g_subprocess_communicate(child, nullptr, nullptr, &out, &err, &error);
    std::string out_text = bytes_text(out);
    std::string err_text = bytes_text(err);
    bool ok = done && g_subprocess_get_successful(child);
    g_clear_error(&error);
    g_object_unref(child);
    if (!ok) throw std::runtime_error(joined(argv) + " failed:\n" + out_text + err_text);
    return out_text;
}

fs::path build_jar(const fs::path& jar_path, const JarSpec& spec, const std::vector<fs::path>& classpath) {
    fs::path work = private_name(jar_path.parent_path() / "jar-build");
    fs::path sources = work / "src";
    fs::path classes = work / "classes";
    std::vector<std::string> javac = {"javac", "-nowarn", "-d", classes.string()};
    if (!classpath.empty()) {
        std::string path;
        for (const fs::path& entry : classpath) (path += path.empty() ? "" : ":") += entry.string();
        javac.insert(javac.end(), {"-cp", path});
    }
    for (const JavaClass& c : spec.classes) {
        std::string rel = c.name;
        std::replace(rel.begin(), rel.end(), '.', '/');
        fs::path file = sources / (rel + ".java");
        write_text(file, c.source);
        javac.push_back(file.string());
    }
    fs::create_directories(classes);
    if (!spec.classes.empty()) run_program(javac);
    for (const auto& [name, bytes] : spec.resources) write_text(classes / name, bytes);

    std::string manifest;
    if (spec.main_class) manifest += "Main-Class: " + *spec.main_class + "\n";
    for (const auto& [key, value] : spec.manifest) manifest += key + ": " + value + "\n";
    write_text(work / "manifest.txt", manifest);
    fs::create_directories(jar_path.parent_path());
    fs::remove(jar_path);
    run_program({"jar", "--create", "--file", fs::absolute(jar_path).string(), "--manifest",
                 (work / "manifest.txt").string(), "-C", classes.string(), "."});
    fs::remove_all(work);
    return jar_path;
}

unsigned jdk_major() { return static_cast<unsigned>(std::stoul(jdk_version())); }

const fs::path& small_runtime() {
    static const fs::path runtime = [] {
        fs::path final_path = cache_dir() / ("java-base-" + jdk_version());
        if (fs::is_regular_file(final_path / "bin" / "java")) return final_path;
        fs::path mine = private_name(final_path);
        run_program({"jlink", "--add-modules", "java.base", "--strip-debug", "--no-header-files", "--no-man-pages",
                     "--compress=2", "--output", mine.string()});
        std::error_code ec;
        fs::rename(mine, final_path, ec);
        if (ec) fs::remove_all(mine);  // another process put its own in place first
        return final_path;
    }();
    return runtime;
}

void pack_folder(const fs::path& folder, const fs::path& archive_path, Packing packing, std::string_view top) {
    std::vector<fs::path> members;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) members.push_back(entry.path());
    std::sort(members.begin(), members.end());

    ArchiveWriter out;
    if (packing == Packing::zip) {
        out.check(archive_write_set_format_zip(out.a));
    } else {
        out.check(archive_write_set_format_pax_restricted(out.a));
        out.check(archive_write_add_filter_gzip(out.a));
    }
    out.check(archive_write_open_filename(out.a, archive_path.c_str()));
    std::vector<char> block(1 << 16);
    for (const fs::path& path : members) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
        std::string name = fs::relative(path, folder).string();
        if (!top.empty()) name = std::string(top) + "/" + name;
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_copy_stat(entry, &st);
        archive_entry_set_uid(entry, 0);
        archive_entry_set_gid(entry, 0);
        std::string link;
        if (S_ISLNK(st.st_mode)) {
            link = fs::read_symlink(path).string();
            archive_entry_set_symlink(entry, link.c_str());
        }
        if (!S_ISREG(st.st_mode)) archive_entry_set_size(entry, 0);
        out.check(archive_write_header(out.a, entry));
        archive_entry_free(entry);
        if (!S_ISREG(st.st_mode)) continue;
        std::ifstream in(path, std::ios::binary);
        while (in) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            if (in.gcount() > 0 && archive_write_data(out.a, block.data(), static_cast<size_t>(in.gcount())) < 0)
                throw std::runtime_error(archive_error_string(out.a));
        }
    }
    out.check(archive_write_close(out.a));
}

const fs::path& small_runtime_archive(Packing packing) {
    static std::mutex lock;
    static std::map<Packing, fs::path> made;
    std::lock_guard guard(lock);
    auto it = made.find(packing);
    if (it != made.end()) return it->second;
    fs::path final_path = small_runtime().string() + (packing == Packing::zip ? ".zip" : ".tar.gz");
    if (!fs::is_regular_file(final_path)) {
        fs::path mine = private_name(final_path);
        pack_folder(small_runtime(), mine, packing, "jdk-small");
        // The first archive in place stays: test processes running at once each pack their own,
        // with other bytes (gzip stamps its time), and one that replaced another's would change
        // the archive under a test that has already taken its digest.
        if (::link(mine.c_str(), final_path.c_str()) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot put " + final_path.string() + " in place: " + std::strerror(errno));
        fs::remove(mine);
    }
    return made.emplace(packing, final_path).first->second;
}

}  // namespace testing_support
