#include "vl/format.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/seal.hpp"
#include "base/text.hpp"
#include "base/messages.hpp"

namespace vl {
namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'L', 'A', 'R'};
constexpr std::uint16_t kVersion = 1;
constexpr std::uint8_t kFlagSealed = 1;
constexpr std::size_t kCountLen = kArchiveCountLen;
constexpr std::size_t kNameLenLen = 2;
constexpr std::size_t kEntryTailLen = kEntryFixedLen - kNameLenLen;  // method .. crc32

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
std::uint64_t get64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::size_t payload_offset(bool sealed) { return kArchiveHeaderLen + (sealed ? kRecordHeaderLen : 0); }

std::uint64_t index_size(std::uint64_t count, std::uint64_t total_name_bytes) {
    return kCountLen + count * kEntryFixedLen + total_name_bytes;
}

Result<void> check_format_limits(std::span<const IndexEntry> entries) {
    if (entries.size() > kMaxEntryCount) return fail(std::string(msg::kTooManyEntries));
    for (const auto& e : entries)
        if (e.name.size() > kMaxEntryNameLen) return fail(std::string(msg::kNameTooLong));
    return {};
}

void write_index(std::span<const IndexEntry> entries, std::span<std::uint8_t> out) {
    std::uint8_t* p = out.data();
    put32(p, static_cast<std::uint32_t>(entries.size()));
    p += kCountLen;
    for (const auto& e : entries) {
        put16(p, static_cast<std::uint16_t>(e.name.size()));  // name length
        p += kNameLenLen;
        std::memcpy(p, e.name.data(), e.name.size());  // name
        p += e.name.size();
        *p++ = e.method;
        put64(p, e.original_size);
        put64(p + 8, e.compressed_size);
        put64(p + 16, e.offset);
        put32(p + 24, e.crc32);
        p += kEntryTailLen - 1;
    }
}

Result<void> finish_archive(Bytes& file, std::optional<std::string_view> password) {
    const bool sealed = password.has_value();
    if (sealed) {
        if (auto r = seal_in_place(file, kArchiveHeaderLen, *password); !r) return r;
    }
    std::uint8_t* h = file.data();
    std::memcpy(h, kMagic, sizeof kMagic);
    put16(h + 4, kVersion);
    put16(h + 6, sealed ? kFlagSealed : 0);
    // Informational copy of the record's salt and nonce; readers use the record's own.
    if (sealed)
        std::memcpy(h + 8, h + kArchiveHeaderLen + 4, kSaltLen + kNonceLen);
    else
        std::memset(h + 8, 0, kSaltLen + kNonceLen);
    return {};
}

Result<Bytes> build_archive(std::span<const IndexEntry> entries, std::span<const std::uint8_t> data,
                            std::optional<std::string_view> password) {
    if (auto r = check_format_limits(entries); !r) return fail(std::move(r).error());
    std::uint64_t names = 0;
    for (const auto& e : entries) names += e.name.size();
    const std::uint64_t index = index_size(entries.size(), names);
    const bool sealed = password.has_value();
    const std::size_t head = payload_offset(sealed);
    Bytes file;
    try {
        file.reserve(head + index + data.size() + (sealed ? kTagLen : 0));  // the final size: no regrowth
        file.resize(head + index + data.size());
    } catch (const std::bad_alloc&) {
        return fail(std::string(msg::kOutOfMemory));
    }
    write_index(entries, std::span(file).subspan(head, index));
    if (!data.empty()) std::memcpy(file.data() + head + index, data.data(), data.size());
    if (auto r = finish_archive(file, password); !r) return fail(std::move(r).error());
    return file;
}

ArchiveKind archive_kind(std::span<const std::uint8_t> head) {
    if (head.size() < kArchiveHeaderLen || !std::equal(kMagic, kMagic + 4, head.begin())) return ArchiveKind::kNone;
    return (head[6] & kFlagSealed) ? ArchiveKind::kSealed : ArchiveKind::kPlain;
}

Result<ParsedArchive> parse_archive(std::span<std::uint8_t> file, std::optional<std::string_view> password) {
    const ArchiveKind kind = archive_kind(file);
    if (kind == ArchiveKind::kNone) return fail(std::string(msg::kNotArchive));

    std::span<const std::uint8_t> payload;
    if (kind == ArchiveKind::kSealed) {
        if (!password) return fail(std::string(msg::kNeedPassword));
        auto opened = open_in_place(file.subspan(kArchiveHeaderLen), *password);
        if (!opened) return fail(std::move(opened).error());
        payload = *opened;
    } else {
        payload = file.subspan(kArchiveHeaderLen);
    }
    if (payload.size() < kCountLen) return fail(std::string(msg::kPayloadDamaged));

    IndexReader index(payload, payload.size());
    index.read(payload);
    if (!index.done()) return fail(std::string(msg::kIndexDamaged));
    ParsedArchive out;
    out.data = payload.subspan(index.end());
    out.entries = index.take();
    return out;
}

IndexReader::IndexReader(std::span<const std::uint8_t> head, std::uint64_t payload_size)
    : count_(get32(head.data())) {
    // The count is only a claim: reserve no more records than the rest could hold.
    entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count_, (payload_size - pos_) / kEntryFixedLen)));
}

void IndexReader::read(std::span<const std::uint8_t> prefix) {
    const std::uint8_t* const p = prefix.data();
    const std::size_t size = prefix.size();
    while (entries_.size() < count_) {
        if (size - pos_ < kNameLenLen) break;
        const std::size_t len = get16(p + pos_);  // name length
        if (size - pos_ - kNameLenLen < len + kEntryTailLen) break;
        const std::uint8_t* q = p + pos_ + kNameLenLen;
        IndexEntry e;
        e.name = utf8_lossy(std::string_view(reinterpret_cast<const char*>(q), len));
        q += len;
        e.method = q[0];
        e.original_size = get64(q + 1);
        e.compressed_size = get64(q + 9);
        e.offset = get64(q + 17);
        e.crc32 = get32(q + 25);
        entries_.push_back(std::move(e));
        pos_ += kEntryFixedLen + len;
    }
}

std::optional<std::string> safe_entry_name(std::string_view name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '\\', '/');
    const std::size_t first = s.find_first_not_of('/');
    if (first == std::string::npos) return std::nullopt;
    const std::size_t last = s.find_last_not_of('/');
    s = s.substr(first, last - first + 1);

    for (std::size_t start = 0;;) {
        const std::size_t slash = s.find('/', start);
        const std::size_t end = slash == std::string::npos ? s.size() : slash;
        if (std::string_view(s).substr(start, end - start) == "..") return std::nullopt;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    const auto c = static_cast<unsigned char>(s[0]);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (s.size() >= 2 && s[1] == ':' && letter) return std::nullopt;
    return s;
}

}  // namespace vl
