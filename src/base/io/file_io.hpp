// Whole-file reading with the engine's size limit, and atomic whole-file
// writing through a ".vlpart" file beside the destination.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/result.hpp"

struct stat;

namespace vl {

inline constexpr std::uint64_t kMaxReadableFile = 524288000;  // 500 MiB
inline constexpr std::string_view kPartSuffix = ".vlpart";

// "文件超过 500MB，桌面版当前版本建议单个文件不超过此大小"
std::string size_limit_message();

// Reads the whole file at `path`. Refuses files whose reported size exceeds
// kMaxReadableFile, and stops with the same message if the file grows past it
// while being read (pipes and device files report no useful size).
// Messages: "无法打开文件：", "读取文件信息失败：", "读取失败：" + OS error, or
// the size message. Nothing stays open after any outcome.
Result<Bytes> read_file_limited(const std::string& path);

// Writes `data` to `dest` so that dest only ever holds its old content or the
// complete new content: creates missing parent folders ("创建目录失败："),
// writes and flushes dest + ".vlpart" ("写入失败："), then renames it over dest
// ("写入失败："), replacing a read-only file too. After a failure the .vlpart
// file and any created folders stay; the next write to dest reuses them.
Result<void> write_file_atomic(const std::string& dest, std::span<const std::uint8_t> data);

// open(path, O_RDONLY | O_CLOEXEC) that never waits: opening a FIFO no
// process writes to would otherwise block forever (it then reads as empty).
// Reads on the descriptor block as usual. The descriptor, or -1 with errno.
int open_for_reading(const std::string& path);

// Owns an open file descriptor and closes it when it goes away.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int release() { return std::exchange(fd, -1); }
};

// read_file_limited in two steps, for readers that may need only parts of a
// file: open_input opens and measures it (the same checks and messages up to
// the size limit), read_input then reads it whole from its start.
struct InputFile {
    Fd f;
    std::uint64_t size = 0;  // the size the system reported
    bool regular = false;    // a regular file: its size can be trusted for reading parts
};
Result<InputFile> open_input(const std::string& path);
Result<Bytes> read_input(InputFile& in);

// Reads until `out` is full or the file ends: the count read, or
// "读取失败：" + OS error. `offset` < 0 reads at the current position (pipes
// work); otherwise at that offset, leaving the position alone.
Result<std::size_t> read_full(int fd, std::span<std::uint8_t> out, off_t offset);

// Writes all of `data`, repeating writes the system reports as interrupted;
// a write that accepts no bytes is an error. Messages: "写入失败：" + OS error.
Result<void> write_all(int fd, std::span<const std::uint8_t> data);

// For long sequential writes: once the file has grown 32 MiB past `mark`,
// hands the bytes from `mark` to `end` to the disk without waiting and sets
// mark to end, so that the flush before the final move finds little left.
void write_out_behind(int fd, std::uint64_t end, std::uint64_t& mark);

// Parent-folder creation of write_file_atomic on its own ("创建目录失败：").
Result<void> create_parent_dirs(const std::string& dest);

// Temporary name number i for dest: dest + ".vlpart", then dest + ".1.vlpart"…
// Writers that must not take the first (it is their own input) go on to the next.
inline constexpr int kMaxTempNames = 16;
std::string temp_name(const std::string& dest, int i);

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

    // Writes `data` at `offset` ("写入失败：" + OS error). Writing out to the
    // disk starts in the background as the file grows, so that the flush in
    // publish() finds little left to do.
    Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data);

    // Flushes the file, names it dest + ".vlpart" and moves that over dest
    // ("写入失败：" + OS error). A leftover at the temporary name is replaced,
    // but never `keep` (the writer's own input) nor a link: the next free
    // temporary name is taken then. Where the system cannot name an unnamed
    // file (no /proc), its content is copied to the temporary name instead.
    Result<void> publish(const struct stat* keep = nullptr);

private:
    UnnamedFile(int fd, std::string dest, std::vector<std::string> created)
        : fd_(fd), dest_(std::move(dest)), created_(std::move(created)) {}
    Fd fd_;
    std::string dest_;
    std::vector<std::string> created_;  // folders made for it, deepest first
    std::uint64_t written_out_ = 0;     // bytes before this are on their way to the disk
};

// Writes many files, each with the guarantee of write_file_atomic (the
// destination holds its old content or the complete new one), but with one
// flush per file system for the whole batch instead of one per file: a flush
// costs about half a millisecond per file, which dominates extracting
// thousands of small entries.
//
// Each file is written to dest + ".vlpart" right away (unflushed, nothing
// held in memory); commit() flushes them all and then moves each into place
// in the order they were finished. Staging the same temporary file again
// before commit (the same name requested twice, or two names that reach the
// same path) first completes the earlier one, so the later content wins as
// it would with one write_file_atomic per file. Temporaries not committed
// stay behind like those of a failed write.
class StagedWriter {
public:
    StagedWriter() = default;
    ~StagedWriter();
    StagedWriter(const StagedWriter&) = delete;
    StagedWriter& operator=(const StagedWriter&) = delete;

    // One temporary file being written. Move-only; destroying an unfinished
    // one removes its temporary file.
    class File {
    public:
        File(File&& o) noexcept;
        File& operator=(File&&) = delete;
        ~File();
        // Appends bytes ("写入失败：" on failure; the file is then discarded).
        Result<void> write(std::span<const std::uint8_t> data);

    private:
        friend class StagedWriter;
        File(int fd, std::string dest, std::string tmp) : fd_(fd), dest_(std::move(dest)), tmp_(std::move(tmp)) {}
        void discard();
        int fd_ = -1;
        std::string dest_, tmp_;
    };

    // Creates parent folders ("创建目录失败：") and the temporary file ("写入失败：").
    Result<File> open(const std::string& dest);
    // Closes a written file and queues it for commit; returns its ticket.
    Result<std::size_t> finish(File&& file);
    // open + write + finish in one call.
    Result<std::size_t> stage(const std::string& dest, std::span<const std::uint8_t> data);
    // Flushes, then moves every queued file into place. Element t is the
    // outcome of ticket t ("写入失败：" when its move failed).
    std::vector<Result<void>> commit();

private:
    struct Pending {
        std::string dest, tmp;
        std::uint64_t dev = 0, ino = 0;
        bool moved = false;
    };
    void complete_early(std::size_t ticket);
    void flush_device(std::uint64_t dev, int fd);
    std::vector<Pending> pending_;
    std::vector<Result<void>> results_;
    std::vector<std::pair<std::uint64_t, int>> device_fds_;  // one open fd per file system, for the flush
    // Flushes started while files are still being staged, so that the disk
    // works alongside and the flush in commit() finds less to do.
    void start_early_flush();
    std::string last_parent_;      // folder of the last file opened
    std::uint64_t unflushed_ = 0;  // bytes staged since the last early flush began
    std::thread early_flush_;
    std::atomic<bool> early_flush_done_{false};
    // Tickets of queued files whose destination ends in ".vlpart" (another
    // file's temporary name), by the destination lexically normalised.
    std::unordered_multimap<std::string, std::size_t> part_dests_;
};

}  // namespace vl
