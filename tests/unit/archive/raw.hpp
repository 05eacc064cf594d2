// Hand-made .vl bytes for tests, written field by field without the engine's
// codec, so a fault shared by writer and reader cannot hide itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <libdeflate.h>

namespace vltest {

struct RawEntry {
    std::string name;  // raw bytes, need not be UTF-8
    std::uint8_t method = 0;
    std::uint64_t original_size = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t offset = 0;
    std::uint32_t crc = 0;
};

inline void put_le(std::string& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The 36-byte header of a plain archive (flags as given, informational bytes zero).
inline std::string raw_header(std::uint16_t flags = 0, std::uint16_t version = 1) {
    std::string h = "VLAR";
    put_le(h, version, 2);
    put_le(h, flags, 2);
    h.append(28, '\0');
    return h;
}

// count (u32) + entry records + data region.
inline std::string raw_payload(const std::vector<RawEntry>& entries, std::string_view data,
                               std::optional<std::uint32_t> count = std::nullopt) {
    std::string p;
    put_le(p, count ? *count : entries.size(), 4);
    for (const auto& e : entries) {
        put_le(p, e.name.size(), 2);  // name length
        p += e.name;                  // name
        put_le(p, e.method, 1);
        put_le(p, e.original_size, 8);
        put_le(p, e.compressed_size, 8);
        put_le(p, e.offset, 8);
        put_le(p, e.crc, 4);
    }
    p += data;
    return p;
}

inline std::string raw_archive(const std::vector<RawEntry>& entries, std::string_view data,
                               std::optional<std::uint32_t> count = std::nullopt) {
    return raw_header() + raw_payload(entries, data, count);
}

inline std::uint32_t crc(std::string_view s) { return libdeflate_crc32(0, s.data(), s.size()); }

// One raw DEFLATE stream of `s` at `level`, made by the library directly.
inline std::string deflate(std::string_view s, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::string out(libdeflate_deflate_compress_bound(c, s.size()), '\0');
    out.resize(libdeflate_deflate_compress(c, s.data(), s.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
}

// An entry record for content placed at `offset` with the given method's stored bytes.
inline RawEntry entry_for(std::string name, std::uint8_t method, std::string_view content, std::string_view stored,
                          std::uint64_t offset) {
    return RawEntry{std::move(name), method, content.size(), stored.size(), offset, crc(content)};
}

inline std::span<std::uint8_t> mutable_bytes(std::string& s) {
    return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

}  // namespace vltest
