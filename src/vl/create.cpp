// arch_create: collect the file list, compress every file, lay out (and seal)
// the archive, write it atomically.
//
// Compression runs on two threads (a helper and the command's own) over a
// bounded window of entries; finished entries are appended strictly in list
// order. Files above kStreamThreshold are not held whole: the command's own
// thread reads, compresses and appends them in pieces when their turn comes. What is observable stays as if files were packed one after another:
// the same bytes in the same order, the first failing file in list order
// decides the message, and nothing is written after a failure.
#include "vl/create.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "crypto/seal.hpp"
#include "pack/classify.hpp"
#include "pack/collect.hpp"
#include "pack/deflate.hpp"
#include "pack/stream.hpp"
#include "pack/window.hpp"
#include "base/io/read.hpp"
#include "base/io/write.hpp"
#include "vl/format.hpp"
#include "base/text.hpp"
#include "base/messages.hpp"
#include "base/result.hpp"

namespace vl {
namespace {

// How one file is packed: the method code recorded, the libdeflate level
// behind it, and whether it is streamed instead of held whole.
struct Plan {
    std::uint8_t method = kStored;
    int level = 1;
    bool streamed = false;
};

// One packed entry on its way from a worker to the archive.
struct Slot {
    Bytes stored;  // method 0: the file's bytes; 1 and 2: the DEFLATE stream
    std::uint64_t original_size = 0;
    std::uint32_t crc = 0;
};

// Reads, checksums and compresses one file; the input is released before the
// slot is handed back, so a finished entry holds only its stored bytes.
// The read and the compression each cover the whole file in one call, so
// cancelling is seen before and after each of them.
Result<void> pack_one(const FileItem& item, const Plan& plan, Compressor& compressor, Slot& slot,
                      const OpContext& ctx) {
    try {
        if (ctx.cancelled()) return cancelled_failure();
        auto bytes = read_file_limited(item.path);
        if (!bytes) return fail(std::move(bytes).error());
        if (ctx.cancelled()) return cancelled_failure();
        slot.original_size = bytes->size();
        slot.crc = crc32_of(*bytes);
        if (plan.method == kStored) {
            slot.stored = std::move(*bytes);
            return {};
        }
        auto z = compressor.compress(*bytes, plan.level);
        if (!z) return fail(prefixed(msg::kCompressFailed, std::move(z).error()));
        if (ctx.cancelled()) return cancelled_failure();
        slot.stored = std::move(*z);
        return {};
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    }
}

// Where the archive is built while entries arrive, in list order.
//
// A plain archive goes straight into an unnamed file beside outPath: each
// entry's stored bytes at their final place as soon as they are appended,
// while later entries are still being compressed, and the header and index
// (whose size is known from the names alone) at the front once all are in.
// Nothing is visible until the file is named at the end, so a failing file
// still leaves nothing behind, and no archive-sized buffer is needed.
//
// A small sealed archive, or a small one whose folder offers no unnamed
// files, is laid out in one buffer instead (header, room for the sealed
// record's header, index, data), sealed in place and written at the end:
// unsealed content of a sealed archive never reaches the disk.
//
// A large archive is never held whole. Without unnamed files it goes into
// a temporary file beside outPath (removed on failure). Sealed, its data is
// encrypted with the record's key stream at its final place as it arrives
// (RecordCipher), the index follows at the end, and the tag is computed in a
// last pass over the content in order, read back from the file and
// decrypted in memory: the record is byte for byte what sealing it whole
// would give.
class ArchiveSink {
public:
    ArchiveSink(const std::string& out_path, const std::optional<std::string>& password, std::uint64_t index_len,
                std::uint64_t data_bound, bool large, bool folders)
        : out_path_(out_path),
          password_(password),
          index_len_(index_len),
          folders_(folders),
          head_(payload_offset(password.has_value()) + index_len),
          large_(large),
          file_(password ? std::nullopt : UnnamedFile::create(out_path)) {
        if (file_ || large) return;
        try {
            // Reserved pages that are never touched cost no memory.
            buf_.reserve(head_ + data_bound + (password ? kTagLen : 0));
        } catch (const std::exception&) {
            // The address space refused the estimate; grow as entries arrive instead.
        }
        buf_.resize(head_);
    }

    // The temporary file and the record's key for a large archive; its
    // messages (writing, key, random bytes) come before any file is read.
    Result<void> open() {
        if (file_ || !large_) return {};
        auto t = begin_replace(out_path_);
        if (!t) return fail(std::move(t).error());
        temp_.emplace(std::move(*t));
        if (password_) {
            auto c = RecordCipher::create(*password_);
            if (!c) return fail(std::move(c).error());
            cipher_.emplace(std::move(*c));
        }
        return {};
    }

    // Appends one entry's stored bytes to the data region. A failed write is
    // remembered and reported by finish(): the failure of a later file to be
    // packed comes first, as it would if the archive were written last.
    void append(std::span<const std::uint8_t> stored) {
        const std::uint64_t at = data_len_;
        data_len_ += stored.size();
        if (!file_ && !temp_) {
            const std::size_t end = buf_.size();
            buf_.resize(end + stored.size());
            if (!stored.empty()) std::memcpy(buf_.data() + end, stored.data(), stored.size());
            return;
        }
        if (write_error_) return;
        Result<void> r;
        if (cipher_) {
            scratch_.assign(stored.begin(), stored.end());
            r = cipher_->apply_at(index_len_ + at, scratch_);
            // Past the record's limit: the content grew beyond what was
            // checked before packing (compression expands, files grew).
            if (!r) r = fail(FailureKind::too_large, msg::kSealedTooLarge);
            if (r) r = temp_->write_at(head_ + at, scratch_);
        } else {
            r = file_ ? file_->write_at(head_ + at, stored) : temp_->write_at(head_ + at, stored);
        }
        if (!r) write_error_ = std::move(r).error();
    }

    std::uint64_t data_len() const { return data_len_; }

    // Index, header, seal, and the file under outPath. Cancelling is seen
    // in the sealing pass of a large sealed archive, every kStreamChunk.
    Result<void> finish(std::span<const IndexEntry> entries, const OpContext& ctx) {
        const std::size_t index_at = payload_offset(password_.has_value());
        if (!file_ && !temp_) {
            write_index(entries, std::span(buf_).subspan(index_at, head_ - index_at));
            if (auto r = finish_archive(buf_, password_, folders_); !r) return r;
            return write_file_atomic(out_path_, buf_);
        }
        if (write_error_) return fail(std::move(*write_error_));
        if (cipher_) return finish_sealed(entries, ctx);
        Bytes head(head_);
        write_index(entries, std::span(head).subspan(index_at));
        if (auto r = finish_archive(head, std::nullopt, folders_); !r) return r;
        if (file_) {
            if (auto r = file_->write_at(0, head); !r) return r;
            return file_->publish();
        }
        if (auto r = temp_->write_at(0, head); !r) return r;
        return temp_->commit();
    }

private:
    Result<void> finish_sealed(std::span<const IndexEntry> entries, const OpContext& ctx) {
        const std::size_t index_at = payload_offset(true);
        Bytes head(head_);
        write_index(entries, std::span(head).subspan(index_at));
        auto gcm = cipher_->stream(GcmStream::Direction::Seal);
        if (!gcm) return fail(std::move(gcm).error());
        const std::span<std::uint8_t> index = std::span(head).subspan(index_at);
        if (auto r = gcm->update(index, index); !r) return r;
        // The temporary is open for writing only: it is opened again, by its
        // descriptor, to read the ciphertext back.
        Fd back(::open(("/proc/self/fd/" + std::to_string(temp_->fd())).c_str(), O_RDONLY | O_CLOEXEC));
        if (back.fd < 0) return os_failure(msg::kReadFailed, errno);
        Bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(data_len_, kStreamChunk)));
        Result<void> status;
        for (std::uint64_t at = 0; at < data_len_ && status;) {
            if (ctx.cancelled()) return cancelled_failure();
            const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(data_len_ - at, piece.size()));
            const std::span<std::uint8_t> part = std::span(piece).first(len);
            auto got = read_full(back.fd, part, static_cast<off_t>(head_ + at));
            if (!got) {
                status = fail(std::move(got).error());
            } else if (*got < len) {
                status = os_failure(msg::kReadFailed, EIO);  // the file was cut behind our back
            } else if (status = cipher_->apply_at(index_len_ + at, part); status) {
                status = gcm->update(part, part);  // content again; its ciphertext is on disk already
            }
            at += len;
        }
        secure_wipe(piece.data(), piece.size());
        if (!status) return status;
        std::array<std::uint8_t, kTagLen> tag{};
        if (auto r = gcm->finish_seal(tag); !r) return r;
        // Header: the file header first, then the record's own; the same
        // bytes finish_archive writes for a record sealed whole.
        Bytes front(kArchiveHeaderLen + kRecordHeaderLen);
        std::copy(cipher_->header().begin(), cipher_->header().end(), front.begin() + kArchiveHeaderLen);
        write_archive_header(front, true, folders_);
        std::copy(front.begin(), front.end(), head.begin());
        if (auto r = temp_->write_at(0, head); !r) return r;
        if (auto r = temp_->write_at(head_ + data_len_, tag); !r) return r;
        return temp_->commit();
    }

    const std::string& out_path_;
    const std::optional<std::string>& password_;
    const std::uint64_t index_len_;
    const bool folders_;  // the data region ends with a folder block
    const std::size_t head_;  // header and index, plus the record header when sealed
    const bool large_;
    std::optional<UnnamedFile> file_;
    std::optional<TempFile> temp_;
    std::optional<RecordCipher> cipher_;
    Bytes buf_, scratch_;
    std::uint64_t data_len_ = 0;
    std::optional<Failure> write_error_;
};

// Above this the data region is not laid out in memory (sealed archives, or
// folders without unnamed files).
constexpr std::uint64_t kLargeArchive = std::uint64_t{256} << 20;

// Reads, checksums, compresses and appends one streamed file (stream_file).
// Progress moves with the bytes read, as a share of the file's collected size.
Result<void> stream_one(const FileItem& item, const Plan& plan, ArchiveSink& sink, IndexEntry& e,
                        ProgressMeter& meter, std::uint64_t base, const OpContext& ctx) {
    if (item.path.find('\0') != std::string::npos) return os_failure(msg::kCannotOpen, EINVAL);
    Fd f(open_for_reading(item.path));
    if (f.fd < 0) return os_failure(msg::kCannotOpen, errno);
    std::uint64_t stored = 0;
    auto done = stream_file(f.fd, plan.method == kStored ? std::nullopt : std::optional<int>(plan.level), ctx,
                            [&](std::span<std::uint8_t> out, std::uint64_t read) -> Result<void> {
                                sink.append(out);
                                stored += out.size();
                                meter.at(base + std::min(read, item.size), e.name);
                                return {};
                            });
    if (!done) return fail(std::move(done).error());
    e.original_size = done->size;
    e.compressed_size = stored;
    e.crc32 = done->crc;
    return {};
}

// A helper thread and the command's own.
constexpr unsigned kPackThreads = 2;

// Phases 2 to 4 on a collected list of files; `folders`: the names of the
// empty folders, recorded after the files' content.
Result<CreateResult> pack(std::vector<FileItem>& items, const std::vector<std::string>& folders,
                          const std::string& out_path, const std::optional<std::string>& password, OpContext& ctx,
                          Level level) {
    const std::size_t n = items.size();
    std::vector<Plan> plans(n);
    std::uint64_t name_bytes = 0, data_bound = 0, total = 0;
    bool any_streamed = false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t rule = classify_name(items[i].name);
        plans[i] = Plan{method_at_level(rule, level), deflate_level(rule, level), items[i].size > kStreamThreshold};
        any_streamed = any_streamed || plans[i].streamed;
        name_bytes += items[i].name.size();
        total = add_capped(total, items[i].size);
        const std::uint64_t size = items[i].size;
        data_bound = add_capped(data_bound, plans[i].method == kStored ? size : deflate_bound(size));
    }
    const std::uint64_t index_len = index_size(n, name_bytes);
    std::uint64_t folder_names = 0;
    for (const auto& f : folders) folder_names += f.size();
    Bytes block(static_cast<std::size_t>(folder_block_size(folders.size(), folder_names)));
    write_folder_block(folders, block);
    data_bound = add_capped(data_bound, block.size());
    // One record carries the index and all data: refused before any file is
    // read when the files as collected cannot fit it.
    if (password && add_capped(add_capped(index_len, total), block.size()) > kMaxGcmPlain)
        return fail(FailureKind::too_large, msg::kSealedTooLarge);

    std::vector<IndexEntry> entries(n);
    CreateResult result;
    // Progress counts each file at the size it had when collected, so that
    // the total is known from the start; within an entry, its stored bytes
    // appended stand for the same share of that size.
    ProgressMeter meter(ctx, "pack", total);
    meter.at(0);
    std::uint64_t base = 0;  // collected sizes of the entries already appended
    try {
        ArchiveSink sink(out_path, password, index_len, data_bound, any_streamed || data_bound > kLargeArchive,
                         !folders.empty());
        if (auto r = sink.open(); !r) return fail(std::move(r).error());
        {
            // What an entry holds while it waits: a streamed one nothing, as
            // it is packed by the caller when it appends it.
            std::vector<std::uint64_t> held(n);
            for (std::size_t k = 0; k < n; ++k) held[k] = plans[k].streamed ? 0 : items[k].size;
            Packer<Slot> packer(
                std::move(held),
                [&](std::size_t j, Compressor& c, Slot& slot) {
                    return plans[j].streamed ? Result<void>() : pack_one(items[j], plans[j], c, slot, ctx);
                },
                kPackThreads);
            packer.start();
            for (std::size_t i = 0; i < n; ++i) {
                meter.at(base, items[i].name);
                if (ctx.cancelled()) return cancelled_failure();  // ~Packer stops the helper
                Slot* slot_p = nullptr;
                if (auto& status = packer.wait(i, slot_p); !status) return fail(std::move(status).error());
                Slot& slot = *slot_p;
                if (ctx.cancelled()) return cancelled_failure();
                IndexEntry& e = entries[i];
                e.name = std::move(items[i].name);
                e.method = plans[i].method;
                e.offset = sink.data_len();
                if (plans[i].streamed) {
                    if (auto r = stream_one(items[i], plans[i], sink, e, meter, base, ctx); !r)
                        return fail(std::move(r).error());
                } else {
                    e.original_size = slot.original_size;
                    e.compressed_size = slot.stored.size();
                    e.crc32 = slot.crc;
                    if (!append_in_steps(slot.stored, items[i].size, base, e.name, meter, ctx,
                                         [&](std::span<const std::uint8_t> piece) { sink.append(piece); }))
                        return cancelled_failure();
                }
                base = add_capped(base, items[i].size);
                result.total_original += e.original_size;
                result.total_compressed += e.compressed_size;
                packer.release(i);
            }
        }
        sink.append(block);
        // Phases 3 and 4. Laying out, sealing and writing a small sealed
        // archive are single calls over the whole buffer: cancelling is seen before.
        if (ctx.cancelled()) return cancelled_failure();
        if (password) ctx.report("key", 0, 0);  // sealing starts with the key derivation
        if (auto r = sink.finish(entries, ctx); !r) return fail(std::move(r).error());
        meter.finish();
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    }

    result.out_path = out_path;
    result.count = n + folders.size();
    result.encrypted = password.has_value();
    return result;
}

}  // namespace

Result<CreateResult> arch_create(const std::vector<std::string>& sources, const std::string& out_path,
                                 const std::optional<std::string>& password, OpContext& ctx, Level level) {
    try {
        auto items = collect(sources, CollectLimits{kMaxEntryCount, kMaxEntryNameLen, true}, ctx);
        if (!items) return fail(std::move(items).error());
        // Folders with content are implied by their files' names.
        std::vector<std::string> folders;
        std::erase_if(*items, [&](FileItem& it) {
            if (it.folder) folders.push_back(std::move(it.name));
            return it.folder;
        });
        return pack(*items, folders, out_path, password, ctx, level);
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    }
}

}  // namespace vl
