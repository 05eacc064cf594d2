// libzip reads the archive through a source of our own over a descriptor we
// opened. Besides reading, the source makes up for two things libzip 1.7.3
// does differently from what the engine needs:
//
//  * libzip refuses the WHOLE archive ("inconsistent") when one central
//    directory record sets bit 11 but its name or comment is not UTF-8 (or
//    holds control characters). While libzip reads the central directory, the
//    source clears bit 11 in such records and remembers their raw names, so
//    the archive opens and those names still decode as flagged UTF-8, with
//    U+FFFD for the ill-formed bytes.
//  * Opening an entry, libzip reads the local header's name and extra field
//    lengths but never checks the header's signature. The source notes where
//    libzip read that header, and open_entry checks the signature there.
#include "reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "../file_io.hpp"
#include "../text.hpp"
#include "errors.hpp"
#include "names.hpp"

namespace vl::zipread {
namespace {

constexpr std::uint8_t kCentralSig[4] = {'P', 'K', 1, 2};
constexpr std::uint8_t kLocalSig[4] = {'P', 'K', 3, 4};
constexpr std::size_t kCentralFixed = 46;  // central directory record without its variable fields
constexpr std::uint16_t kUtf8Flag = 0x0800;  // general-purpose bit 11
// libzip reads the directory and each local header in pieces of a few dozen
// bytes; serving them from one block cuts the system calls of listing 100,000
// entries from about 400,000 to a few hundred.
constexpr std::size_t kBlock = 64 * 1024;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Identifies a central directory record by its raw name and its CRC-32 (u32
// LE), so that records sharing a raw name but not the flag stay apart.
std::string flag_key(std::string_view raw_name, const std::uint8_t crc_le[4]) {
    std::string key(raw_name);
    key.append(reinterpret_cast<const char*>(crc_le), 4);
    return key;
}

// Text libzip accepts under bit 11 without complaint: well-formed UTF-8
// without control characters other than tab, CR and LF.
bool plain_utf8(std::string_view s) {
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 && b != '\t' && b != '\r' && b != '\n') return false;
    }
    return is_valid_utf8(s);
}

}  // namespace

struct Reader::State {
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t pos = 0;
    zip_error_t error{};
    zip_t* za = nullptr;

    enum class Phase { idle, directory, entry } phase = Phase::idle;
    // flag_key of the records whose bit 11 was hidden, by the raw names that
    // libzip reports.
    std::unordered_set<std::string> utf8_flagged;
    // Entry phase: where libzip skipped to a local header's length fields
    // (seek +26 from the header), and the header it then read them from.
    std::optional<std::uint64_t> length_seek_from;
    std::optional<std::uint64_t> local_header_at;
    // The last block read for small reads: file bytes [block_at, block_at + block_len).
    std::vector<std::uint8_t> block;
    std::uint64_t block_at = 0;
    std::size_t block_len = 0;

    State() { zip_error_init(&error); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (za != nullptr) zip_discard(za);  // frees the source too
        zip_error_fini(&error);
        if (fd >= 0) ::close(fd);
    }

    // Entry i as the central directory describes it (nothing valid if i is out of range).
    zip_stat_t stat(std::uint64_t i) const;

    // Reads exactly n bytes at `at` unless the file ends first; the count
    // read, or -1 with errno set.
    ssize_t pread_full(std::uint8_t* buf, std::size_t n, std::uint64_t at) const {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(at + done));
            if (r < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (r == 0) break;
            done += static_cast<std::size_t>(r);
        }
        return static_cast<ssize_t>(done);
    }

    // pread_full through the block cache for reads smaller than a block.
    ssize_t read_at(std::uint8_t* buf, std::size_t n, std::uint64_t at) {
        if (n >= kBlock) return pread_full(buf, n, at);
        if (at < block_at || at - block_at >= block_len || n > block_len - (at - block_at)) {
            block.resize(kBlock);
            const ssize_t r = pread_full(block.data(), kBlock, at);
            if (r < 0) {
                block_len = 0;
                return -1;
            }
            block_at = at;
            block_len = static_cast<std::size_t>(r);
        }
        const std::uint64_t off = at - block_at;
        const std::size_t have = off < block_len ? std::min<std::size_t>(n, block_len - off) : 0;
        std::memcpy(buf, block.data() + off, have);
        return static_cast<ssize_t>(have);
    }

    // The n bytes at file offset `at`, from buf (which holds the file from
    // buf_at on) where it covers them, else from the file; short at the end.
    std::string bytes_at(const std::uint8_t* buf, std::size_t buf_len, std::uint64_t buf_at, std::uint64_t at,
                         std::size_t n) {
        if (at >= buf_at && at - buf_at <= buf_len && n <= buf_len - (at - buf_at))
            return std::string(reinterpret_cast<const char*>(buf + (at - buf_at)), n);
        std::string out(n, '\0');
        const ssize_t r = read_at(reinterpret_cast<std::uint8_t*>(out.data()), n, at);
        out.resize(r < 0 ? 0 : static_cast<std::size_t>(r));
        return out;
    }

    // Directory phase: hides bit 11 from libzip in every central directory
    // record of buf whose name or comment libzip would refuse under it.
    // libzip reads a record either inside one large buffer (a directory near
    // the end of the file) or with its fixed part in a read of its own, so a
    // record's fixed part always lies within one read.
    void hide_bad_utf8_flags(std::uint8_t* buf, std::size_t len, std::uint64_t buf_at) {
        for (std::size_t i = 0; len - i >= kCentralFixed; ++i) {
            std::uint8_t* rec = buf + i;
            if (std::memcmp(rec, kCentralSig, 4) != 0) continue;
            if ((le16(rec + 8) & kUtf8Flag) == 0) continue;
            const std::uint16_t name_len = le16(rec + 28), extra_len = le16(rec + 30), comment_len = le16(rec + 32);
            const std::uint64_t name_at = buf_at + i + kCentralFixed;
            std::string name = bytes_at(buf, len, buf_at, name_at, name_len);
            const std::string comment =
                bytes_at(buf, len, buf_at, name_at + name_len + extra_len, comment_len);
            if (plain_utf8(name) && plain_utf8(comment)) continue;
            rec[9] &= static_cast<std::uint8_t>(~(kUtf8Flag >> 8));
            // libzip hands names over with NUL bytes turned into spaces.
            for (char& c : name)
                if (c == '\0') c = ' ';
            if (!is_valid_utf8(name)) utf8_flagged.insert(flag_key(name, rec + 16));  // crc-32
        }
    }

    zip_int64_t on_read(std::uint8_t* buf, std::uint64_t len) {
        if (phase == Phase::entry && length_seek_from && len == 4 && pos - *length_seek_from == 26)
            local_header_at = *length_seek_from;
        length_seek_from.reset();
        const std::uint64_t left = size - std::min(pos, size);
        const std::uint64_t want = std::min<std::uint64_t>(len, left);
        const ssize_t n = read_at(buf, static_cast<std::size_t>(want), pos);
        if (n < 0) {
            zip_error_set(&error, ZIP_ER_READ, errno);
            return -1;
        }
        if (phase == Phase::directory) hide_bad_utf8_flags(buf, static_cast<std::size_t>(n), pos);
        pos += static_cast<std::uint64_t>(n);
        return n;
    }

    zip_int64_t on_seek(void* data, zip_uint64_t len) {
        auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &error);
        if (args == nullptr) return -1;
        const zip_int64_t to = zip_source_seek_compute_offset(pos, size, data, len, &error);
        if (to < 0) return -1;
        length_seek_from.reset();
        if (phase == Phase::entry && args->whence == SEEK_CUR && args->offset == 26) length_seek_from = pos;
        pos = static_cast<std::uint64_t>(to);
        return 0;
    }

    static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* s = static_cast<State*>(ud);
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            s->pos = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return s->on_read(static_cast<std::uint8_t*>(data), len);
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;  // the descriptor belongs to State
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
            if (st == nullptr) return -1;
            zip_stat_init(st);
            st->size = s->size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&s->error, data, len);
        case ZIP_SOURCE_SEEK:
            return s->on_seek(data, len);
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(s->pos);
        case ZIP_SOURCE_ACCEPT_EMPTY:
            return 0;  // an empty file is not an archive
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                  ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                                  ZIP_SOURCE_ACCEPT_EMPTY, -1);
        default:
            zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

EntryStream::~EntryStream() {
    if (f_ != nullptr) zip_fclose(f_);
}

Result<std::size_t> EntryStream::read(std::span<std::uint8_t> buf) {
    const zip_int64_t n = zip_fread(f_, buf.data(), buf.size());
    if (n < 0) {
        const zip_error_t* e = zip_file_get_error(f_);
        return fail(ziperr::reader_error(zip_error_code_zip(e), zip_error_code_system(e), ziperr::Stage::content));
    }
    return static_cast<std::size_t>(n);
}

Reader::Reader(std::unique_ptr<State> s) : s_(std::move(s)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(const std::string& path) {
    auto s = std::make_unique<State>();
    s->fd = open_for_reading(path);
    if (s->fd < 0) return os_failure("无法打开文件：", errno);
    struct stat st{};
    if (::fstat(s->fd, &st) != 0) return os_failure("无法打开文件：", errno);
    // A folder opens on POSIX; it must fail where opening fails elsewhere.
    if (S_ISDIR(st.st_mode)) return os_failure("无法打开文件：", EISDIR);
    s->size = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);

    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(&State::callback, s.get(), &err);
    if (src != nullptr) {
        s->phase = State::Phase::directory;
        s->za = zip_open_from_source(src, ZIP_RDONLY, &err);
        s->phase = State::Phase::idle;
        if (s->za == nullptr) zip_source_free(src);  // not taken over on failure
    }
    if (s->za == nullptr) {
        std::string msg = "不是有效的 ZIP 压缩包：" + ziperr::reader_error(zip_error_code_zip(&err),
                                                                    zip_error_code_system(&err),
                                                                    ziperr::Stage::archive);
        zip_error_fini(&err);
        return fail(std::move(msg));
    }
    zip_error_fini(&err);
    return Reader(std::move(s));
}

std::uint64_t Reader::count() const {
    const zip_int64_t n = zip_get_num_entries(s_->za, 0);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

zip_stat_t Reader::State::stat(std::uint64_t i) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0) zip_stat_init(&st);
    return st;
}

EntryInfo Reader::info(std::uint64_t i) const {
    EntryInfo e;
    const zip_stat_t st = s_->stat(i);
    if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
    if (st.valid & ZIP_STAT_ENCRYPTION_METHOD) e.encrypted = st.encryption_method != ZIP_EM_NONE;
    if (st.valid & ZIP_STAT_COMP_METHOD) e.method = st.comp_method;
    const char* raw = zip_get_name(s_->za, i, ZIP_FL_ENC_RAW);
    const std::string_view raw_name = raw != nullptr ? std::string_view(raw) : std::string_view();
    bool flagged = false;
    if (!s_->utf8_flagged.empty()) {
        const std::uint32_t crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
        const std::uint8_t crc_le[4] = {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                                        static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)};
        flagged = s_->utf8_flagged.contains(flag_key(raw_name, crc_le));
    }
    e.name = zipnames::decode_entry_name(raw_name, flagged);
    return e;
}

Result<EntryStream> Reader::open_entry(std::uint64_t i) {
    const zip_stat_t st = s_->stat(i);
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        return fail(ziperr::kPasswordRequired);
    // Checked here because libzip would also decode bzip2, xz and others.
    if (!(st.valid & ZIP_STAT_COMP_METHOD) ||
        (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
        return fail(ziperr::kMethodNotSupported);

    s_->phase = State::Phase::entry;
    s_->length_seek_from.reset();
    s_->local_header_at.reset();
    zip_file_t* f = zip_fopen_index(s_->za, i, 0);
    s_->phase = State::Phase::idle;
    if (f == nullptr) {
        const zip_error_t* err = zip_get_error(s_->za);
        return fail(ziperr::reader_error(zip_error_code_zip(err), zip_error_code_system(err), ziperr::Stage::entry));
    }
    EntryStream stream(f);
    if (s_->local_header_at) {
        std::uint8_t sig[4];
        const ssize_t n = s_->read_at(sig, sizeof sig, *s_->local_header_at);
        if (n < 0) return fail(ziperr::reader_error(ZIP_ER_READ, errno, ziperr::Stage::entry));
        if (n != sizeof sig || std::memcmp(sig, kLocalSig, sizeof sig) != 0) return fail(ziperr::kBadLocalHeader);
    }
    return stream;
}

}  // namespace vl::zipread
