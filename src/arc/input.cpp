#include "arc/input.hpp"

#include <archive.h>
#include <bzlib.h>
#include <lzma.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "base/messages.hpp"

namespace vl::arc {
namespace {

constexpr std::size_t kBlock = 256 * 1024;
constexpr std::uint64_t kExactClaimBelow = (std::uint64_t{1} << 32) / 1032;
// Decoded blocks in flight: one held by libarchive, the rest decoded ahead
// of it. Memory stays at kDepth * kBlock whatever the archive.
constexpr std::size_t kDepth = 8;
// As libarchive's xz reader: a stream that needs more memory than this to
// decode is refused rather than allocated for.
constexpr std::uint64_t kXzMemLimit = std::uint64_t{1} << 30;

using ReadFailure = Input::ReadFailure;

void describe(ReadFailure& f, int err, bool check, const char* codec, const char* why) {
    f.err = err;
    f.check = check;
    std::snprintf(f.what, sizeof f.what, "%s: %s", codec, why ? why : "data error");
}

// One outer compression. run() decodes from `in` into `out`, moving both
// past what it used; `last` says that `in` holds the last bytes of the
// input. It stops when `out` is full (more), when `in` is used up and more
// input could follow (more), at the end of the stream (end: whatever
// follows is ignored), when the input ends inside the stream (truncated),
// or on damage (bad, with `failure` set).
class Decoder {
public:
    enum class Step : std::uint8_t { more, end, truncated, bad };
    virtual ~Decoder() = default;
    virtual Step run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out, bool last, ReadFailure& failure) = 0;
};

// A call that used no input and gave no output: at the end of the input the
// stream is cut short; before it, the library cannot go on with what it has.
Decoder::Step stalled(std::span<const std::uint8_t> in, bool last, ReadFailure& failure, const char* codec) {
    if (in.empty() && last) return Decoder::Step::truncated;
    describe(failure, EILSEQ, false, codec, "no progress");
    return Decoder::Step::bad;
}

// gzip members may follow each other (gzip file1 file2 > both.gz); anything
// else after a member is padding, as gzip(1) treats it.
class GzipDecoder final : public Decoder {
public:
    bool init() { return ready_ = inflateInit2(&z_, 15 + 16) == Z_OK; }
    ~GzipDecoder() override {
        if (ready_) inflateEnd(&z_);
    }
    Step run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out, bool last, ReadFailure& failure) override {
        while (!out.empty()) {
            if (member_done_) {
                if (in.empty()) return last ? Step::end : Step::more;
                if (in[0] != 0x1F) return Step::end;
                inflateReset(&z_);
                member_done_ = false;
            }
            z_.next_in = const_cast<Bytef*>(in.data());
            z_.avail_in = static_cast<uInt>(in.size());
            z_.next_out = out.data();
            z_.avail_out = static_cast<uInt>(out.size());
            const int rc = inflate(&z_, Z_NO_FLUSH);
            const std::size_t used = in.size() - z_.avail_in, made = out.size() - z_.avail_out;
            in = in.subspan(used);
            out = out.subspan(made);
            if (rc == Z_STREAM_END) {
                member_done_ = true;
            } else if (rc == Z_OK || rc == Z_BUF_ERROR) {
                if (in.empty()) return last ? Step::truncated : Step::more;
            } else {
                // zlib gives every kind of damage one code (Z_DATA_ERROR) and
                // tells its trailer checks ("incorrect data check", "incorrect
                // length check") only in its text: classified here, once.
                const std::string_view why = z_.msg ? z_.msg : "";
                describe(failure, EILSEQ, why.starts_with("incorrect") && why.ends_with("check"), "gzip", z_.msg);
                return Step::bad;
            }
        }
        return Step::more;
    }

private:
    z_stream z_{};
    bool ready_ = false;
    bool member_done_ = false;  // between members: what follows may be another, or the end
};

// Frames follow each other (zstd handles skippable ones itself); each
// frame's checksum, where it has one, is checked by the library.
class ZstdDecoder final : public Decoder {
public:
    bool init() { return (d_ = ZSTD_createDCtx()) != nullptr; }
    ~ZstdDecoder() override { ZSTD_freeDCtx(d_); }
    Step run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out, bool last, ReadFailure& failure) override {
        while (!out.empty()) {
            ZSTD_inBuffer ib{in.data(), in.size(), 0};
            ZSTD_outBuffer ob{out.data(), out.size(), 0};
            const std::size_t rc = ZSTD_decompressStream(d_, &ob, &ib);
            if (ZSTD_isError(rc)) {
                describe(failure, EILSEQ, ZSTD_getErrorCode(rc) == ZSTD_error_checksum_wrong, "zstd",
                         ZSTD_getErrorName(rc));
                return Step::bad;
            }
            const bool moved = ib.pos > 0 || ob.pos > 0;
            in = in.subspan(ib.pos);
            out = out.subspan(ob.pos);
            // 0: a frame ended and all of it was given out. A call on no input
            // after that only asks for the next frame's header.
            if (moved) frame_done_ = rc == 0;
            if (in.empty() && (ob.pos < ob.size || !moved)) {
                if (!last) return Step::more;
                return frame_done_ ? Step::end : Step::truncated;
            }
        }
        return Step::more;
    }

private:
    ZSTD_DCtx* d_ = nullptr;
    bool frame_done_ = false;
};

// Streams may follow each other, with stream padding between them.
class XzDecoder final : public Decoder {
public:
    bool init() { return ready_ = lzma_stream_decoder(&s_, kXzMemLimit, LZMA_CONCATENATED) == LZMA_OK; }
    ~XzDecoder() override {
        if (ready_) lzma_end(&s_);
    }
    Step run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out, bool last, ReadFailure& failure) override {
        while (!out.empty()) {
            s_.next_in = in.data();
            s_.avail_in = in.size();
            s_.next_out = out.data();
            s_.avail_out = out.size();
            const lzma_ret rc = lzma_code(&s_, last ? LZMA_FINISH : LZMA_RUN);
            const bool moved = s_.avail_in != in.size() || s_.avail_out != out.size();
            in = in.subspan(in.size() - s_.avail_in);
            out = out.subspan(out.size() - s_.avail_out);
            switch (rc) {
                case LZMA_STREAM_END: return Step::end;
                case LZMA_OK:
                case LZMA_BUF_ERROR:
                    if (in.empty() && !last) return Step::more;
                    if (!moved) return stalled(in, last, failure, "xz");
                    break;
                case LZMA_MEM_ERROR:
                case LZMA_MEMLIMIT_ERROR:
                    describe(failure, ENOMEM, false, "xz", rc == LZMA_MEM_ERROR ? "out of memory" : "memory limit");
                    return Step::bad;
                default:
                    // liblzma gives one code for corrupt data and a failed
                    // block check alike.
                    describe(failure, EILSEQ, false, "xz",
                             rc == LZMA_FORMAT_ERROR    ? "not an xz stream"
                             : rc == LZMA_OPTIONS_ERROR ? "unsupported options"
                                                        : "corrupted input data");
                    return Step::bad;
            }
        }
        return Step::more;
    }

private:
    lzma_stream s_ = LZMA_STREAM_INIT;
    bool ready_ = false;
};

// Streams may follow each other (bzip2 file1 file2); anything else after a
// stream ends the input, as for gzip.
class Bzip2Decoder final : public Decoder {
public:
    bool init() { return ready_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK; }
    ~Bzip2Decoder() override {
        if (ready_) BZ2_bzDecompressEnd(&s_);
    }
    Step run(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out, bool last, ReadFailure& failure) override {
        while (!out.empty()) {
            if (stream_done_) {
                if (in.empty()) return last ? Step::end : Step::more;
                if (in[0] != 'B') return Step::end;
                BZ2_bzDecompressEnd(&s_);
                ready_ = false;
                if (!init()) {
                    describe(failure, ENOMEM, false, "bzip2", "out of memory");
                    return Step::bad;
                }
                stream_done_ = false;
            }
            s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
            s_.avail_in = static_cast<unsigned>(in.size());
            s_.next_out = reinterpret_cast<char*>(out.data());
            s_.avail_out = static_cast<unsigned>(out.size());
            const int rc = BZ2_bzDecompress(&s_);
            const bool moved = s_.avail_in != in.size() || s_.avail_out != out.size();
            in = in.subspan(in.size() - s_.avail_in);
            out = out.subspan(out.size() - s_.avail_out);
            if (rc == BZ_STREAM_END) {
                stream_done_ = true;
            } else if (rc == BZ_OK) {
                if (in.empty() && !last) return Step::more;
                if (!moved) return stalled(in, last, failure, "bzip2");
            } else {
                describe(failure, rc == BZ_MEM_ERROR ? ENOMEM : EILSEQ, false, "bzip2",
                         rc == BZ_MEM_ERROR ? "out of memory" : "data error");
                return Step::bad;
            }
        }
        return Step::more;
    }

private:
    bz_stream s_{};
    bool ready_ = false;
    bool stream_done_ = false;
};

template <class D>
std::unique_ptr<Decoder> started() {
    auto d = std::make_unique<D>();
    if (!d->init()) return nullptr;
    return d;
}

std::unique_ptr<Decoder> make_decoder(Codec codec) {
    switch (codec) {
        case Codec::gzip: return started<GzipDecoder>();
        case Codec::zstd: return started<ZstdDecoder>();
        case Codec::xz: return started<XzDecoder>();
        case Codec::bzip2: return started<Bzip2Decoder>();
        case Codec::none: break;
    }
    return nullptr;
}

// The gzip trailer's length is the last member's only: it is the stream's
// size when the first member is the whole file, which only decoding it
// tells. The first member is decoded (and dropped) up to kVerifyOutput
// bytes, so that a listing stays quick; past that, or when more members
// follow, the size is left unknown rather than told wrong. A single member
// whose trailer lies keeps its claim: the walk stops there and calls the
// entry damaged.
constexpr std::uint64_t kVerifyOutput = std::uint64_t{256} << 20;

Result<bool> one_gzip_member(int fd, std::uint64_t file_size, std::uint64_t claim) {
    if (claim > kVerifyOutput) return false;
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return fail(FailureKind::out_of_memory, msg::kOutOfMemory);
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};
    Bytes in(kBlock), out(kBlock);
    std::uint64_t read = 0, made = 0;
    for (;;) {
        if (z.avail_in == 0) {
            if (read == file_size) return false;  // cut inside the first member
            const std::uint64_t left = file_size - read;
            const std::size_t want = left < in.size() ? static_cast<std::size_t>(left) : in.size();
            auto got = read_full(fd, std::span<std::uint8_t>(in.data(), want), static_cast<off_t>(read));
            if (!got) return fail(std::move(got).error());
            if (*got == 0) return false;
            read += *got;
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(*got);
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        made += out.size() - z.avail_out;
        if (made > kVerifyOutput) return false;
        if (rc == Z_STREAM_END) return read == file_size && z.avail_in == 0;
        // zlib checks the trailer's length itself: a lying one is the walk's to tell.
        if (rc == Z_DATA_ERROR && z.msg && std::string_view(z.msg) == "incorrect length check")
            return read == file_size && z.avail_in == 0;
        if (rc != Z_OK && rc != Z_BUF_ERROR) return false;  // other damage: the walk tells it
    }
}

}  // namespace

// The decoding thread and the ring of decoded blocks it fills. The thread
// alone reads the volumes (Input::next_raw) once it runs; the reading side
// only takes filled blocks. A block stays with libarchive until its next
// read, so the ring never hands back the block last taken.
class Input::Ahead {
public:
    struct Block {
        Bytes data;
        std::size_t size = 0;   // decoded bytes in data
        std::uint64_t pos = 0;  // archive bytes read once it was filled
        enum class End : std::uint8_t { no, clean, failed } end = End::no;
        ReadFailure failure;
    };

    Ahead(Input& in, std::unique_ptr<Decoder> decoder) : in_(in), decoder_(std::move(decoder)) {
        for (Block& b : blocks_) b.data.resize(kBlock);
        thread_ = std::thread([this] { run(); });
    }
    ~Ahead() {
        {
            std::lock_guard lock(m_);
            stop_.store(true, std::memory_order_relaxed);
        }
        room_.notify_all();
        thread_.join();
    }
    Ahead(const Ahead&) = delete;
    Ahead& operator=(const Ahead&) = delete;

    // The next decoded block, in order; gives the one taken before back.
    // The last block taken has an end other than End::no.
    const Block& next() {
        std::unique_lock lock(m_);
        if (held_) {
            held_ = false;
            room_.notify_one();
        }
        filled_.wait(lock, [this] { return ready_ > 0; });
        Block& b = blocks_[taken_++ % kDepth];
        --ready_;
        held_ = true;
        return b;
    }

private:
    void run() {
        std::span<const std::uint8_t> in;
        bool last = false;
        for (std::uint64_t k = 0;; ++k) {
            {
                std::unique_lock lock(m_);
                room_.wait(lock, [this] { return stopping() || ready_ + (held_ ? 1 : 0) < kDepth; });
                if (stopping()) return;
            }
            Block& b = blocks_[k % kDepth];
            std::span<std::uint8_t> out(b.data);
            b.end = Block::End::no;
            Decoder::Step step = Decoder::Step::more;
            while (!out.empty() && step == Decoder::Step::more) {
                if (stopping()) return;
                if (in.empty() && !last) {
                    const long n = in_.next_raw(b.failure);
                    if (n < 0) {
                        step = Decoder::Step::bad;
                        break;
                    }
                    last = n == 0;
                    in = std::span<const std::uint8_t>(in_.raw_.data(), static_cast<std::size_t>(n));
                }
                step = decoder_->run(in, out, last, b.failure);
            }
            b.size = b.data.size() - out.size();
            b.pos = in_.pos_;
            switch (step) {
                case Decoder::Step::more: break;
                case Decoder::Step::end:
                    b.end = Block::End::clean;
                    b.pos = in_.total_;  // what follows the stream is not read
                    break;
                case Decoder::Step::truncated:
                    // What was decoded before the cut is handed on first, as
                    // a cut archive keeps the entries that came before.
                    b.end = Block::End::failed;
                    b.failure = {};
                    describe(b.failure, EILSEQ, false, "stream", "truncated");
                    break;
                case Decoder::Step::bad:
                    b.end = Block::End::failed;
                    b.size = 0;  // damaged or failing its check: nothing of this block is given
                    break;
            }
            {
                std::lock_guard lock(m_);
                ++ready_;
            }
            filled_.notify_one();
            if (b.end != Block::End::no) return;
        }
    }

    bool stopping() const { return stop_.load(std::memory_order_relaxed); }

    Input& in_;
    std::unique_ptr<Decoder> decoder_;
    std::array<Block, kDepth> blocks_;
    std::mutex m_;
    std::condition_variable filled_, room_;
    std::size_t ready_ = 0;   // filled blocks not yet taken
    bool held_ = false;       // the last block taken is still with libarchive
    std::uint64_t taken_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;      // last: started once everything above exists
};

Result<Input> Input::open(std::vector<std::string> volumes, Codec codec, std::uint64_t start) {
    Input in;
    in.codec_ = codec;
    for (auto& p : volumes) {
        Fd f(open_for_reading(p));
        if (f.fd < 0) return os_failure(msg::kCannotOpen, errno);
        struct stat st{};
        if (::fstat(f.fd, &st) != 0) return os_failure(msg::kStatFailed, errno);
        in.total_ += static_cast<std::uint64_t>(st.st_size);
        in.volumes_.push_back({std::move(p), static_cast<std::uint64_t>(st.st_size)});
        if (in.volumes_.size() == 1 && codec == Codec::gzip && st.st_size >= 18 &&
            static_cast<std::uint64_t>(st.st_size) < kExactClaimBelow) {
            std::uint8_t tail[4] = {};
            auto t = read_full(f.fd, tail, st.st_size - 4);
            if (!t) return fail(std::move(t).error());
            const std::uint64_t claim = std::uint64_t{tail[0]} | std::uint64_t{tail[1]} << 8 |
                                        std::uint64_t{tail[2]} << 16 | std::uint64_t{tail[3]} << 24;
            auto one = one_gzip_member(f.fd, static_cast<std::uint64_t>(st.st_size), claim);
            if (!one) return fail(std::move(one).error());
            if (*one) in.gzip_claim_ = claim;
        }
    }
    if (start > 0 && (codec != Codec::none || start >= in.total_))
        return fail(FailureKind::damaged, msg::kArcDamaged);
    in.start_ = in.pos_ = start;
    in.raw_.resize(kBlock);
    return in;
}

Result<std::size_t> Input::read_at(std::uint64_t at, std::span<std::uint8_t> out) const {
    std::uint64_t pos = start_, base = 0;
    if (at > total_ - start_) return std::size_t{0};
    pos += at;
    std::size_t done = 0;
    for (const Volume& v : volumes_) {
        if (done == out.size()) break;
        if (pos - base >= v.size) {
            base += v.size;
            continue;
        }
        Fd f(open_for_reading(v.path));
        if (f.fd < 0) return os_failure(msg::kCannotOpen, errno);
        const std::uint64_t inside = pos - base;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, v.size - inside));
        auto got = read_full(f.fd, out.subspan(done, want), static_cast<off_t>(inside));
        if (!got) return fail(std::move(got).error());
        done += *got;
        pos += *got;
        if (*got < want) break;
        base += v.size;
    }
    return done;
}

Input::Input(Input&& o) noexcept
    : volumes_(std::move(o.volumes_)),
      total_(o.total_),
      start_(o.start_),
      pos_(o.pos_),
      open_index_(std::exchange(o.open_index_, SIZE_MAX)),
      fd_(std::move(o.fd_)),
      raw_(std::move(o.raw_)),
      codec_(o.codec_),
      gzip_claim_(o.gzip_claim_) {
    // The decoding thread keeps a reference to its Input: it is only ever
    // started once the Input has reached its final place (attach), never
    // moved after.
}

Input::~Input() { ahead_.reset(); }

int Input::attach(archive* a) {
    archive_read_set_callback_data(a, this);
    archive_read_set_read_callback(a, &Input::read_cb);
    archive_read_set_skip_callback(a, &Input::skip_cb);
    if (!decodes()) archive_read_set_seek_callback(a, &Input::seek_cb);
    if (decodes()) {
        auto decoder = make_decoder(codec_);
        if (!decoder) return ARCHIVE_FATAL;
        try {
            ahead_ = std::make_unique<Ahead>(*this, std::move(decoder));
        } catch (const std::exception&) {  // no memory for the ring, or no thread
            return ARCHIVE_FATAL;
        }
    }
    return archive_read_open1(a);
}

long Input::read_cb(archive* a, void* self, const void** out) {
    auto* in = static_cast<Input*>(self);
    return in->decodes() ? in->read_ahead(a, out) : in->read_raw(a, out);
}

std::int64_t Input::skip_cb(archive*, void* self, std::int64_t n) { return static_cast<Input*>(self)->skip(n); }

std::int64_t Input::seek_cb(archive*, void* self, std::int64_t offset, int whence) {
    return static_cast<Input*>(self)->seek(offset, whence);
}

long Input::next_raw(ReadFailure& failure) {
    // The volume holding pos_, and the offset inside it.
    std::uint64_t start = 0;
    std::size_t k = 0;
    while (k < volumes_.size() && pos_ >= start + volumes_[k].size) start += volumes_[k++].size;
    if (k == volumes_.size()) return 0;
    if (k != open_index_) {
        Fd opened(open_for_reading(volumes_[k].path));
        std::swap(fd_.fd, opened.fd);
        if (fd_.fd < 0) {
            describe(failure, errno, false, "volume", "open");
            open_index_ = SIZE_MAX;
            return -1;
        }
        open_index_ = k;
    }
    const std::uint64_t room = start + volumes_[k].size - pos_;
    const std::size_t want = room < raw_.size() ? static_cast<std::size_t>(room) : raw_.size();
    auto got = read_full(fd_.fd, std::span<std::uint8_t>(raw_.data(), want), static_cast<off_t>(pos_ - start));
    if (!got) {
        describe(failure, EIO, false, "volume", "read");
        return -1;
    }
    if (*got == 0) {  // the volume shrank since it was measured
        describe(failure, EIO, false, "volume", "truncated");
        return -1;
    }
    pos_ += *got;
    return static_cast<long>(*got);
}

long Input::read_raw(archive* a, const void** out) {
    ReadFailure failure;
    const long n = next_raw(failure);
    if (n < 0) {
        archive_set_error(a, failure.err, "%s", failure.what);
        return -1;
    }
    *out = raw_.data();
    return n;
}

long Input::read_ahead(archive* a, const void** out) {
    if (!ended_) {
        const Ahead::Block& b = ahead_->next();
        handed_pos_ = b.pos;
        if (b.end != Ahead::Block::End::no) {
            ended_ = true;
            end_failed_ = b.end == Ahead::Block::End::failed;
            end_failure_ = b.failure;
        }
        if (b.size > 0) {
            *out = b.data.data();
            return static_cast<long>(b.size);
        }
    }
    if (!end_failed_) return 0;
    check_failed_ = end_failure_.check;
    archive_set_error(a, end_failure_.err, "%s", end_failure_.what);
    return -1;
}

std::int64_t Input::skip(std::int64_t n) {
    if (decodes() || n <= 0) return 0;  // libarchive then reads through
    const std::uint64_t left = total_ - pos_;
    const std::uint64_t step = static_cast<std::uint64_t>(n) < left ? static_cast<std::uint64_t>(n) : left;
    pos_ += step;
    return static_cast<std::int64_t>(step);
}

std::int64_t Input::seek(std::int64_t offset, int whence) {
    // In the archive's own offsets, which start at start_.
    const auto start = static_cast<std::int64_t>(start_);
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<std::int64_t>(pos_) - start;
    if (whence == SEEK_END) base = static_cast<std::int64_t>(total_) - start;
    const std::int64_t to = base + offset;
    if (to < 0 || static_cast<std::uint64_t>(to) > total_ - start_) return ARCHIVE_FATAL;
    pos_ = start_ + static_cast<std::uint64_t>(to);
    return to;
}

}  // namespace vl::arc
