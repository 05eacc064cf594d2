// vl-bench-ref: plain reference programs for the benchmarks. Each does the
// same job as one engine command with nothing but the libraries, so the
// benchmark can show how close the engine comes to the practical limit on
// this machine. Not part of the program; built only with -DVL_BENCH=ON.
//
//   vl-bench-ref seal   IN OUT [--flush]     PBKDF2 + AES-256-GCM, streamed through an 8 MiB buffer
//   vl-bench-ref open   IN OUT [--flush]     the reverse; the output appears only after the tag checks
//   vl-bench-ref pack   OUT SRC... [--threads N] [--flush] [--levels F,B]
//                        a plain .vl archive of SRC (files or folders), each file
//                        stored / DEFLATE level 1 / level 9 by its name, N threads
//                        (--levels: other levels, to see what a change would give)
//   vl-bench-ref unpack ARCHIVE OUTDIR [--threads N] [--flush] [--atomic]
//                        every entry of a plain .vl archive: DEFLATE decode, CRC-32,
//                        written as new files by N threads (--atomic: each through a
//                        temporary name renamed into place after the flush)
//
// --flush makes the output durable the way the engine does (fsync of the
// temporary file before the rename; one syncfs after unpacking), so the
// comparison covers the same work. The password of seal/open is fixed: the
// benchmark measures speed, not secrecy.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <libdeflate.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pack/classify.hpp"

namespace fs = std::filesystem;

namespace {

// seal and open_record work through one buffer of this size. It must stay below INT_MAX, because
// the EVP update calls take their length as an int.
constexpr std::size_t kChunk = std::size_t{8} << 20;
// The count is not written into the record, so seal and open_record must use the same value; a
// record made with another count derives a different key and fails at the tag.
constexpr int kIterations = 210000;
constexpr char kPassword[] = "bench-password";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "vl-bench-ref: %s\n", what.c_str());
    std::exit(1);
}

// Call this directly after the failing system call, before anything else can overwrite errno.
[[noreturn]] void die_errno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

// Sole owner of a descriptor. Copying is deleted because two owners would both close the same
// number. A negative value is accepted, so callers can wrap the result of open() first and test it
// afterwards.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Loops because read() may return fewer bytes than asked for. A result below n therefore means end
// of file, and seal relies on that to recognise its last chunk; errors end the process instead of
// returning.
std::size_t read_full(int fd, std::uint8_t* p, std::size_t n) {
    std::size_t have = 0;
    while (have < n) {
        const ssize_t r = ::read(fd, p + have, n - have);
        // A signal that arrives before any data was transferred is not an error, so the same read
        // is repeated.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) die_errno("read");
        if (r == 0) break;
        have += static_cast<std::size_t>(r);
    }
    return have;
}

// write() may accept only part of the buffer, so p and n move forward by what was taken until
// nothing is left. With n = 0 it makes no system call.
void write_full(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) die_errno("write");
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

// The size is taken once from fstat. A file that shrinks before it is read ends the program, bytes
// appended later are ignored, and an empty file gives an empty vector.
std::vector<std::uint8_t> read_whole(const std::string& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) die_errno("open " + path);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) die_errno("stat " + path);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(st.st_size));
    if (read_full(f.fd, buf.data(), buf.size()) != buf.size()) die("short read: " + path);
    return buf;
}

// Output through a temporary file beside the destination, as the engine writes.
struct Output {
    // dest must stay declared before tmp. Members are initialised in declaration order, and tmp is
    // built from dest because the parameter d has already been moved from.
    std::string dest, tmp;
    int fd = -1;
    bool flush;
    Output(std::string d, bool fl) : dest(std::move(d)), tmp(dest + ".refpart"), flush(fl) {
        // The temporary file sits in the destination's own folder, so the later rename stays
        // within one file system. O_TRUNC lets a leftover file of the same name be reused.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) die_errno("create " + tmp);
    }
    // The order matters: the data is made durable first, then the descriptor is closed, and only
    // then does the destination name appear. A reader of dest therefore sees the old file or the
    // complete new one.
    void commit() {
        if (flush && ::fsync(fd) != 0) die_errno("fsync");
        if (::close(fd) != 0) die_errno("close");
        // Marks the descriptor as closed, so the destructor neither closes it again nor unlinks
        // the temporary name.
        fd = -1;
        if (::rename(tmp.c_str(), dest.c_str()) != 0) die_errno("rename");
    }
    ~Output() {
        if (fd >= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
        }
    }
};

// ---- seal / open ------------------------------------------------------------

void derive(const std::uint8_t* salt, std::uint8_t* key) {
    // sizeof counts the terminating NUL, hence the - 1. The salt is 16 bytes and the output 32
    // bytes, the key length of AES-256.
    if (PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, salt, 16, kIterations, EVP_sha256(), 32, key) != 1)
        die("PBKDF2");
}

// Writes a 32-byte header, the ciphertext and a 16-byte tag. GCM keeps the length of its input, so
// a record is 48 bytes longer than the content, and an empty input gives exactly 48 bytes.
int seal(const std::string& in, const std::string& out, bool flush) {
    // Layout: bytes 0-3 the magic, 4-19 the PBKDF2 salt, 20-31 the 12-byte GCM nonce. open_record
    // reads the same positions.
    std::uint8_t header[32] = {'V', 'L', 'E', '1'};
    // One call fills salt and nonce (16 + 12 = 28 bytes). They are fresh for each record, since
    // GCM must not repeat a nonce under the same key.
    if (RAND_bytes(header + 4, 28) != 1) die("RAND_bytes");
    std::uint8_t key[32];
    derive(header + 4, key);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, header + 20) != 1) die("GCM init");

    Fd src(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    if (src.fd < 0) die_errno("open " + in);
    Output dst(out, flush);
    write_full(dst.fd, header, sizeof header);
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
        const std::size_t n = read_full(src.fd, buf.data(), buf.size());
        if (n == 0) break;
        int outl = 0;
        // Encrypts in place: GCM works as a stream, so outl equals n and no second buffer is
        // needed.
        if (EVP_EncryptUpdate(ctx, buf.data(), &outl, buf.data(), static_cast<int>(n)) != 1) die("GCM update");
        write_full(dst.fd, buf.data(), static_cast<std::size_t>(outl));
        // A short chunk is the last one. A 20 MiB input goes through as 8, 8 and 4 MiB and stops
        // here; a 16 MiB input needs a third read, which returns 0 and stops above.
        if (n < buf.size()) break;
    }
    int outl = 0;
    std::uint8_t tag[16];
    // The tag exists only after the final call, so the order of the two is fixed. For GCM the
    // final call adds no ciphertext, which is why outl is not written out.
    if (EVP_EncryptFinal_ex(ctx, buf.data(), &outl) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
        die("GCM final");
    EVP_CIPHER_CTX_free(ctx);
    write_full(dst.fd, tag, sizeof tag);
    dst.commit();
    return 0;
}

// Reverses seal in one pass. Plaintext goes to the temporary file before the tag has been checked,
// and commit is reached only after that check succeeds.
int open_record(const std::string& in, const std::string& out, bool flush) {
    Fd src(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    if (src.fd < 0) die_errno("open " + in);
    struct stat st {};
    if (::fstat(src.fd, &st) != 0) die_errno("stat");
    const auto total = static_cast<std::uint64_t>(st.st_size);
    std::uint8_t header[32];
    // 48 is the 32-byte header plus the 16-byte tag. Testing it first keeps total - 48 below from
    // wrapping around.
    if (total < 48 || read_full(src.fd, header, 32) != 32 || std::memcmp(header, "VLE1", 4) != 0)
        die("not a sealed record");
    std::uint8_t key[32];
    derive(header + 4, key);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, header + 20) != 1) die("GCM init");

    Output dst(out, flush);
    std::vector<std::uint8_t> buf(kChunk);
    std::uint64_t left = total - 48;
    while (left > 0) {
        // Bounded by the ciphertext still left, so that the last read stops short of the tag. A
        // 58-byte record has 10 bytes of ciphertext: one read of 10, then the tag.
        const std::size_t want = left < buf.size() ? static_cast<std::size_t>(left) : buf.size();
        if (read_full(src.fd, buf.data(), want) != want) die("short read");
        int outl = 0;
        if (EVP_DecryptUpdate(ctx, buf.data(), &outl, buf.data(), static_cast<int>(want)) != 1) die("GCM update");
        write_full(dst.fd, buf.data(), static_cast<std::size_t>(outl));
        left -= want;
    }
    std::uint8_t tag[16];
    if (read_full(src.fd, tag, 16) != 16) die("short read");
    int outl = 0;
    // The expected tag has to be set before the final call, because that is where OpenSSL compares
    // it. A wrong key and altered ciphertext both end here.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx, buf.data(), &outl) != 1)
        die("tag mismatch");
    EVP_CIPHER_CTX_free(ctx);
    dst.commit();
    return 0;
}

// ---- pack / unpack ----------------------------------------------------------

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_le(const std::uint8_t* p, int width) {
    std::uint64_t v = 0;
    // Starts at the highest byte, so each step shifts the earlier ones up: 02 01 gives 0x01, then
    // 0x0102.
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// One archive entry. collect sets name and path; one worker in pack fills in the rest, and the
// index and data region are then written from it.
struct Job {
    std::string name, path;
    std::uint8_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t original = 0;
    std::vector<std::uint8_t> stored;
};

Job make_job(std::string name, std::string path) {
    Job j;
    j.name = std::move(name);
    j.path = std::move(path);
    return j;
}

void collect(const std::vector<std::string>& sources, std::vector<Job>& jobs) {
    for (const auto& s : sources) {
        const fs::path p(s);
        if (fs::is_regular_file(p)) {
            // A file named directly is stored under its last path component only, whatever folder
            // it came from.
            jobs.push_back(make_job(p.filename().string(), s));
            continue;
        }
        // A path with a trailing slash has an empty filename(), so the name comes from its parent:
        // both "a/dir" and "a/dir/" give "dir".
        const std::string base = p.filename().empty() ? p.parent_path().filename().string() : p.filename().string();
        std::error_code ec;
        for (fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec), end;
             it != end; it.increment(ec)) {
            if (ec) break;
            // Only regular files become entries, so an empty folder leaves no trace in the
            // archive. For the source "a/dir", the file "a/dir/x/y.txt" is named "dir/x/y.txt".
            if (it->is_regular_file())
                jobs.push_back(make_job(base + "/" + it->path().lexically_relative(p).string(), it->path()));
        }
    }
}

// Runs work(i) for i in [0, n) on `threads` threads, taking indices in order.
template <class F>
void parallel_for(std::size_t n, unsigned threads, F work) {
    // The shared counter hands each index to exactly one thread, so work may write to its own slot
    // without a lock. A thread that draws a number at or beyond n stops.
    std::atomic<std::size_t> next{0};
    auto loop = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) work(i);
    };
    std::vector<std::thread> pool;
    // Counts from 1 because the calling thread runs the loop too: threads = 2 starts one extra
    // thread, and threads = 1 starts none.
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(loop);
    loop();
    // Joining before the return keeps the captured references valid and makes the workers' results
    // visible to the caller.
    for (auto& t : pool) t.join();
}

// Compresses all entries in parallel into memory, then writes header, index and data in sequence.
// The index comes first in the file and needs the compressed sizes, so nothing can be written
// before the workers are done.
int pack(const std::string& out, const std::vector<std::string>& sources, unsigned threads, bool flush,
         int fast_level, int best_level) {
    std::vector<Job> jobs;
    collect(sources, jobs);
    parallel_for(jobs.size(), threads, [&](std::size_t i) {
        // A libdeflate compressor must not be used by two threads at once. Each thread allocates
        // its own pair on its first entry and reuses it for later ones.
        thread_local libdeflate_compressor* fast = libdeflate_alloc_compressor(fast_level);
        thread_local libdeflate_compressor* best = libdeflate_alloc_compressor(best_level);
        Job& j = jobs[i];
        std::vector<std::uint8_t> data = read_whole(j.path);
        j.original = data.size();
        // The checksum covers the original bytes, not the stored ones, so unpack checks it after
        // decoding.
        j.crc = libdeflate_crc32(0, data.data(), data.size());
        j.method = vl::classify_name(j.name);
        if (j.method == vl::kStored) {
            j.stored = std::move(data);
            return;
        }
        libdeflate_compressor* c = j.method == vl::kBest ? best : fast;
        // The bound is the worst case for this input size, so incompressible data still fits and a
        // result of 0 is a real failure.
        j.stored.resize(libdeflate_deflate_compress_bound(c, data.size()));
        const std::size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), j.stored.data(), j.stored.size());
        if (n == 0) die("compress");
        j.stored.resize(n);
    });

    std::vector<std::uint8_t> head = {'V', 'L', 'A', 'R', 1, 0, 0, 0};
    // Zero-fills the fixed header to 36 bytes. The 4-byte entry count follows, and the index
    // starts at byte 40. Bit 0 of byte 6 stays clear, which unpack requires.
    head.resize(36, 0);
    put_le(head, jobs.size(), 4);
    // Offsets count from the start of the data region, not of the file: stored sizes 13 and 20
    // give offsets 0 and 13, and the total is 33.
    std::uint64_t offset = 0;
    for (const Job& j : jobs) {
        put_le(head, j.name.size(), 2);
        head.insert(head.end(), j.name.begin(), j.name.end());
        head.push_back(j.method);
        put_le(head, j.original, 8);
        put_le(head, j.stored.size(), 8);
        put_le(head, offset, 8);
        put_le(head, j.crc, 4);
        offset += j.stored.size();
    }
    Output dst(out, flush);
    write_full(dst.fd, head.data(), head.size());
    // Must follow the same order as the index loop, since the offsets were summed in that order.
    for (Job& j : jobs) {
        write_full(dst.fd, j.stored.data(), j.stored.size());
        // Swapping with an empty vector releases the memory at once; clear() would keep the
        // capacity.
        std::vector<std::uint8_t>().swap(j.stored);
    }
    dst.commit();
    std::printf("%zu entries, %llu bytes of data\n", jobs.size(), static_cast<unsigned long long>(offset));
    return 0;
}

// Reads the whole archive into memory, parses the index on one thread, then lets the workers
// decode, check and write the entries. Damaged entries are counted and the others still come out;
// a damaged index ends the run.
int unpack(const std::string& archive, const std::string& out_dir, unsigned threads, bool flush, bool atomic) {
    const std::vector<std::uint8_t> file = read_whole(archive);
    if (file.size() < 40 || std::memcmp(file.data(), "VLAR", 4) != 0 || (file[6] & 1)) die("not a plain .vl archive");
    const std::uint8_t* p = file.data() + 36;
    const std::uint8_t* end = file.data() + file.size();
    const std::uint64_t count = get_le(p, 4);
    p += 4;
    struct Entry {
        std::string name;
        std::uint8_t method;
        std::uint64_t original, size, offset;
        std::uint32_t crc;
    };
    std::vector<Entry> entries;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Confirms that the two length bytes exist before they are read; the next test covers the
        // rest of the record.
        if (end - p < 2) die("index");
        const std::size_t len = get_le(p, 2);
        // 31 is the fixed part of a record: name length 2, method 1, three 8-byte fields and CRC
        // 4. With a 5-byte name the method is at byte 7, the original size at 8, the stored size
        // at 16, the offset at 24, the CRC at 32, and the next record at 36.
        if (static_cast<std::size_t>(end - p) < 31 + len) die("index");
        entries.push_back({std::string(reinterpret_cast<const char*>(p + 2), len), p[2 + len], get_le(p + 3 + len, 8),
                           get_le(p + 11 + len, 8), get_le(p + 19 + len, 8),
                           static_cast<std::uint32_t>(get_le(p + 27 + len, 4))});
        p += 31 + len;
    }
    const std::uint8_t* data = p;
    const auto data_len = static_cast<std::uint64_t>(end - p);
    std::atomic<int> bad{0};
    // One slot per entry with --atomic, otherwise empty, so the rename loop at the end has nothing
    // to do.
    std::vector<std::string> moves(atomic ? entries.size() : 0);
    parallel_for(entries.size(), threads, [&](std::size_t i) {
        thread_local libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        const Entry& e = entries[i];
        // Written as a subtraction so that a huge offset plus size cannot wrap. With 100 bytes of
        // data, offset 90 and size 20, the test is 20 > 10 and the entry is counted as bad.
        if (e.offset > data_len || e.size > data_len - e.offset) {
            bad.fetch_add(1);
            return;
        }
        std::vector<std::uint8_t> content;
        const std::uint8_t* src = data + e.offset;
        std::size_t n = e.size;
        if (e.method != 0) {
            // The stored size is a hint here; a bench input is trusted.
            content.resize(e.original);
            // Passing got makes libdeflate accept output shorter than the buffer. The actual
            // length is then used for the checksum and the write.
            std::size_t got = 0;
            if (libdeflate_deflate_decompress(d, src, e.size, content.data(), content.size(), &got) != LIBDEFLATE_SUCCESS) {
                bad.fetch_add(1);
                return;
            }
            src = content.data();
            n = got;
        }
        if (libdeflate_crc32(0, src, n) != e.crc) {
            bad.fetch_add(1);
            return;
        }
        const fs::path target = fs::path(out_dir) / e.name;
        std::error_code ec;
        // The error code is not looked at here: if the folder is missing afterwards, the open
        // below fails and reports it.
        fs::create_directories(target.parent_path(), ec);
        // --atomic: through a temporary name moved into place afterwards, as
        // the engine's writer must, to show what that costs on its own.
        const std::string written = atomic ? target.string() + ".refpart" : target.string();
        {
            Fd f(::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (f.fd < 0) die_errno("create " + written);
            write_full(f.fd, src, n);
        }
        // Each worker touches only its own slot. An entry that failed earlier leaves its slot
        // empty, and the rename loop skips it.
        if (atomic) moves[i] = written;
    });
    if (flush) {
        // A single syncfs on the file system holding out_dir replaces an fsync per file. It runs
        // before the renames, so the contents are flushed before the final names appear.
        Fd d(::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (d.fd >= 0) (void)::syncfs(d.fd);
    }
    for (const std::string& tmp : moves) {
        if (tmp.empty()) continue;
        // Cuts off the 8 characters of ".refpart": "out/a.txt.refpart" becomes "out/a.txt".
        const std::string dest = tmp.substr(0, tmp.size() - 8);
        if (::rename(tmp.c_str(), dest.c_str()) != 0) die_errno("rename " + tmp);
    }
    std::printf("%zu entries, %d failed\n", entries.size(), bad.load());
    return bad.load() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool flush = false, atomic = false;
    unsigned threads = 2;
    int fast_level = 1, best_level = 9;
    std::vector<std::string> pos;
    // Options may stand anywhere among the arguments. Whatever is not recognised, including
    // --threads or --levels as the last word without a value, is kept as a positional argument.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--flush") {
            flush = true;
        } else if (args[i] == "--atomic") {
            atomic = true;
        } else if (args[i] == "--levels" && i + 1 < args.size()) {
            // "F,B": what-if levels for the fast and best methods (default 1,9).
            const std::string& v = args[++i];
            // stoi stops at the comma, so "6,12" gives 6 here and 12 below. Without a comma, find
            // returns npos, npos + 1 wraps to 0, and "6" sets both levels to 6.
            fast_level = std::stoi(v);
            best_level = std::stoi(v.substr(v.find(',') + 1));
            if (fast_level < 0 || fast_level > 12 || best_level < 0 || best_level > 12) die("levels are 0 to 12");
        } else if (args[i] == "--threads" && i + 1 < args.size()) {
            threads = static_cast<unsigned>(std::stoul(args[++i]));
            if (threads == 0) threads = 1;
        } else {
            pos.push_back(args[i]);
        }
    }
    if (pos.size() == 3 && pos[0] == "seal") return seal(pos[1], pos[2], flush);
    if (pos.size() == 3 && pos[0] == "open") return open_record(pos[1], pos[2], flush);
    if (pos.size() >= 3 && pos[0] == "pack")
        return pack(pos[1], std::vector<std::string>(pos.begin() + 2, pos.end()), threads, flush, fast_level,
                    best_level);
    if (pos.size() == 3 && pos[0] == "unpack") return unpack(pos[1], pos[2], threads, flush, atomic);
    std::fprintf(stderr,
                 "usage: vl-bench-ref seal|open IN OUT [--flush]\n"
                 "       vl-bench-ref pack OUT SRC... [--threads N] [--flush] [--levels F,B]\n"
                 "       vl-bench-ref unpack ARCHIVE OUTDIR [--threads N] [--flush] [--atomic]\n");
    // Status 2 marks wrong usage, apart from 1, which die and an unpack with failed entries
    // return.
    return 2;
}
