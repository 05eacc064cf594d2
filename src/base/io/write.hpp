// The writers: every file the engine writes appears at its destination in
// one step, holding either its old content or the complete new one.
//
// One primitive, TempFile, is shared by all of them: a temporary file beside
// the destination, created exclusively (O_CREAT | O_EXCL | O_NOFOLLOW) under
// a name with a random part, so it is never a file that was there before
// (a leftover, a link, a FIFO, another writer's temporary, the input being
// read), and removed again unless it was moved over the destination. On top:
//   write_file_atomic  replace one file with bytes in memory;
//   TempFile           stream one file, then commit() it;
//   UnnamedFile        stream into a file without a name, named at publish();
//   StagedWriter       many files below one folder, one flush for them all;
//   FlushChain         its batch: closed files flushed and moved in order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/io/fd.hpp"
#include "base/io/file_meta.hpp"
#include "base/result.hpp"

namespace vl {

// Writes all of `data`, repeating writes the system reports as interrupted;
// a write that accepts no bytes is an error. Messages: "写入失败：" + OS error.
Result<void> write_all(int fd, std::span<const std::uint8_t> data);

// For long sequential writes: hands what was written to the disk as the file
// grows, so that the flush before the final move finds little left. Once the
// file has grown a step (16 MiB) past what was handed over, that range is
// started without waiting; with kInFlight steps already on their way, the
// oldest of them is waited for first. So no more than about five steps of
// the file are dirty or in flight at once, and the disk always has a few
// queued: waiting for the step just before instead, a 1 GiB copy took 0.9
// to 1.2 s rather than 0.29 s while other programs wrote to the same disk
// (on a quiet disk both took 0.28 s). Only a hint: the final flush still
// waits for everything, and where the file system refuses (or anything
// fails), it stops trying.
struct WriteBehind {
    static constexpr std::uint64_t kStep = 16ull << 20;
    static constexpr std::size_t kInFlight = 4;
    std::uint64_t started = 0;  // bytes before this were handed to the disk
    std::uint64_t waited = 0;   // bytes before this have been written out
    // Where each range on its way ends, oldest first from `oldest`, in a ring.
    std::array<std::uint64_t, kInFlight> ends{};
    std::size_t oldest = 0, in_flight = 0;
    bool refused = false;
    // The file now ends at `end`.
    void grown(int fd, std::uint64_t end);
};

// Creates the missing parent folders of `dest`, following links: the path is
// the user's choice ("创建目录失败：").
Result<void> create_parent_dirs(const std::string& dest);

// The name of a temporary file for a destination named `leaf`: hidden,
// "." + leaf (cut to fit) + "." + random + ".vlpart", never over 255 bytes.
std::string temp_leaf(std::string_view leaf);

// A fresh temporary file for one destination. Move-only; destroying it
// before commit() (an error, an early return, a cancelled command) closes
// and removes it.
class TempFile {
public:
    TempFile() = default;
    TempFile(TempFile&& o) noexcept;
    TempFile& operator=(TempFile&& o) noexcept;
    ~TempFile();

    // Creates the temporary for `dest`, a name below the open folder `dir`,
    // or with dir == AT_FDCWD any path (its folder must exist). Messages:
    // "写入失败：" + OS error (EINVAL for a NUL or a destination without a
    // file name).
    static Result<TempFile> create(int dir, std::string_view dest);
    // The same for a symbolic link to `target` instead of a file: created at
    // its temporary name at once (with `mtime` as its own time, where
    // given), moved over dest like a file.
    static Result<TempFile> create_link(int dir, std::string_view dest, std::string_view target,
                                        std::optional<std::int64_t> mtime = std::nullopt);

    int fd() const { return fd_.fd; }
    // Appends bytes; writing out to the disk starts in the background as
    // the file grows ("写入失败：").
    Result<void> write(std::span<const std::uint8_t> data);
    Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
    // Appends up to `len` bytes of the open file `in` from its offset `at`,
    // copied by the kernel (copy_file_range) where the file systems allow it
    // and `at` lies within its page as the end of this file does, else read
    // and written here: the count copied, fewer only where `in` ends.
    // Messages: "读取失败：" for a read here, "写入失败：" otherwise (the
    // kernel's copy does not tell which side failed).
    Result<std::uint64_t> copy_from(int in, std::uint64_t at, std::uint64_t len);
    // Makes the file `length` bytes long; what was never written reads as
    // zeros and takes no room where the file system keeps holes
    // ("写入失败：").
    Result<void> set_length(std::uint64_t length);

    // Flushes (a failed flush is ignored: the bytes are written and the move
    // still replaces dest in one step), closes and moves it over dest
    // ("写入失败："). After a failure nothing of it is left.
    Result<void> commit();

    // For StagedWriter: closes the descriptor and keeps the file, to be
    // moved later with move_into_place() ("写入失败："; the file is removed).
    Result<void> close();
    Result<void> move_into_place();
    // Where move_into_place() puts it: `dest` below the open folder `dir`,
    // which may be another than the temporary's. On another file system the
    // content is copied there (flushed) first.
    void set_destination(int dir, std::string dest) {
        dest_dir_ = dir;
        dest_ = std::move(dest);
    }
    std::uint64_t size() const { return size_; }
    // Closes and removes the file, unless it was moved.
    void discard();

private:
    friend class UnnamedFile;
    TempFile(int dir, std::string tmp, std::string dest, int fd)
        : dir_(dir), dest_dir_(dir), tmp_(std::move(tmp)), dest_(std::move(dest)), fd_(fd) {}
    Result<void> move_across();
    int dir_ = -1, dest_dir_ = -1;  // not owned
    std::string tmp_, dest_;        // relative to dir_ and dest_dir_; tmp_ empty: nothing to remove
    Fd fd_;
    std::uint64_t size_ = 0;
    WriteBehind behind_;
    static constexpr std::size_t kCopyBuffer = 256u << 10;
    std::vector<std::uint8_t> copy_buf_;  // copy_from's, where the kernel does not copy
};

// Writes `data` to `dest` so that dest only ever holds its old content or the
// complete new content: creates missing parent folders ("创建目录失败："),
// writes and flushes a fresh temporary file ("写入失败："), then moves it over
// dest ("写入失败："), replacing a read-only file too. After a failure the
// temporary file is gone; folders it created stay.
Result<void> write_file_atomic(const std::string& dest, std::span<const std::uint8_t> data);

// create_parent_dirs, then TempFile::create for a path: the start of a
// streamed replacement of dest.
Result<TempFile> begin_replace(const std::string& dest);

// A file written without a name (O_TMPFILE) in dest's folder. No other
// process can reach it, and abandoning it (on any failure, or when the
// process dies) leaves nothing behind, not even the folders create() made
// for it. publish() gives it dest's name with the guarantee of
// write_file_atomic. This lets a writer stream its output and still decide
// at the very end whether anything appears on disk.
class UnnamedFile {
public:
    // nullopt when this route is unavailable: a NUL in dest, a missing folder
    // that cannot be made, or a file system without unnamed files. The caller
    // then writes another way.
    static std::optional<UnnamedFile> create(const std::string& dest);

    UnnamedFile(UnnamedFile&& o) noexcept;
    UnnamedFile& operator=(UnnamedFile&&) = delete;
    ~UnnamedFile();

    // Writes `data` at `offset` ("写入失败：" + OS error).
    Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
    // Makes the file `length` bytes long; what was never written reads as
    // zeros and takes no room where the file system keeps holes
    // ("写入失败：").
    Result<void> set_length(std::uint64_t length);
    // For a writer in another process, handed the descriptor.
    int fd() const { return fd_.fd; }

    // Flushes the file, gives it a fresh temporary name and moves that over
    // dest ("写入失败：" + OS error). Where the system cannot name an unnamed
    // file (no /proc), its content is copied to a TempFile instead.
    Result<void> publish();

private:
    UnnamedFile(int fd, std::string dest, std::vector<std::string> created)
        : fd_(fd), dest_(std::move(dest)), created_(std::move(created)) {}
    Fd fd_;
    std::string dest_;
    std::vector<std::string> created_;  // folders made for it, deepest first
    WriteBehind behind_;
};

// The outcome of every ticket of a batch, 0 to size() - 1: only the
// failures are kept, as nearly every file of a large batch takes its name
// (a result for each of 250,000 files would be a dozen MiB).
class MoveOutcomes {
public:
    MoveOutcomes() = default;
    explicit MoveOutcomes(std::size_t all_done) : size_(all_done) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Ticket t's outcome; t below size() (at() throws std::out_of_range past it).
    Result<void> operator[](std::size_t t) const {
        const auto it = failed_.find(t);
        if (it == failed_.end()) return {};
        return std::unexpected(it->second);
    }
    Result<void> at(std::size_t t) const;
    // How many tickets failed.
    std::size_t failures() const { return failed_.size(); }

    // One ticket more, done until set() says otherwise.
    std::size_t add() { return size_++; }
    void set(std::size_t t, Result<void> r) {
        if (r)
            failed_.erase(t);
        else
            failed_.insert_or_assign(t, std::move(r).error());
    }
    // The tickets of `later` after these, counting on from size().
    void append(MoveOutcomes&& later);

    class iterator {
    public:
        using value_type = Result<void>;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(const MoveOutcomes* o, std::size_t t) : o_(o), t_(t) {}
        Result<void> operator*() const { return (*o_)[t_]; }
        iterator& operator++() {
            ++t_;
            return *this;
        }
        iterator operator++(int) {
            iterator was = *this;
            ++t_;
            return was;
        }
        bool operator==(const iterator& o) const { return t_ == o.t_; }

    private:
        const MoveOutcomes* o_ = nullptr;
        std::size_t t_ = 0;
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size_}; }

private:
    std::size_t size_ = 0;
    std::unordered_map<std::size_t, Failure> failed_;
};

// The batch behind StagedWriter: closed files (and links) whose destination
// is set, each waiting for one flush of its file system before it is moved
// there. Files are moved in the order they were added, so the last file
// added for a name is the one that stays.
//
// Once enough bytes or files wait, a flush starts on a thread of its own and
// takes every file added so far along, so that the disk works while the batch
// still grows and the last flush finds little left. It moves its files once
// its flush is done and the flush before it has moved its own; the next
// flush overlaps those moves. Whatever the timing, a file is moved only
// after its bytes were flushed and after every file added before it. Files
// waiting for a flush are bounded in number (a few thousand): add() waits
// for a flush under way rather than queue more.
//
// Destroyed without settle(), it waits for the flushes under way (their
// files do take their names) and removes every file not handed to one.
class FlushChain {
public:
    FlushChain() = default;
    ~FlushChain();
    FlushChain(const FlushChain&) = delete;
    FlushChain& operator=(const FlushChain&) = delete;

    // Flushes file system `dev`, reached through the open `fd` (duplicated
    // here; the caller keeps its own), before moving any file added after
    // this. Once per file system is enough; repeats are ignored.
    void cover(std::uint64_t dev, int fd);
    // Adds a closed file; `bytes`: what of it waits for a flush. Returns its
    // ticket, counting from 0 in the order of adding.
    std::size_t add(TempFile file, std::uint64_t bytes);
    // Flushes what is left and moves every file added into place; returns
    // once each has its outcome.
    void settle();
    // settle(), then the outcome of every ticket ("写入失败：" where a move
    // failed); closes the descriptors cover() kept. Tickets count from 0 again.
    MoveOutcomes finish();

private:
    struct Batch;
    struct Queued {
        TempFile file;
        std::size_t ticket;
    };
    bool launch();
    void reap(bool all);
    void reap_oldest();

    std::vector<std::pair<std::uint64_t, Fd>> devices_;  // one open descriptor per file system
    std::vector<Queued> queued_;                          // not handed to a flush yet
    MoveOutcomes outcomes_;                               // by ticket
    std::uint64_t unflushed_ = 0;                         // bytes added since the last flush began
    std::deque<std::unique_ptr<Batch>> batches_;          // under way, in the order they were started
};

// A folder below root that a StagedWriter holds open, and its file system.
struct HeldFolder {
    Fd fd;
    std::uint64_t dev = 0;
};

// Writes many files below one folder, `root`, each with the guarantee of
// write_file_atomic, but with one flush per file system for the whole batch
// instead of one per file: a flush costs about half a millisecond per file,
// which dominates extracting thousands of small entries.
//
// Names are relative to root and are resolved without following links:
// root itself may be a link (the user chose it), but no folder below it is
// entered through one, and nothing is created outside it. Missing folders
// are made at once; each file goes to its own temporary file at once
// (unflushed, nothing held in memory), beside its destination, or in root
// for a file written ahead of its turn on another thread (open_ahead);
// commit() flushes them all and moves each into place in the order they
// were finished. In a large batch, flushes started along the way move the
// files they covered into place as soon as they are done, still in that
// order and never before their bytes are on disk.
//
// What can be observed equals the files written one after another: where a
// name needs a folder at the path of a staged file, the staged files are
// committed first, so that the folder fails as it would after a real write.
// A writer destroyed without commit() removes every temporary file.
//
// A discarding writer (discard = true) takes the same calls, checks the
// same names and answers every one as written, but touches no file:
// extraction through it decodes and checks every entry and writes nothing
// (an archive's test).
class StagedWriter {
public:
    explicit StagedWriter(std::string root, bool discard = false);
    StagedWriter(const StagedWriter&) = delete;
    StagedWriter& operator=(const StagedWriter&) = delete;

    // One file being written. Move-only; destroying an unfinished one
    // removes its temporary file.
    class File {
    public:
        // Appends bytes ("写入失败：" on failure; the file is then discarded).
        Result<void> write(std::span<const std::uint8_t> data);
        // Writes at `offset`; bytes skipped over stay a hole, read as zeros
        // (as write(), the file is discarded on failure).
        Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
        // Extends the file to `length` with a hole (a content that ends in
        // zeros never written), as write() on failure.
        Result<void> set_length(std::uint64_t length);
        // Closes its descriptor once the last bytes are written, as finish()
        // would: a file waiting for its turn need not hold one ("写入失败："
        // on failure; the file is then discarded).
        Result<void> close() { return discard_ ? Result<void>() : tmp_.close(); }
        // Gives the file what its archive states of it (file_meta.hpp), once
        // its last bytes are written.
        void restore(const FileMeta& meta) {
            if (!discard_) apply_meta(tmp_.fd(), meta);
        }

    private:
        friend class StagedWriter;
        File(TempFile t, std::string name, bool ahead = false, bool discard = false,
             std::shared_ptr<const HeldFolder> in = {})
            : in_(std::move(in)), tmp_(std::move(t)), name_(std::move(name)), ahead_(ahead), discard_(discard) {}
        // The folder a file opened ahead has its temporary in, where that is
        // its destination's folder rather than root: kept open until the
        // file is queued (declared before tmp_, so it outlives it).
        std::shared_ptr<const HeldFolder> in_;
        TempFile tmp_;
        std::string name_;  // normalised, relative to root
        bool ahead_;        // from open_ahead(): in root, its folder not looked up yet
        bool discard_;      // of a discarding writer: no file behind it
    };

    // open() for a file written on another thread, ahead of its turn: safe
    // to call from several threads at once, and alongside the writer's own
    // calls. The temporary goes to the file's folder where the writer has
    // that open already and the file opened ahead before it went to the
    // same folder, else to root itself (made when missing, as by open());
    // nothing else is touched: finish() looks up the folder and
    // gives the file its name, in turn, with the outcome open() would have
    // had at that point. On a file system other than root's, a file is
    // copied to its folder when it is moved into place.
    Result<File> open_ahead(std::string_view name);
    // Whether files may be opened ahead: root is writable, or still to be
    // made. Where it is not (a read-only folder with writable folders
    // below), files are opened beside their destinations, in turn.
    bool can_open_ahead() const;

    // Makes the folders of `name` ("创建目录失败：", or "写入失败：" where an
    // existing folder cannot be opened) and its temporary file ("写入失败：").
    // `name`: components separated by '/'; empty and "." components are
    // skipped, ".." and a name without a last component fail (EINVAL).
    Result<File> open(std::string_view name);
    // Closes a written file and queues it for commit; returns its ticket.
    Result<std::size_t> finish(File&& file);
    // open + write + finish in one call.
    Result<std::size_t> stage(std::string_view name, std::span<const std::uint8_t> data);
    // Queues a symbolic link at `name` pointing at `target`, as finish()
    // queues a file (the target is taken as it is: the caller decides where
    // it may lead). Folders below root are still never entered through a
    // link, this one included.
    Result<std::size_t> link(std::string_view name, std::string_view target,
                             std::optional<std::int64_t> mtime = std::nullopt);
    // Makes `name` a hard link to `existing`, a file in place below root
    // (both resolved as open() resolves names; `existing` must be a regular
    // file, never a link): linked at a temporary name beside `name` and
    // moved over it at once, outside the batch. "写入失败：" with the
    // system's error (EXDEV, EPERM, EMLINK where the file system cannot
    // link); nothing is left after a failure.
    Result<void> hard_link(std::string_view name, std::string_view existing);
    // Queues a copy of `existing` (a regular file in place below root, as
    // for hard_link) at `name`, holes kept, as finish() queues a file.
    Result<std::size_t> copy(std::string_view name, std::string_view existing);
    // A folder entry: makes the folder `name` (a trailing "/" allowed) and
    // those above it, as open() makes a file's folders; `meta` is given to it
    // in commit(), once everything below it is in place, deepest first.
    Result<void> folder_entry(std::string_view name, const FileMeta& meta);
    // Flushes, then moves every queued file into place and gives the folder
    // entries their meta. Element t is the outcome of ticket t ("写入失败："
    // when its move failed).
    MoveOutcomes commit();

private:
    struct Place {
        std::string norm, parent, leaf;  // the normalised name, its folder and its last segment
    };
    static Result<Place> place(std::string_view name);
    Result<std::pair<int, std::string>> existing_file(std::string_view name);
    Result<std::size_t> queue(TempFile file, std::string name, int fd);
    Result<std::size_t> enqueue(TempFile file, std::string name, std::uint64_t bytes);
    Result<int> folder(const std::string& rel);
    Result<int> root_fd();
    void commit_staged();

    std::string root_path_;
    bool discard_ = false;
    std::size_t discarded_ = 0;  // tickets a discarding writer gave out since its last commit
    std::mutex root_m_;  // root_ is opened by whichever thread needs it first
    Fd root_;
    std::uint64_t root_dev_ = 0;
    // Open folders below root by relative path (root itself is ""): the
    // temporaries of queued files are named relative to them.
    // Shared with open_ahead() on other threads, under folders_m_: a file
    // opened ahead whose folder is open already gets its temporary there,
    // so that its move stays within one folder and root does not hold (and
    // lock for) every temporary of the batch.
    std::unordered_map<std::string, std::shared_ptr<const HeldFolder>> folders_;
    std::vector<std::shared_ptr<const HeldFolder>> retired_folders_;  // looked up again, still named by queued files
    std::mutex folders_m_;
    std::string last_ahead_folder_;  // of the file opened ahead before, under folders_m_
    FlushChain chain_;                 // declared after the folders: destroyed first
    // Hashes of the names of the files added to chain_ since it was last
    // settled: a batch of 250,000 small files would hold every name twice
    // over. A hash that two names share only settles the batch early.
    std::unordered_set<std::size_t> staged_names_;
    static std::size_t name_key(std::string_view name) { return std::hash<std::string_view>{}(name); }
    std::vector<std::pair<std::string, FileMeta>> folder_metas_;  // folder entries, given their meta in commit()
};

}  // namespace vl
