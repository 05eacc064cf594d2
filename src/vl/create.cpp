// arch_create: collect the file list, compress every file, lay out (and seal)
// the archive, write it atomically.
//
// Compression runs on two threads (a helper and the command's own) over a
// bounded window of entries; finished entries are appended strictly in list
// order. What is observable stays as if files were packed one after another:
// the same bytes in the same order, the first failing file in list order
// decides the message, and nothing is written after a failure.
#include "vl/create.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "crypto/seal.hpp"
#include "vl/classify.hpp"
#include "vl/deflate.hpp"
#include "base/io/read.hpp"
#include "base/io/write.hpp"
#include "vl/format.hpp"
#include "base/text.hpp"
#include "base/messages.hpp"

namespace vl {
namespace {

struct FileItem {
    std::string name;         // entry name (text)
    std::string path;         // the raw path bytes to open
    std::uint64_t size = 0;   // as seen while collecting: sizes the buffer and the window only
};

// Last component under POSIX rules: "/" separates, empty and "." components
// do not count, and a path ending in ".." (or a root) has none.
std::optional<std::string> last_component_posix(std::string_view path) {
    std::size_t end = path.size();
    for (;;) {
        while (end > 0 && path[end - 1] == '/') --end;
        if (end == 0) return std::nullopt;
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view comp = path.substr(start, end - start);
        if (comp == "..") return std::nullopt;
        if (comp != ".") return std::string(comp);
        end = start;
    }
}

// The names in a folder in the order the file system returns them, or
// nullopt when it cannot be opened. A read error ends the listing early.
std::optional<std::vector<std::string>> list_dir(int fd) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

// Depth first, a folder's contents right after it, links inside the tree not
// followed into folders (a link to a file counts as a file); whatever cannot
// be read is skipped. An explicit stack keeps deep trees off the call stack
// and holds no folder open while its children are visited.
// Stops early once the command is cancelled (the caller then fails).
void walk(const std::string& root, const std::string& base, std::vector<FileItem>& out, const OpContext& ctx) {
    struct Level {
        std::string rel;
        std::vector<std::string> children;
        std::size_t next = 0;
    };
    const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // root may be a link
    if (root_fd < 0) return;
    auto top = list_dir(root_fd);
    if (!top) return;
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    std::vector<Level> stack;
    stack.push_back(Level{std::string(), std::move(*top)});
    while (!stack.empty()) {
        if (ctx.cancelled()) return;
        Level& level = stack.back();
        if (level.next == level.children.size()) {
            stack.pop_back();
            continue;
        }
        const std::string& child = level.children[level.next++];
        std::string rel = level.rel.empty() ? child : level.rel + "/" + child;
        std::string full = prefix + rel;
        struct stat st{};
        if (::lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            if (auto kids = list_dir(fd)) stack.push_back(Level{std::move(rel), std::move(*kids)});
            continue;
        }
        if (S_ISLNK(st.st_mode) && ::stat(full.c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        // safe_entry_name also turns "\" into "/".
        auto safe = safe_entry_name(base + "/" + utf8_lossy(rel));
        if (!safe) continue;
        out.push_back(FileItem{std::move(*safe), std::move(full), static_cast<std::uint64_t>(st.st_size)});
    }
}

// Phase 1: the file list, in source order.
Result<std::vector<FileItem>> collect(const std::vector<std::string>& sources, const OpContext& ctx) {
    std::vector<FileItem> items;
    for (const std::string& s : sources) {
        if (ctx.cancelled()) return cancelled_failure();
        struct stat st{};
        // A NUL cannot be part of a path; the system would see a shorter one.
        if (s.find('\0') != std::string::npos || ::stat(s.c_str(), &st) != 0) return fail(std::string(msg::kNoSuchPath) + s);
        const auto last = last_component_posix(s);
        if (S_ISREG(st.st_mode)) {
            items.push_back(FileItem{last ? utf8_lossy(*last) : "file", s, static_cast<std::uint64_t>(st.st_size)});
        } else if (S_ISDIR(st.st_mode)) {
            walk(s, last ? utf8_lossy(*last) : "folder", items, ctx);
            if (ctx.cancelled()) return cancelled_failure();
        }
    }
    if (items.empty()) return fail(std::string(msg::kNothingToPack));
    if (items.size() > kMaxEntryCount) return fail(std::string(msg::kTooManyEntries));
    for (const auto& it : items)
        if (it.name.size() > kMaxEntryNameLen) return fail(std::string(msg::kNameTooLong));
    return items;
}

// One packed entry on its way from a worker to the archive.
struct Slot {
    bool done = false;
    Result<void> status;
    Bytes stored;  // method 0: the file's bytes; 1 and 2: the DEFLATE stream
    std::uint64_t original_size = 0;
    std::uint32_t crc = 0;
};

// Reads, checksums and compresses one file; the input is released before the
// slot is handed back, so a finished entry holds only its stored bytes.
// The read and the compression each cover the whole file in one call, so
// cancelling is seen before and after each of them.
Result<void> pack_one(const FileItem& item, std::uint8_t method, Compressor& compressor, Slot& slot,
                      const OpContext& ctx) {
    try {
        if (ctx.cancelled()) return cancelled_failure();
        auto bytes = read_file_limited(item.path);
        if (!bytes) return fail(std::move(bytes).error());
        if (ctx.cancelled()) return cancelled_failure();
        slot.original_size = bytes->size();
        slot.crc = crc32_of(*bytes);
        if (method == kStored) {
            slot.stored = std::move(*bytes);
            return {};
        }
        auto z = compressor.compress(*bytes, method == kBest ? 9 : 1);
        if (!z) return fail(std::string(msg::kCompressFailed) + z.error());
        if (ctx.cancelled()) return cancelled_failure();
        slot.stored = std::move(*z);
        return {};
    } catch (const std::bad_alloc&) {
        return fail(std::string(msg::kOutOfMemory));
    }
}

// Entries claimed but not yet appended must fit this budget, not counting the
// largest of them: with at most one big file in flight, peak memory stays near
// archive + largest file + twice this.
constexpr std::uint64_t kWindowBudget = 48ull << 20;
constexpr std::size_t kWindowEntries = 32;

// Two threads pack: a helper thread, and the caller's own thread, which packs
// the next unclaimed entry whenever the one it must append next is not ready.
// The caller rarely sleeps, so small files do not cost a thread switch each.
class Packer {
public:
    Packer(const std::vector<FileItem>& items, const std::vector<std::uint8_t>& methods, const OpContext& ctx)
        : items_(items), methods_(methods), ctx_(ctx), slots_(items.size()) {}

    ~Packer() {
        {
            std::lock_guard lk(m_);
            stop_ = true;
        }
        work_cv_.notify_all();
        if (helper_.joinable()) helper_.join();
    }

    // Starts the helper; without it (the system refused) the caller packs alone.
    void start() {
        if (items_.size() < 2) return;
        try {
            helper_ = std::thread([this] { work(); });
        } catch (const std::exception&) {
        }
    }

    // Slot i once it is packed; the slot then belongs to the caller until release(i).
    Slot& wait(std::size_t i) {
        std::unique_lock lk(m_);
        while (!slots_[i].done) {
            if (next_ < items_.size() && admissible(next_)) {
                run(next_++, lk, own_compressor_);
            } else {
                done_cv_.wait(lk);
            }
        }
        return slots_[i];
    }

    // Frees slot i and lets the window move past it.
    void release(std::size_t i) {
        Bytes().swap(slots_[i].stored);
        std::lock_guard lk(m_);
        appended_ = i + 1;
        work_cv_.notify_one();
    }

private:
    bool admissible(std::size_t j) const {
        if (j == appended_) return true;
        if (j - appended_ >= kWindowEntries) return false;
        std::uint64_t sum = items_[j].size, largest = items_[j].size;
        for (std::size_t k = appended_; k < j; ++k) {
            sum += items_[k].size;
            largest = std::max(largest, items_[k].size);
        }
        return sum - largest <= kWindowBudget;
    }

    // Packs entry j outside the lock; `lk` is held again on return.
    void run(std::size_t j, std::unique_lock<std::mutex>& lk, Compressor& compressor) {
        lk.unlock();
        Result<void> status = pack_one(items_[j], methods_[j], compressor, slots_[j], ctx_);
        lk.lock();
        slots_[j].status = std::move(status);
        slots_[j].done = true;
    }

    void work() {
        Compressor compressor;
        std::unique_lock lk(m_);
        for (;;) {
            work_cv_.wait(lk, [&] { return stop_ || next_ == items_.size() || admissible(next_); });
            if (stop_ || next_ == items_.size()) return;
            run(next_++, lk, compressor);
            done_cv_.notify_one();
        }
    }

    const std::vector<FileItem>& items_;
    const std::vector<std::uint8_t>& methods_;
    const OpContext& ctx_;  // read for cancelling only, from both threads
    std::vector<Slot> slots_;
    Compressor own_compressor_;
    std::thread helper_;
    std::mutex m_;
    std::condition_variable work_cv_, done_cv_;
    std::size_t next_ = 0;      // next entry to claim
    std::size_t appended_ = 0;  // entries already in the archive
    bool stop_ = false;
};

// Where the archive is built while entries arrive, in list order.
//
// A plain archive goes straight into an unnamed file beside outPath: each
// entry's stored bytes at their final place as soon as they are appended,
// while later entries are still being compressed, and the header and index
// (whose size is known from the names alone) at the front once all are in.
// Nothing is visible until the file is named at the end, so a failing file
// still leaves nothing behind, and no archive-sized buffer is needed.
//
// A sealed archive, or one whose folder offers no unnamed files, is laid out
// in one buffer instead (header, room for the sealed record's header, index,
// data), sealed in place and written at the end: unsealed content of a
// sealed archive never reaches the disk.
class ArchiveSink {
public:
    ArchiveSink(const std::string& out_path, const std::optional<std::string>& password, std::uint64_t index_len,
                std::uint64_t data_bound)
        : out_path_(out_path),
          password_(password),
          head_(payload_offset(password.has_value()) + index_len),
          file_(password ? std::nullopt : UnnamedFile::create(out_path)) {
        if (file_) return;
        try {
            // Reserved pages that are never touched cost no memory.
            buf_.reserve(head_ + data_bound + (password ? kTagLen : 0));
        } catch (const std::exception&) {
            // The address space refused the estimate; grow as entries arrive instead.
        }
        buf_.resize(head_);
    }

    // Appends one entry's stored bytes to the data region. A failed write is
    // remembered and reported by finish(): the failure of a later file to be
    // packed comes first, as it would if the archive were written last.
    void append(std::span<const std::uint8_t> stored) {
        data_len_ += stored.size();
        if (!file_) {
            const std::size_t at = buf_.size();
            buf_.resize(at + stored.size());
            if (!stored.empty()) std::memcpy(buf_.data() + at, stored.data(), stored.size());
        } else if (!write_error_) {
            if (auto r = file_->write_at(head_ + data_len_ - stored.size(), stored); !r)
                write_error_ = std::move(r).error();
        }
    }

    std::uint64_t data_len() const { return data_len_; }

    // Index, header, seal, and the file under outPath.
    Result<void> finish(std::span<const IndexEntry> entries) {
        const std::size_t index_at = payload_offset(password_.has_value());
        if (!file_) {
            write_index(entries, std::span(buf_).subspan(index_at, head_ - index_at));
            if (auto r = finish_archive(buf_, password_); !r) return r;
            return write_file_atomic(out_path_, buf_);
        }
        if (write_error_) return fail(std::move(*write_error_));
        Bytes head(head_);
        write_index(entries, std::span(head).subspan(index_at));
        if (auto r = finish_archive(head, std::nullopt); !r) return r;
        if (auto r = file_->write_at(0, head); !r) return r;
        return file_->publish();
    }

private:
    const std::string& out_path_;
    const std::optional<std::string>& password_;
    const std::size_t head_;  // header and index, plus the record header when sealed
    std::optional<UnnamedFile> file_;
    Bytes buf_;
    std::uint64_t data_len_ = 0;
    std::optional<std::string> write_error_;
};

// Phases 2 to 4 on a collected list.
Result<CreateResult> pack(std::vector<FileItem>& items, const std::string& out_path,
                          const std::optional<std::string>& password, OpContext& ctx) {
    const std::size_t n = items.size();
    std::vector<std::uint8_t> methods(n);
    std::uint64_t name_bytes = 0, data_bound = 0, total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        methods[i] = classify_name(items[i].name);
        name_bytes += items[i].name.size();
        total = add_capped(total, items[i].size);
        // Files over the read limit fail anyway; they reserve nothing.
        const std::uint64_t size = std::min(items[i].size, kMaxReadableFile);
        data_bound += methods[i] == kStored ? size : deflate_bound(size);
    }

    std::vector<IndexEntry> entries(n);
    CreateResult result;
    // Progress counts each file at the size it had when collected, so that
    // the total is known from the start; within an entry, its stored bytes
    // appended stand for the same share of that size.
    ProgressMeter meter(ctx, "pack", total);
    meter.at(0);
    std::uint64_t base = 0;  // collected sizes of the entries already appended
    try {
        ArchiveSink sink(out_path, password, index_size(n, name_bytes), data_bound);
        {
            Packer packer(items, methods, ctx);
            packer.start();
            for (std::size_t i = 0; i < n; ++i) {
                meter.at(base, items[i].name);
                if (ctx.cancelled()) return cancelled_failure();  // ~Packer stops the helper
                Slot& slot = packer.wait(i);
                if (!slot.status) return fail(std::move(slot.status).error());
                if (ctx.cancelled()) return cancelled_failure();
                IndexEntry& e = entries[i];
                e.name = std::move(items[i].name);
                e.method = methods[i];
                e.original_size = slot.original_size;
                e.compressed_size = slot.stored.size();
                e.offset = sink.data_len();
                e.crc32 = slot.crc;
                // Appended in steps of the cancel interval; the sink places
                // consecutive pieces exactly as one whole.
                const std::span<const std::uint8_t> stored(slot.stored);
                for (std::size_t at = 0; at < stored.size();) {
                    const std::size_t step =
                        static_cast<std::size_t>(std::min<std::uint64_t>(stored.size() - at, OpContext::kCancelCheckBytes));
                    sink.append(stored.subspan(at, step));
                    at += step;
                    const auto share = static_cast<unsigned __int128>(items[i].size) * at / stored.size();
                    meter.at(base + static_cast<std::uint64_t>(share), e.name);
                    if (at < stored.size() && ctx.cancelled()) return cancelled_failure();
                }
                base = add_capped(base, items[i].size);
                result.total_original += e.original_size;
                result.total_compressed += e.compressed_size;
                packer.release(i);
            }
        }
        // Phases 3 and 4. Laying out, sealing and writing a sealed archive
        // are single calls over the whole buffer: cancelling is seen before.
        if (ctx.cancelled()) return cancelled_failure();
        if (password) ctx.report("key", 0, 0);  // sealing starts with the key derivation
        if (auto r = sink.finish(entries); !r) return fail(std::move(r).error());
        meter.finish();
    } catch (const std::bad_alloc&) {
        return fail(std::string(msg::kOutOfMemory));
    }

    result.out_path = out_path;
    result.count = n;
    result.encrypted = password.has_value();
    return result;
}

}  // namespace

Result<CreateResult> arch_create(const std::vector<std::string>& sources, const std::string& out_path,
                                 const std::optional<std::string>& password, OpContext& ctx) {
    try {
        auto items = collect(sources, ctx);
        if (!items) return fail(std::move(items).error());
        return pack(*items, out_path, password, ctx);
    } catch (const std::bad_alloc&) {
        return fail(std::string(msg::kOutOfMemory));
    }
}

}  // namespace vl
