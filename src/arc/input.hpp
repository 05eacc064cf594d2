// The bytes libarchive reads: the volumes of a set as one stream, with reads
// in fixed blocks (memory stays bounded whatever the archive), seeks for the
// formats that jump (7z keeps its index at the end), and the streamed
// compressions (gzip, zstd, xz, bzip2) decoded here, ahead of the reader on
// a thread of their own, so that decoding overlaps the walk and the writing.
// zlib is used for gzip because libarchive's own gzip reader does not check
// each member's CRC-32 and length.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/io/read.hpp"
#include "base/result.hpp"

struct archive;

namespace vl::arc {

// The outer compression Input decodes itself; none for every other stream
// (plain formats, and lz4, which libarchive's filter decodes).
enum class Codec : std::uint8_t { none, gzip, zstd, xz, bzip2 };

class Input {
public:
    // Opens nothing yet: measures every volume ("无法打开文件：",
    // "读取文件信息失败：" + OS error) and, for gzip, reads the trailer's
    // length. `codec` is what the first bytes named. `start`: where the
    // archive begins in the first volume (after a stub); only without a
    // codec. Offsets libarchive sees and the sizes below count from there.
    static Result<Input> open(std::vector<std::string> volumes, Codec codec, std::uint64_t start = 0);
    Input(Input&&) noexcept;
    Input& operator=(Input&&) = delete;
    ~Input();  // stops the decoding thread, if any, and waits for it

    // Hands this input to `a` (callbacks and client data), starts decoding
    // ahead when there is a codec, and opens `a`. The Input must stay where
    // it is until `a` is closed.
    int attach(archive* a);

    // Reads up to out.size() bytes at `at` (counted from the archive's
    // start) of the joined volumes, apart from the stream libarchive reads:
    // for checks of a structure before it is handed over. The count read,
    // short only at the end; "无法打开文件：" or "读取失败：" + OS error.
    Result<std::size_t> read_at(std::uint64_t at, std::span<std::uint8_t> out) const;

    bool gzip() const { return codec_ == Codec::gzip; }
    bool decodes() const { return codec_ != Codec::none; }
    std::uint64_t total_size() const { return total_ - start_; }
    // Archive bytes read so far; when decoding, as far as the decoded bytes
    // handed to libarchive reach.
    std::uint64_t consumed() const { return codec_ == Codec::none ? pos_ - start_ : handed_pos_; }
    // The uncompressed size the gzip trailer claims, when the stream is small
    // enough that the claim must be exact (deflate expands at most 1032:1,
    // so below 4 GiB / 1032 the 32-bit length field cannot have wrapped) and
    // its first member is the whole file (the trailer of joined members is
    // the last one's alone); else 0.
    std::uint64_t gzip_claimed_size() const { return gzip_claim_; }
    // Set when the last failure was an integrity check failing (the gzip
    // CRC-32 or length, the zstd frame checksum).
    bool check_failed() const { return check_failed_; }

    // Why a read of the raw bytes or their decoding failed; the text is
    // static or held here, never allocated on the decoding thread.
    struct ReadFailure {
        int err = 0;
        char what[112] = {};
        bool check = false;
    };

private:
    struct Volume {
        std::string path;
        std::uint64_t size = 0;
    };
    class Ahead;
    Input() = default;

    // The next block of the volumes: its length, 0 at the end, -1 with
    // `failure` set on a failed read.
    long next_raw(ReadFailure& failure);
    long read_raw(archive* a, const void** out);
    long read_ahead(archive* a, const void** out);
    std::int64_t skip(std::int64_t n);
    std::int64_t seek(std::int64_t offset, int whence);

    static long read_cb(archive* a, void* self, const void** out);
    static std::int64_t skip_cb(archive* a, void* self, std::int64_t n);
    static std::int64_t seek_cb(archive* a, void* self, std::int64_t offset, int whence);

    std::vector<Volume> volumes_;
    std::uint64_t total_ = 0;
    std::uint64_t start_ = 0;  // where the archive begins: never read before
    std::uint64_t pos_ = 0;  // position in the joined volumes (the decoding thread's while it runs)
    std::size_t open_index_ = SIZE_MAX;
    Fd fd_;
    Bytes raw_;  // a block of archive bytes
    Codec codec_ = Codec::none;
    std::uint64_t gzip_claim_ = 0;
    bool check_failed_ = false;
    // The reading side of the decoder: where the handed bytes reach, and
    // the end once it has been handed on.
    std::uint64_t handed_pos_ = 0;
    bool ended_ = false;
    ReadFailure end_failure_;
    bool end_failed_ = false;
    std::unique_ptr<Ahead> ahead_;  // last: stopped before anything it reads is gone
};

}  // namespace vl::arc
