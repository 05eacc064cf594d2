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
#include <new>
#include <thread>

#include "base/io/read.hpp"
#include "base/io/volumes.hpp"
#include "base/io/write.hpp"
#include "base/messages.hpp"
#include "crypto/winzip_aes.hpp"
#include "pack/collect.hpp"
#include "pack/deflate.hpp"
#include "pack/stream.hpp"
#include "pack/window.hpp"
#include "zip/directory.hpp"
#include "zip/layout.hpp"

namespace vl {
namespace {

// The .vl packer's limits, so that both formats refuse the same lists.
constexpr std::uint64_t kMaxEntries = 0xFFFFFFFFu;
constexpr std::size_t kMaxNameLen = 65535;  // the name length field

constexpr std::size_t kFlushAt = std::size_t{4} << 20;  // output gathered before one write

using zipwrite::EntryRecord;
using zipwrite::kMethodDeflate;
using zipwrite::kMethodStored;

void put(Bytes& b, std::span<const std::uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }

// The archive on its way to disk: appended in order through a gathering
// buffer, local headers of streamed entries filled in afterwards. A failed
// write is remembered and reported by finish(): the failure of a later file
// to be packed comes first, as it does for the .vl packer.
//
// Cut into volumes (volume_size > 0), the bytes go to a VolumeWriter
// instead, patches included: each lands in the volume that holds its offset.
class ZipOut {
public:
    ZipOut(const std::string& out_path, std::uint64_t volume_size)
        : out_path_(out_path),
          file_(volume_size == 0 ? UnnamedFile::create(out_path) : std::nullopt) {
        if (volume_size != 0) volumes_.emplace(out_path, volume_size);
    }

    // Without unnamed files, a temporary file beside out_path.
    Result<void> open() {
        if (file_ || volumes_) return {};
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

    // The first file written: out_path, or its first volume.
    Result<std::string> finish() {
        flush();
        if (error_) return fail(std::move(*error_));
        if (volumes_) return volumes_->commit();
        if (auto r = file_ ? file_->publish() : temp_->commit(); !r) return fail(std::move(r).error());
        return out_path_;
    }

    std::uint64_t volumes() const { return volumes_ ? volumes_->names().size() : 1; }

private:
    void flush() {
        if (buf_.empty()) return;
        write(flushed_, buf_);
        flushed_ += buf_.size();
        buf_.clear();
    }

    void write(std::uint64_t at, std::span<const std::uint8_t> bytes) {
        if (error_) return;
        auto r = volumes_ ? volumes_->write_at(at, bytes) : file_ ? file_->write_at(at, bytes) : temp_->write_at(at, bytes);
        if (!r) error_ = std::move(r).error();
    }

    const std::string& out_path_;
    std::optional<UnnamedFile> file_;
    std::optional<TempFile> temp_;
    std::optional<VolumeWriter> volumes_;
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
                        ZipOut& out, EntryRecord& e, ProgressMeter& meter, std::uint64_t base, const OpContext& ctx) {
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

Result<CreateResult> pack(std::vector<FileItem>& items, const std::string& out_path,
                          const std::optional<std::string>& password, OpContext& ctx, Level level, unsigned threads,
                          std::uint64_t volume_size) {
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

    std::vector<EntryRecord> entries(n);
    CreateResult result;
    ProgressMeter meter(ctx, "pack", total);
    meter.at(0);
    std::uint64_t base = 0;  // collected sizes of the entries already written
    try {
        ZipOut out(out_path, volume_size);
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
                EntryRecord& e = entries[i];
                e.name = std::move(items[i].name);
                e.folder = items[i].folder;
                e.method = plans[i].method;
                e.aes = password.has_value() && !e.folder;
                e.dos = zipwrite::dos_date_time(items[i].mtime);
                e.mtime = items[i].mtime;
                e.mode = items[i].mode & 0xFFFF;
                e.offset = out.size();
                if (plans[i].streamed) {
                    e.zip64_local = zipwrite::streams_as_zip64(items[i].size);
                    const std::size_t header_len = zipwrite::local_header(e).size();
                    out.append(zipwrite::local_header(e));  // filled in below
                    if (auto r = stream_one(items[i], plans[i], password, out, e, meter, base, ctx); !r)
                        return fail(std::move(r).error());
                    // A file that grew past what its header can say while it
                    // was read: refused rather than written with wrong sizes.
                    if (!e.zip64_local && (e.size >= zipdir::kFromZip64 || e.packed >= zipdir::kFromZip64))
                        return fail(FailureKind::too_large, std::string(msg::kZipEntryGrew) + e.name);
                    const Bytes header = zipwrite::local_header(e);
                    if (header.size() != header_len)
                        return fail(FailureKind::internal, std::string(msg::kInternalError) + "local header size");
                    out.patch(e.offset, header);
                } else {
                    e.size = slot->size;
                    e.packed = slot->data.size();
                    e.crc = e.aes ? 0 : slot->crc;
                    out.append(zipwrite::local_header(e));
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
        for (const EntryRecord& e : entries) {
            zipwrite::append_central_header(cd, e);
            if (cd.size() >= kFlushAt) {
                out.append(cd);
                cd.clear();
            }
        }
        out.append(cd);
        cd.clear();
        zipwrite::append_end_records(cd, n, cd_offset, out.size() - cd_offset);
        out.append(cd);
        if (ctx.cancelled()) return cancelled_failure();
        auto first = out.finish();
        if (!first) return fail(std::move(first).error());
        meter.finish();
        result.out_path = std::move(*first);
        result.volumes = out.volumes();
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    }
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
                                unsigned threads, std::uint64_t volume_size) {
    try {
        auto items = collect(sources, CollectLimits{kMaxEntries, kMaxNameLen, true}, ctx);
        if (!items) return fail(std::move(items).error());
        return pack(*items, out_path, password, ctx, level, threads, volume_size);
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    }
}

}  // namespace vl
