// zip_create: collect the file list, pack the entries on several threads,
// write them in list order behind their local headers, then the central
// directory, all into a file without a name that is named at the end.
//
// The container is written here rather than through libzip or libarchive:
// both compress each entry themselves, one after another through zlib, and
// take no data compressed elsewhere, while this packer compresses on every
// processor with libdeflate and must give the same bytes whatever the
// thread count.
#include "zip/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

#include "base/io/read.hpp"
#include "base/io/write.hpp"
#include "base/messages.hpp"
#include "crypto/winzip_aes.hpp"
#include "pack/collect.hpp"
#include "pack/deflate.hpp"
#include "pack/stream.hpp"
#include "pack/window.hpp"

namespace vl {
namespace {

// The .vl packer's limits, so that both formats refuse the same lists.
constexpr std::uint64_t kMaxEntries = 0xFFFFFFFFu;
constexpr std::size_t kMaxNameLen = 65535;  // the name length field

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFF;
constexpr std::uint16_t kMethodStored = 0, kMethodDeflate = 8, kMethodAes = 99;
constexpr std::uint16_t kFlagEncrypted = 0x0001, kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 63;  // Unix, format version 6.3
constexpr std::size_t kLocalFixed = 30, kCentralFixed = 46;
constexpr std::size_t kFlushAt = std::size_t{4} << 20;  // output gathered before one write

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put(Bytes& b, std::span<const std::uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
void put(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

std::uint32_t clamp32(std::uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v); }

// The DOS date (high half) and time (low half) of `t` in local time, kept
// within what the field can hold (1980 to 2107).
std::uint32_t dos_date_time(std::int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (::localtime_r(&tt, &tm) == nullptr || tm.tm_year < 80) return (1u << 5 | 1u) << 16;  // 1980-01-01 00:00
    if (tm.tm_year > 207) return (127u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u);
    const std::uint32_t date = static_cast<std::uint32_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    const std::uint32_t time = static_cast<std::uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    return date << 16 | time;
}

// The extended timestamp holds seconds in 32 bits, read as signed.
std::uint32_t unix_time32(std::int64_t t) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(std::clamp<std::int64_t>(t, INT32_MIN, INT32_MAX)));
}

// One entry as the central directory will describe it.
struct Entry {
    std::string name;
    std::uint16_t method = kMethodStored;  // the real one (under AES: inside the AES extra)
    bool aes = false;
    bool folder = false;
    bool zip64_local = false;  // the local header carries the ZIP64 sizes
    std::uint32_t dos = 0;
    std::int64_t mtime = 0;
    std::uint32_t mode = 0;
    std::uint32_t crc = 0;  // 0 under AE-2
    std::uint64_t size = 0, packed = 0, offset = 0;
};

std::uint16_t version_needed(const Entry& e, bool zip64) {
    if (e.aes) return 51;
    if (zip64) return 45;
    return e.folder || e.method == kMethodDeflate ? 20 : 10;
}

std::uint16_t flags_of(const Entry& e) { return kFlagUtf8 | (e.aes ? kFlagEncrypted : 0); }

void put_common_extras(Bytes& b, const Entry& e) {
    put16(b, 0x5455);  // extended timestamp: the modification time only
    put16(b, 5);
    b.push_back(1);
    put32(b, unix_time32(e.mtime));
    if (e.aes) {
        put16(b, 0x9901);
        put16(b, 7);
        put16(b, 2);  // AE-2
        put(b, std::string_view("AE"));
        b.push_back(3);  // AES-256
        put16(b, e.method);
    }
}

Bytes local_header(const Entry& e) {
    Bytes b;
    b.reserve(kLocalFixed + e.name.size() + 40);
    put32(b, 0x04034b50);
    put16(b, version_needed(e, e.zip64_local));
    put16(b, flags_of(e));
    put16(b, e.aes ? kMethodAes : e.method);
    put32(b, e.dos);
    put32(b, e.crc);
    put32(b, e.zip64_local ? kMax32 : static_cast<std::uint32_t>(e.packed));
    put32(b, e.zip64_local ? kMax32 : static_cast<std::uint32_t>(e.size));
    put16(b, static_cast<std::uint16_t>(e.name.size()));
    const std::size_t extra_at = b.size();
    put16(b, 0);
    put(b, e.name);
    const std::size_t extras = b.size();
    if (e.zip64_local) {
        put16(b, 0x0001);
        put16(b, 16);
        put64(b, e.size);
        put64(b, e.packed);
    }
    put_common_extras(b, e);
    const auto extra_len = static_cast<std::uint16_t>(b.size() - extras);
    b[extra_at] = static_cast<std::uint8_t>(extra_len);
    b[extra_at + 1] = static_cast<std::uint8_t>(extra_len >> 8);
    return b;
}

void central_header(Bytes& b, const Entry& e) {
    // Sizes go to the ZIP64 extra when they do not fit, and always when the
    // local header has them there, so that both headers agree.
    const bool big_sizes = e.zip64_local || e.size >= kMax32 || e.packed >= kMax32;
    const bool big_offset = e.offset >= kMax32;
    put32(b, 0x02014b50);
    put16(b, kMadeByUnix);
    put16(b, version_needed(e, big_sizes || big_offset));
    put16(b, flags_of(e));
    put16(b, e.aes ? kMethodAes : e.method);
    put32(b, e.dos);
    put32(b, e.crc);
    put32(b, big_sizes ? kMax32 : static_cast<std::uint32_t>(e.packed));
    put32(b, big_sizes ? kMax32 : static_cast<std::uint32_t>(e.size));
    put16(b, static_cast<std::uint16_t>(e.name.size()));
    const std::size_t extra_at = b.size();
    put16(b, 0);
    put16(b, 0);  // comment
    put16(b, 0);  // disk
    put16(b, 0);  // internal attributes
    // The Unix mode above, the MS-DOS folder bit below.
    put32(b, e.mode << 16 | (e.folder ? 0x10 : 0));
    put32(b, clamp32(e.offset));
    put(b, e.name);
    const std::size_t extras = b.size();
    if (big_sizes || big_offset) {
        put16(b, 0x0001);
        put16(b, static_cast<std::uint16_t>((big_sizes ? 16 : 0) + (big_offset ? 8 : 0)));
        if (big_sizes) {
            put64(b, e.size);
            put64(b, e.packed);
        }
        if (big_offset) put64(b, e.offset);
    }
    put_common_extras(b, e);
    const auto extra_len = static_cast<std::uint16_t>(b.size() - extras);
    b[extra_at] = static_cast<std::uint8_t>(extra_len);
    b[extra_at + 1] = static_cast<std::uint8_t>(extra_len >> 8);
}

// The end records: ZIP64 ones first when the count, the directory's size or
// its offset does not fit the classic record.
void end_records(Bytes& b, std::uint64_t count, std::uint64_t cd_offset, std::uint64_t cd_size) {
    const bool zip64 = count >= kMax16 || cd_offset >= kMax32 || cd_size >= kMax32;
    if (zip64) {
        const std::uint64_t end64_at = cd_offset + cd_size;
        put32(b, 0x06064b50);
        put64(b, 44);
        put16(b, kMadeByUnix);
        put16(b, 45);
        put32(b, 0);
        put32(b, 0);
        put64(b, count);
        put64(b, count);
        put64(b, cd_size);
        put64(b, cd_offset);
        put32(b, 0x07064b50);
        put32(b, 0);
        put64(b, end64_at);
        put32(b, 1);
    }
    put32(b, 0x06054b50);
    put16(b, 0);
    put16(b, 0);
    const std::uint16_t n16 = count >= kMax16 ? kMax16 : static_cast<std::uint16_t>(count);
    put16(b, n16);
    put16(b, n16);
    put32(b, clamp32(cd_size));
    put32(b, clamp32(cd_offset));
    put16(b, 0);
}

// The archive on its way to disk: appended in order through a gathering
// buffer, local headers of streamed entries filled in afterwards. A failed
// write is remembered and reported by finish(): the failure of a later file
// to be packed comes first, as it does for the .vl packer.
class ZipOut {
public:
    explicit ZipOut(const std::string& out_path) : out_path_(out_path), file_(UnnamedFile::create(out_path)) {}

    // Without unnamed files, a temporary file beside out_path.
    Result<void> open() {
        if (file_) return {};
        auto t = begin_replace(out_path_);
        if (!t) return fail(std::move(t).error());
        temp_.emplace(std::move(*t));
        return {};
    }

    std::uint64_t size() const { return flushed_ + buf_.size(); }

    void append(std::span<const std::uint8_t> bytes) {
        buf_.insert(buf_.end(), bytes.begin(), bytes.end());
        if (buf_.size() >= kFlushAt) flush();
    }

    // Overwrites bytes already appended.
    void patch(std::uint64_t at, std::span<const std::uint8_t> bytes) {
        flush();
        write(at, bytes);
    }

    Result<void> finish() {
        flush();
        if (error_) return fail(std::move(*error_));
        return file_ ? file_->publish() : temp_->commit();
    }

private:
    void flush() {
        if (buf_.empty()) return;
        write(flushed_, buf_);
        flushed_ += buf_.size();
        buf_.clear();
    }

    void write(std::uint64_t at, std::span<const std::uint8_t> bytes) {
        if (error_) return;
        auto r = file_ ? file_->write_at(at, bytes) : temp_->write_at(at, bytes);
        if (!r) error_ = std::move(r).error();
    }

    const std::string& out_path_;
    std::optional<UnnamedFile> file_;
    std::optional<TempFile> temp_;
    Bytes buf_;
    std::uint64_t flushed_ = 0;
    std::optional<Failure> error_;
};

// How one item is packed.
struct Plan {
    std::uint16_t method = kMethodStored;
    int level = 1;
    bool streamed = false;
};

// One file packed whole by a worker: its data exactly as it follows the
// local header (salt, verifier, ciphertext and code under AES).
struct Slot {
    Bytes data;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

Result<void> pack_one(const FileItem& item, const Plan& plan, const std::optional<std::string>& password,
                      Compressor& compressor, Slot& slot, const OpContext& ctx) {
    try {
        if (ctx.cancelled()) return cancelled_failure();
        auto bytes = read_file_limited(item.path);
        if (!bytes) return fail(std::move(bytes).error());
        if (ctx.cancelled()) return cancelled_failure();
        slot.size = bytes->size();
        slot.crc = crc32_of(*bytes);
        Bytes packed;
        if (plan.method == kMethodStored) {
            packed = std::move(*bytes);
        } else {
            auto z = compressor.compress(*bytes, plan.level);
            if (!z) return fail(prefixed(msg::kCompressFailed, std::move(z).error()));
            Bytes().swap(*bytes);
            packed = std::move(*z);
        }
        if (ctx.cancelled()) return cancelled_failure();
        if (!password) {
            slot.data = std::move(packed);
            return {};
        }
        auto aes = WzAesEncryptor::create(*password);
        if (!aes) return fail(std::move(aes).error());
        if (auto r = aes->encrypt(packed); !r) return r;
        auto tag = aes->finish();
        if (!tag) return fail(std::move(tag).error());
        slot.data.reserve(kWzOverhead + packed.size());
        put(slot.data, aes->header());
        put(slot.data, packed);
        put(slot.data, *tag);
        return {};
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    }
}

// Reads, checksums, compresses, encrypts and appends one streamed file
// (stream_file); its local header was appended before and is filled in by
// the caller.
Result<void> stream_one(const FileItem& item, const Plan& plan, const std::optional<std::string>& password,
                        ZipOut& out, Entry& e, ProgressMeter& meter, std::uint64_t base, const OpContext& ctx) {
    if (item.path.find('\0') != std::string::npos) return os_failure(msg::kCannotOpen, EINVAL);
    Fd f(open_for_reading(item.path));
    if (f.fd < 0) return os_failure(msg::kCannotOpen, errno);
    std::optional<WzAesEncryptor> aes;
    if (password) {
        auto a = WzAesEncryptor::create(*password);
        if (!a) return fail(std::move(a).error());
        aes.emplace(std::move(*a));
        out.append(aes->header());
    }
    std::uint64_t stored = aes ? kWzHeaderLen : 0;
    auto done = stream_file(f.fd, plan.method == kMethodStored ? std::nullopt : std::optional<int>(plan.level), ctx,
                            [&](std::span<std::uint8_t> chunk, std::uint64_t read) -> Result<void> {
                                if (aes)
                                    if (auto r = aes->encrypt(chunk); !r) return r;
                                out.append(chunk);
                                stored += chunk.size();
                                meter.at(base + std::min(read, item.size), e.name);
                                return {};
                            });
    if (!done) return fail(std::move(done).error());
    if (aes) {
        auto tag = aes->finish();
        if (!tag) return fail(std::move(tag).error());
        out.append(*tag);
        stored += kWzTagLen;
    }
    e.size = done->size;
    e.packed = stored;
    e.crc = aes ? 0 : done->crc;
    return {};
}

// The most a streamed file of `size` bytes may take in the archive: zlib's
// worst case is far below an eighth more.
std::uint64_t stream_bound(std::uint64_t size) { return add_capped(size, size / 8 + (1u << 20)); }

Result<CreateResult> pack(std::vector<FileItem>& items, const std::string& out_path,
                          const std::optional<std::string>& password, OpContext& ctx, Level level, unsigned threads) {
    const std::size_t n = items.size();
    std::vector<Plan> plans(n);
    std::vector<std::uint64_t> held(n);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (items[i].folder) continue;
        const std::uint8_t rule = classify_name(items[i].name);
        const std::uint8_t method = method_at_level(rule, level);
        plans[i] = Plan{method == kStored ? kMethodStored : kMethodDeflate, deflate_level(rule, level),
                        items[i].size > kStreamThreshold};
        held[i] = plans[i].streamed ? 0 : items[i].size;
        total = add_capped(total, items[i].size);
    }

    std::vector<Entry> entries(n);
    CreateResult result;
    ProgressMeter meter(ctx, "pack", total);
    meter.at(0);
    std::uint64_t base = 0;  // collected sizes of the entries already written
    try {
        ZipOut out(out_path);
        if (auto r = out.open(); !r) return fail(std::move(r).error());
        {
            Packer<Slot> packer(
                std::move(held),
                [&](std::size_t j, Compressor& c, Slot& slot) {
                    if (items[j].folder || plans[j].streamed) return Result<void>();
                    return pack_one(items[j], plans[j], password, c, slot, ctx);
                },
                threads == 0 ? default_zip_threads() : threads);
            packer.start();
            for (std::size_t i = 0; i < n; ++i) {
                meter.at(base, items[i].name);
                if (ctx.cancelled()) return cancelled_failure();  // ~Packer stops the helpers
                Slot* slot = nullptr;
                if (auto& status = packer.wait(i, slot); !status) return fail(std::move(status).error());
                if (ctx.cancelled()) return cancelled_failure();
                Entry& e = entries[i];
                e.name = std::move(items[i].name);
                e.folder = items[i].folder;
                e.method = plans[i].method;
                e.aes = password.has_value() && !e.folder;
                e.dos = dos_date_time(items[i].mtime);
                e.mtime = items[i].mtime;
                e.mode = items[i].mode & 0xFFFF;
                e.offset = out.size();
                if (plans[i].streamed) {
                    e.zip64_local = stream_bound(items[i].size) >= kMax32;
                    const std::size_t header_len = local_header(e).size();
                    out.append(local_header(e));  // filled in below
                    if (auto r = stream_one(items[i], plans[i], password, out, e, meter, base, ctx); !r)
                        return fail(std::move(r).error());
                    // A file that grew past what its header can say while it
                    // was read: refused rather than written with wrong sizes.
                    if (!e.zip64_local && (e.size >= kMax32 || e.packed >= kMax32))
                        return fail(FailureKind::too_large, std::string(msg::kZipEntryGrew) + e.name);
                    const Bytes header = local_header(e);
                    if (header.size() != header_len) return fail(FailureKind::internal, std::string(msg::kInternalError) + "local header size");
                    out.patch(e.offset, header);
                } else {
                    e.size = slot->size;
                    e.packed = slot->data.size();
                    e.crc = e.aes ? 0 : slot->crc;
                    out.append(local_header(e));
                    if (!append_in_steps(slot->data, items[i].size, base, e.name, meter, ctx,
                                         [&](std::span<const std::uint8_t> piece) { out.append(piece); }))
                        return cancelled_failure();
                }
                base = add_capped(base, items[i].size);
                result.total_original += e.size;
                result.total_compressed += e.packed;
                packer.release(i);
            }
        }
        if (ctx.cancelled()) return cancelled_failure();
        const std::uint64_t cd_offset = out.size();
        Bytes cd;
        for (const Entry& e : entries) {
            central_header(cd, e);
            if (cd.size() >= kFlushAt) {
                out.append(cd);
                cd.clear();
            }
        }
        out.append(cd);
        cd.clear();
        end_records(cd, n, cd_offset, out.size() - cd_offset);
        out.append(cd);
        if (ctx.cancelled()) return cancelled_failure();
        if (auto r = out.finish(); !r) return fail(std::move(r).error());
        meter.finish();
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    }
    result.out_path = out_path;
    result.count = n;
    result.encrypted = password.has_value();
    return result;
}

}  // namespace

unsigned default_zip_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 2u, 16u);
}

Result<CreateResult> zip_create(const std::vector<std::string>& sources, const std::string& out_path,
                                const std::optional<std::string>& password, OpContext& ctx, Level level,
                                unsigned threads) {
    try {
        auto items = collect(sources, CollectLimits{kMaxEntries, kMaxNameLen, true}, ctx);
        if (!items) return fail(std::move(items).error());
        return pack(*items, out_path, password, ctx, level, threads);
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    }
}

}  // namespace vl
