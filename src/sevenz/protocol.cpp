/*
 * Packs the helper's records into little-endian byte frames and parses them back, and packs the
 * engine's answers. A record starts in frame() with its type and a zero length, gets its fields
 * appended, and seal() then fills in the length. On the reading side parse_head() must accept the
 * five header bytes first, which bounds how much payload is read; the parser for that type then
 * checks the payload itself. The engine's own messages carry no such header, so their reader has
 * to follow the fields in order. The functions share no state.
 */
#include "sevenz/protocol.hpp"

#include <array>

#include "base/cursor.hpp"

namespace vl::sevenz {
namespace {

// Lowest byte first: 0x0102 in 4 bytes is appended as 02 01 00 00. Bits above the given width are
// dropped silently, so a caller must bound its value first.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> frame(RecordType type, std::size_t payload_hint) {
    std::vector<std::uint8_t> out;
    out.reserve(kFrameHeader + payload_hint);
    out.push_back(static_cast<std::uint8_t>(type));
    put_le(out, 0, 4);  // length, set by seal()
    return out;
}

// Needs a vector begun by frame(): with fewer than kFrameHeader bytes the subtraction would wrap.
// A count frame is 9 bytes long, so n is 4 and bytes 1 to 4 become 04 00 00 00.
std::vector<std::uint8_t> seal(std::vector<std::uint8_t> out) {
    const std::uint64_t n = out.size() - kFrameHeader;
    for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return out;
}

// The longest payload each type may carry.
std::optional<std::uint32_t> max_payload(std::uint8_t type) {
    switch (static_cast<RecordType>(type)) {
        case RecordType::count: return 4;
        // 43 fixed bytes and two strings of up to 65536 give 131115.
        case RecordType::entry: return kEntryFixed + 2 * kMaxName;
        case RecordType::data: return kMaxData + 8;
        case RecordType::result: return 12;
        case RecordType::end: return 0;
        case RecordType::fatal: return 5;
        case RecordType::give: return 4;
    }
    // A byte that is no RecordType matches no case and ends here.
    return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> frame_count(std::uint32_t items) {
    auto out = frame(RecordType::count, 4);
    put_le(out, items, 4);
    return seal(std::move(out));
}

std::vector<std::uint8_t> frame_entry(const EntryRecord& e) {
    // One byte less than the name may have, because the method's length travels as a u16: 65536
    // would be written as 0. The name needs no length, as it runs to the payload's end.
    const std::string_view method = std::string_view(e.method).substr(0, kMaxName - 1);
    const std::string_view name = std::string_view(e.name).substr(0, kMaxName);
    auto out = frame(RecordType::entry, kEntryFixed + method.size() + name.size());
    put_le(out, e.index, 4);
    out.push_back(e.flags);
    put_le(out, e.size, 8);
    put_le(out, e.packed, 8);
    put_le(out, e.attrib, 4);
    put_le(out, static_cast<std::uint64_t>(e.mtime), 8);
    put_le(out, e.consumed, 8);
    put_le(out, method.size(), 2);
    out.insert(out.end(), method.begin(), method.end());
    out.insert(out.end(), name.begin(), name.end());
    return seal(std::move(out));
}

std::vector<std::uint8_t> frame_result(const ResultRecord& r) {
    auto out = frame(RecordType::result, 12);
    put_le(out, static_cast<std::uint32_t>(r.op), 4);
    put_le(out, r.consumed, 8);
    return seal(std::move(out));
}

std::vector<std::uint8_t> frame_end() { return seal(frame(RecordType::end, 0)); }

std::vector<std::uint8_t> frame_fatal(const FatalRecord& f) {
    auto out = frame(RecordType::fatal, 5);
    out.push_back(static_cast<std::uint8_t>(f.fault));
    put_le(out, static_cast<std::uint32_t>(f.hresult), 4);
    return seal(std::move(out));
}

// Builds only the header, so the n data bytes can be sent right behind it without being copied
// into a frame. The length covers the u64 as well: n = 1000 gives 1008, stored as F0 03 00 00.
std::array<std::uint8_t, kDataHeader> data_header(std::uint32_t n, std::uint64_t consumed) {
    std::array<std::uint8_t, kDataHeader> h{};
    h[0] = static_cast<std::uint8_t>(RecordType::data);
    const std::uint32_t len = n + 8;
    for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<std::uint8_t>(len >> (8 * i));
    for (int i = 0; i < 8; ++i) h[kFrameHeader + i] = static_cast<std::uint8_t>(consumed >> (8 * i));
    return h;
}

std::optional<DataRecord> parse_data(std::span<const std::uint8_t> payload) {
    Cursor c(payload);
    DataRecord d;
    d.consumed = c.u64();
    if (!c.ok()) return std::nullopt;
    // A span, not a copy: the payload's buffer must outlive the record. A payload of exactly 8
    // bytes gives an empty one.
    d.bytes = c.bytes(c.remaining());
    return d;
}

std::optional<FrameHead> parse_head(std::span<const std::uint8_t, kFrameHeader> head) {
    const auto max = max_payload(head[0]);
    if (!max) return std::nullopt;
    // Widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit a signed
    // int.
    const std::uint32_t length = std::uint32_t(head[1]) | std::uint32_t(head[2]) << 8 | std::uint32_t(head[3]) << 16 |
                                 std::uint32_t(head[4]) << 24;
    if (length > *max) return std::nullopt;
    return FrameHead{static_cast<RecordType>(head[0]), length};
}

std::optional<std::uint32_t> parse_count(std::span<const std::uint8_t> payload) {
    Cursor c(payload);
    const std::uint32_t n = c.u32();
    if (!c.ok() || c.remaining() != 0) return std::nullopt;
    return n;
}

std::optional<EntryRecord> parse_entry(std::span<const std::uint8_t> payload) {
    Cursor c(payload);
    EntryRecord e;
    e.index = c.u32();
    e.flags = c.u8();
    e.size = c.u64();
    e.packed = c.u64();
    e.attrib = c.u32();
    e.mtime = static_cast<std::int64_t>(c.u64());
    e.consumed = c.u64();
    const std::uint16_t method_len = c.u16();
    const auto method = c.bytes(method_len);
    // The length limit in parse_head() covers both strings together, so the name needs its own: an
    // empty method in a payload of 131115 bytes would leave 131072 for the name.
    if (!c.ok() || c.remaining() > kMaxName) return std::nullopt;
    const auto name = c.bytes(c.remaining());
    e.method.assign(method.begin(), method.end());
    e.name.assign(name.begin(), name.end());
    return e;
}

std::optional<ResultRecord> parse_result(std::span<const std::uint8_t> payload) {
    Cursor c(payload);
    ResultRecord r;
    r.op = static_cast<std::int32_t>(c.u32());
    r.consumed = c.u64();
    if (!c.ok() || c.remaining() != 0) return std::nullopt;
    return r;
}

std::optional<FatalRecord> parse_fatal(std::span<const std::uint8_t> payload) {
    Cursor c(payload);
    const std::uint8_t fault = c.u8();
    const std::int32_t hr = static_cast<std::int32_t>(c.u32());
    if (!c.ok() || c.remaining() != 0) return std::nullopt;
    // Checked before the cast, and relies on the fault values having no gaps: 0 and 7 are refused.
    if (fault < static_cast<std::uint8_t>(HelperFault::library) || fault > static_cast<std::uint8_t>(HelperFault::internal))
        return std::nullopt;
    return FatalRecord{static_cast<HelperFault>(fault), hr};
}

// An item's position here is the index a 'G' record later asks for, so the order must match the
// one the caller looks files up by.
std::vector<std::uint8_t> plan_frame(const Plan& plan) {
    std::vector<std::uint8_t> out;
    out.push_back(plan.level);
    out.push_back(plan.encrypt_names ? 1 : 0);
    put_le(out, plan.threads, 4);
    put_le(out, plan.items.size(), 4);
    for (const PlanItem& i : plan.items) {
        const std::string_view name = std::string_view(i.name).substr(0, kMaxName - 1);
        out.push_back(i.folder ? 1 : 0);
        put_le(out, i.size, 8);
        put_le(out, i.attrib, 4);
        put_le(out, static_cast<std::uint64_t>(i.mtime), 8);
        put_le(out, i.from, 4);
        put_le(out, name.size(), 2);
        out.insert(out.end(), name.begin(), name.end());
    }
    return out;
}

// The first byte tells a missing password from an empty one, as both have length 0.
std::vector<std::uint8_t> password_frame(const std::optional<std::string>& password) {
    std::vector<std::uint8_t> out;
    out.push_back(password ? 1 : 0);
    const std::string_view p = password ? std::string_view(*password) : std::string_view();
    put_le(out, p.size(), 4);
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<std::uint8_t> names_answer(const std::vector<std::string_view>& names) {
    std::vector<std::uint8_t> out;
    out.push_back('L');
    put_le(out, names.size(), 4);
    for (const std::string_view n : names) {
        put_le(out, n.size(), 4);
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

}  // namespace vl::sevenz
