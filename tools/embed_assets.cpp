// Build step: turns a page folder into a C++ source holding every file Brotli-compressed, with
// its content type and, for each HTML file, the script hash sources of its content security
// policy, taken from the very bytes that are embedded.
//
//   embed_assets <folder> <output.cpp> <function name> [file...]
//
// The function is defined in namespace app. Given files, only those (paths relative to the
// folder) are taken. A missing or empty folder gives an empty table; the shell then refuses to
// start.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
    std::string key;
    std::string type;
    std::string bytes;
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    if (!in && !in.eof()) throw std::runtime_error("cannot read " + path.string());
    return out.str();
}

std::string content_type(const fs::path& path) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
        {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},               {".png", "image/png"},
        {".svg", "image/svg+xml"},             {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
    };
    std::string ext = path.extension().string();
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

std::string hash_source(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    std::string b64(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(size));
    b64.resize(static_cast<std::size_t>(n));
    return "'sha256-" + b64 + "'";
}

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The text of every <script> element without a src attribute, exactly as a browser hashes it.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> scripts;
    const std::string low = lower(html);
    std::size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        std::size_t tag_end = low.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::size_t close = low.find("</script", tag_end);
        if (close == std::string::npos) break;
        std::string tag = low.substr(pos, tag_end - pos);
        if (tag.find(" src=") == std::string::npos && tag.find("\tsrc=") == std::string::npos &&
            tag.find("\nsrc=") == std::string::npos)
            scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close;
    }
    return scripts;
}

std::vector<unsigned char> brotli(const std::string& bytes, bool text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    std::vector<unsigned char> out(size == 0 ? bytes.size() + 1024 : size);
    size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                               bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data()))
        throw std::runtime_error("Brotli compression failed");
    out.resize(size);
    return out;
}

std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::vector<File> collect(const fs::path& root, const std::vector<std::string>& only) {
    std::vector<File> files;
    if (!fs::is_directory(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        fs::path rel = fs::relative(entry.path(), root);
        bool hidden = std::ranges::any_of(rel, [](const fs::path& part) { return part.string().starts_with('.'); });
        if (hidden) continue;
        if (!only.empty() && std::ranges::find(only, rel.generic_string()) == only.end()) continue;
        files.push_back({"/" + rel.generic_string(), content_type(rel), read_all(entry.path())});
    }
    std::ranges::sort(files, {}, &File::key);
    return files;
}

std::string generate(const std::vector<File>& files, const std::string& function) {
    std::string script_files;
    for (const File& f : files)
        if (f.type.starts_with("text/javascript")) script_files += " " + hash_source(f.bytes);

    std::ostringstream out;
    out << "// Generated by tools/embed_assets.cpp; do not edit.\n#include \"app/assets.h\"\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::vector<unsigned char> packed = brotli(files[i].bytes, files[i].type.starts_with("text/"));
        out << "const unsigned char asset_" << i << "[] = {";
        for (std::size_t b = 0; b < packed.size(); ++b) out << (b % 24 == 0 ? "\n" : "") << int(packed[b]) << ',';
        out << "\n};\n";
    }
    if (!files.empty()) {
        out << "\nconst app::Asset table[] = {\n";
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::string sources;
            if (files[i].type.starts_with("text/html")) {
                sources = script_files;
                for (const std::string& s : inline_scripts(files[i].bytes)) sources += " " + hash_source(s);
                if (!sources.empty()) sources.erase(0, 1);
            }
            out << "    {" << literal(files[i].key) << ", " << literal(files[i].type) << ", asset_" << i << ", "
                << files[i].bytes.size() << "u, " << literal(sources) << "},\n";
        }
        out << "};\n";
    }
    out << "\n}  // namespace\n\nnamespace app {\n\nAssetTable " << function << "();\nAssetTable " << function
        << "() { return " << (files.empty() ? "{}" : "table") << "; }\n\n}  // namespace app\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: embed_assets <folder> <output.cpp> <function> [file...]\n";
        return 2;
    }
    try {
        std::string text = generate(collect(argv[1], std::vector<std::string>(argv + 4, argv + argc)), argv[3]);
        fs::path target = argv[2];
        fs::path temp = target;
        temp += ".tmp";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out.flush()) throw std::runtime_error("cannot write " + temp.string());
        }
        fs::rename(temp, target);
    } catch (const std::exception& e) {
        std::cerr << "embed_assets: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
