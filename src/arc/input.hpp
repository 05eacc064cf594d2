// The bytes libarchive reads: the volumes of a set as one stream, with reads
// in fixed blocks (memory stays bounded whatever the archive), seeks for the
// formats that jump (7z keeps its index at the end), and gzip decoded here
// with zlib, whose per-member CRC-32 and length checks libarchive's own gzip
// reader does not make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "base/io/read.hpp"
#include "base/result.hpp"

struct archive;

namespace vl::arc {

class Input {
public:
    // Opens nothing yet: measures every volume ("无法打开文件：",
    // "读取文件信息失败：" + OS error) and reads the first bytes to tell gzip.
    static Result<Input> open(std::vector<std::string> volumes);
    Input(Input&&) noexcept;
    Input& operator=(Input&&) = delete;
    ~Input();

    // Hands this input to `a` (callbacks and client data) and opens it.
    // The Input must stay where it is until `a` is closed.
    int attach(archive* a);

    bool gzip() const { return gzip_; }
    std::uint64_t total_size() const { return total_; }
    std::uint64_t consumed() const { return pos_; }  // archive bytes read so far
    // The uncompressed size the gzip trailer claims, when the stream is small
    // enough that the claim must be exact (deflate expands at most 1032:1,
    // so below 4 GiB / 1032 the 32-bit length field cannot have wrapped).
    std::uint64_t gzip_claimed_size() const { return gzip_claim_; }
    // Set when the last failure was a gzip check (CRC-32 or length) failing.
    bool check_failed() const { return check_failed_; }

private:
    struct Volume {
        std::string path;
        std::uint64_t size = 0;
    };
    Input() = default;

    long read_raw(archive* a, const void** out);  // the next block of the volumes
    long read_gzip(archive* a, const void** out);
    std::int64_t skip(std::int64_t n);
    std::int64_t seek(std::int64_t offset, int whence);

    static long read_cb(archive* a, void* self, const void** out);
    static std::int64_t skip_cb(archive* a, void* self, std::int64_t n);
    static std::int64_t seek_cb(archive* a, void* self, std::int64_t offset, int whence);

    std::vector<Volume> volumes_;
    std::uint64_t total_ = 0;
    std::uint64_t pos_ = 0;  // position in the joined volumes
    std::size_t open_index_ = SIZE_MAX;
    Fd fd_;
    Bytes raw_;  // a block of archive bytes
    bool gzip_ = false;
    std::uint64_t gzip_claim_ = 0;
    bool check_failed_ = false;
    // gzip state
    z_stream z_{};
    bool z_ready_ = false;
    bool z_member_done_ = false;  // between members: what follows may be another, or the end
    const std::uint8_t* raw_next_ = nullptr;
    std::size_t raw_left_ = 0;
    Bytes out_;  // a block of decoded bytes
};

}  // namespace vl::arc
