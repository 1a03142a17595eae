// Reads servers.dat back the way the game does: NBT with texts in Java's modified UTF-8, which has
// no four-byte sequences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// Throws on anything malformed.
class NbtReader {
public:
    struct Server {
        std::string name, ip;
        std::optional<int> accept_textures;
    };

    explicit NbtReader(std::string_view data) : data_(data) {}

    std::vector<Server> servers() {
        expect(u8() == 0x0A, "root is not a compound");
        expect(text().empty(), "root has a name");
        std::vector<Server> out;
        for (;;) {
            const int type = u8();
            if (type == 0) break;
            const std::string name = text();
            expect(type == 0x09 && name == "servers", "unexpected root member " + name);
            expect(u8() == 0x0A, "list of something else than compounds");
            const std::int32_t count = i32();
            for (std::int32_t i = 0; i < count; ++i) out.push_back(server());
        }
        expect(at_ == data_.size(), "bytes after the root compound");
        return out;
    }

private:
    Server server() {
        Server s;
        for (;;) {
            const int type = u8();
            if (type == 0) return s;
            const std::string name = text();
            if (type == 0x08 && name == "name") s.name = text();
            else if (type == 0x08 && name == "ip") s.ip = text();
            else if (type == 0x01 && name == "acceptTextures") s.accept_textures = u8();
            else throw std::runtime_error("unexpected entry member " + name);
        }
    }

    void expect(bool ok, const std::string& what) {
        if (!ok) throw std::runtime_error(what);
    }
    int u8() {
        expect(at_ < data_.size(), "truncated");
        return static_cast<unsigned char>(data_[at_++]);
    }
    std::int32_t i32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint32_t>(u8());
        return static_cast<std::int32_t>(v);
    }
    // DataInput.readUTF, turned into ordinary UTF-8.
    std::string text() {
        const int length = u8() << 8 | u8();
        const std::size_t end = at_ + static_cast<std::size_t>(length);
        expect(end <= data_.size(), "text runs past the end");
        std::vector<std::uint32_t> units;
        while (at_ < end) {
            const int b = u8();
            if (b < 0x80) {
                units.push_back(static_cast<std::uint32_t>(b));
            } else if ((b & 0xE0) == 0xC0) {
                units.push_back(static_cast<std::uint32_t>((b & 0x1F) << 6 | (u8() & 0x3F)));
            } else if ((b & 0xF0) == 0xE0) {
                const int b2 = u8(), b3 = u8();
                units.push_back(static_cast<std::uint32_t>((b & 0x0F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)));
            } else {
                throw std::runtime_error("malformed modified UTF-8");
            }
        }
        expect(at_ == end, "character runs past the text");
        std::string out;
        for (std::size_t i = 0; i < units.size(); ++i) {
            std::uint32_t c = units[i];
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size()) c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
            put_utf8(out, c);
        }
        return out;
    }
    static void put_utf8(std::string& out, std::uint32_t c) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | c >> 12));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | c >> 18));
            out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }

    std::string_view data_;
    std::size_t at_ = 0;
};

}  // namespace testing_support
