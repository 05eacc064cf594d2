// The libzip source the reader opens archives through: reads of a descriptor
// we opened, with a block cache, plus the workarounds for what libzip 1.7.3
// does differently from what the engine needs (see libzip_source.cpp).
#pragma once

#include <zip.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/io/read.hpp"

namespace vl::zipread {

class Source {
public:
    // What libzip is doing while it reads: the source acts on the reads of
    // the directory and of an entry's opening.
    enum class Phase { idle, directory, entry };

    Source(Fd fd, std::uint64_t size);
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source();

    // A libzip source reading through this object, which must outlive it;
    // null with `err` set on failure. libzip owns the source once an archive
    // is opened from it.
    zip_source_t* make(zip_error_t* err);

    // The archive as libzip and the reader see it, once framed: the file's
    // bytes [base, body_end), then `gap` zero bytes, then `end` (the end
    // record with its comment length set to 0). The shift `base` drops data
    // in front of an archive whose offsets count from its own start; cutting
    // the file after the end record hides the rest of the comment (end record
    // look-alikes libzip would try one by one, each with a full read of the
    // directory); the gap hides a ZIP64 locator look-alike (the tail of a
    // name) in front of the end record.
    struct Frame {
        std::uint64_t base = 0;
        std::uint64_t body_end = 0;
        std::size_t gap = 0;
        std::array<std::uint8_t, 22> end{};
    };
    // Frames the archive: every later read, size() included, is of the view.
    void set_frame(const Frame& f);
    const std::optional<Frame>& frame() const { return frame_; }

    std::uint64_t size() const { return size_; }
    // The descriptor read from (owned here).
    int fd() const { return fd_.fd; }
    // The file's own size, framed or not.
    std::uint64_t file_size() const { return file_size_; }
    void set_phase(Phase p) { phase_ = p; }

    // Reads exactly buf.size() bytes at `at` of the view unless it ends
    // first (through the block cache when fewer than a block): the count
    // read, or -1 with the system error code in read_errno().
    ssize_t read_at(std::span<std::uint8_t> buf, std::uint64_t at);
    // The same at an offset of the file itself, whatever the frame.
    ssize_t read_file_at(std::span<std::uint8_t> buf, std::uint64_t at);
    int read_errno() const { return read_errno_; }

    // Whether libzip read a record of this raw name (as libzip reports it)
    // and CRC-32 with bit 11 hidden from it, so that the name still decodes
    // as flagged UTF-8.
    bool utf8_flag_hidden(std::string_view raw_name, std::uint32_t crc) const;

    // Local header offsets (sorted) the entry phase watches for: a read of
    // a header's name and extra length fields shows that libzip opens the
    // entry at that header.
    void watch_local_headers(std::vector<std::uint64_t> sorted_offsets) { watched_ = std::move(sorted_offsets); }
    // The watched headers libzip read since the last call, which forgets them.
    std::vector<std::uint64_t> take_headers_read() { return std::move(headers_read_); }

private:
    bool cache(std::uint64_t at, std::size_t n);
    void mend_central_headers(std::span<std::uint8_t> buf, std::uint64_t buf_at);
    void note_short_extra_tail(std::span<const std::uint8_t> buf, std::uint64_t buf_at, std::uint64_t at,
                               std::size_t len);
    void zero_noted(std::span<std::uint8_t> buf, std::uint64_t buf_at);
    std::string bytes_at(std::span<const std::uint8_t> buf, std::uint64_t buf_at, std::uint64_t at, std::size_t n);
    void note_header_reads(std::uint64_t at, std::uint64_t len);
    zip_int64_t on_read(std::uint8_t* buf, std::uint64_t len);
    zip_int64_t on_seek(void* data, zip_uint64_t len);
    static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd);

    Fd fd_;
    std::uint64_t size_ = 0;
    std::uint64_t file_size_ = 0;
    std::optional<Frame> frame_;
    std::uint64_t pos_ = 0;  // libzip's read position
    zip_error_t error_{};
    Phase phase_ = Phase::idle;
    int read_errno_ = 0;
    // The last block read for small reads: file bytes [block_at_, block_at_ + block_len_).
    std::vector<std::uint8_t> block_;
    std::uint64_t block_at_ = 0;
    std::size_t block_len_ = 0;
    // Raw name + CRC-32 (u32 LE) of the records whose bit 11 was hidden.
    std::unordered_set<std::string> utf8_flagged_;
    // Bytes of the view served as zeros in the directory phase: offset, length.
    std::vector<std::pair<std::uint64_t, std::size_t>> zeroed_;
    std::vector<std::uint64_t> watched_;
    std::vector<std::uint64_t> headers_read_;
};

}  // namespace vl::zipread
