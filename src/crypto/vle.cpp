// .vle files, streamed: the input passes through a fixed buffer, so a file of
// any size is sealed or opened in bounded memory, and the bytes on disk are
// the same single record encrypt_bytes would make.
//
// The output goes through the writers of base/io/write.hpp: a fresh
// temporary file moved over the destination only when complete.
#include "crypto/vle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <utility>

#include "base/io/read.hpp"
#include "base/paths.hpp"
#include "base/io/write.hpp"
#include "crypto/seal.hpp"
#include "base/messages.hpp"

namespace vl {

namespace {

// Chunk size of the streaming loops: large enough that system calls and
// cipher set-up vanish in the cost, small enough that a 1 GiB file stays far
// below 64 MiB of memory.
constexpr std::size_t kChunk = std::size_t{8} << 20;

using msg::kReadFailed;
using msg::kWriteFailed;


// Opens the input for reading; a folder is refused as opening one fails on
// other systems ("读取失败：" + OS error in every case).
Result<void> open_input(const std::string& path, Fd& f, struct stat& st) {
    // The system would cut the path at a NUL and open another file.
    if (path.find('\0') != std::string::npos) return os_failure(kReadFailed, EINVAL);
    f.fd = open_for_reading(path);
    if (f.fd < 0) return os_failure(kReadFailed, errno);
    if (::fstat(f.fd, &st) != 0) return os_failure(kReadFailed, errno);
    if (S_ISDIR(st.st_mode)) return os_failure(kReadFailed, EISDIR);
    return {};
}

// Wipes a buffer that held plaintext or key material when it goes away.
struct WipeOnExit {
    std::span<std::uint8_t> s;
    ~WipeOnExit() { secure_wipe(s.data(), s.size()); }
};

// One pass over a record's body (the bytes after the header, read from
// offset kRecordBodyAt to the end of the file): decrypts it chunk by chunk,
// hands each (still unverified) plaintext chunk to `sink` and checks the tag
// at the end. The last kTagLen bytes are only known to be the tag once the
// file ends, so each chunk keeps its final kTagLen bytes back for the next
// round.
template <class Sink>
Result<void> open_pass(int fd, const Key& key, std::span<const std::uint8_t, kNonceLen> nonce, Bytes& buf,
                       Sink&& sink) {
    auto gcm = GcmStream::begin(GcmStream::Direction::Open, key, nonce);
    if (!gcm) return fail(gcm.error());
    std::uint64_t body = 0;   // body bytes read so far
    std::size_t held = 0;     // bytes at the front of buf carried from the last round
    for (;;) {
        auto got = read_full(fd, std::span(buf).subspan(held), static_cast<off_t>(kRecordBodyAt + body));
        if (!got) return fail(got.error());
        body += *got;
        const std::size_t have = held + *got;
        const bool end = held + *got < buf.size();
        // Body shorter than a tag, or longer than any record that can be opened.
        if (body > kMaxSealPlain + 2 * kTagLen) return fail(FailureKind::wrong_password, msg::kOpenFailed);
        if (end && have < kTagLen) return fail(FailureKind::wrong_password, msg::kOpenFailed);
        const std::size_t ready = have < kTagLen ? 0 : have - kTagLen;
        const std::span<std::uint8_t> chunk(buf.data(), ready);
        if (auto r = gcm->update(chunk, chunk); !r) return r;
        if (auto r = sink(std::span<const std::uint8_t>(chunk)); !r) return r;
        std::memmove(buf.data(), buf.data() + ready, have - ready);
        held = have - ready;
        if (end) break;
    }
    if (!gcm->finish_open(std::span<const std::uint8_t, kTagLen>(buf.data(), kTagLen))) return fail(FailureKind::wrong_password, msg::kOpenFailed);
    return {};
}

// Opening in one pass: the plaintext goes into an unnamed file (O_TMPFILE) in
// the destination's folder, which no other process can reach by a name, and
// the file gets a name (a fresh temporary one, then moved over dest) only
// after the tag has verified. A wrong password or damaged file therefore leaves nothing
// behind, as with a verifying first pass, at half the reading and deciphering.
//
// Returns nothing when this route is not available (no unnamed files on that
// file system, a folder that cannot be made): the
// caller then verifies in a first pass, so that messages keep their order
// (a wrong password is reported before a write failure).
std::optional<Result<void>> decrypt_unnamed(int in_fd, const std::string& dest,
                                            const Key& key, std::span<const std::uint8_t, kNonceLen> nonce,
                                            Bytes& buf, const std::function<Result<void>(std::size_t)>& step) {
    auto tmp = UnnamedFile::create(dest);
    if (!tmp) return std::nullopt;

    // A write failure is reported only if the tag verifies: a wrong password
    // comes first, as it would after a verifying pass.
    std::optional<Failure> write_error;
    std::uint64_t at = 0;
    auto opened = open_pass(in_fd, key, nonce, buf, [&](std::span<const std::uint8_t> p) -> Result<void> {
        if (!write_error)
            if (auto r = tmp->write_at(at, p); !r) write_error = std::move(r).error();
        at += p.size();
        return step(p.size());
    });
    if (!opened) return Result<void>(fail(std::move(opened).error()));  // ~UnnamedFile leaves nothing
    if (write_error) return Result<void>(fail(std::move(*write_error)));
    return tmp->publish();
}


}  // namespace

Result<void> vle_encrypt(const std::string& in_path, const std::string& out_path, const std::string& password,
                         OpContext& ctx) {
    if (ctx.cancelled()) return cancelled_failure();
    Fd in;
    struct stat st{};
    if (auto r = open_input(in_path, in, st); !r) return r;
    const std::string_view name = paths::file_name(in_path);
    // The size the system reports; a pipe reports none and ends at what it gave.
    ProgressMeter meter(ctx, "encrypt", static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)));
    meter.at(0, name);
    // The reported size is a hint (pipes report none); the cipher stream
    // enforces the same bound on what is actually read.
    if (static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)) > kMaxGcmPlain) return fail(FailureKind::internal, msg::kSealFailed);

    std::array<std::uint8_t, kRecordHeaderLen> header{};
    if (auto r = make_record_header(header); !r) return r;
    ctx.report("key", 0, 0);  // the derivation takes a noticeable moment: the page says so
    auto key = try_derive_key(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(password.data()),
                                                            password.size()),
                              std::span(header).subspan<kRecordSaltAt, kSaltLen>());
    if (!key) return fail(key.error());
    WipeOnExit wipe_key{*key};
    auto gcm = GcmStream::begin(GcmStream::Direction::Seal, *key, std::span(header).subspan<kRecordNonceAt, kNonceLen>());
    if (!gcm) return fail(gcm.error());

    // The key derivation takes a noticeable moment: look again after it.
    if (ctx.cancelled()) return cancelled_failure();

    // Destroying `out` on any early return removes the temporary file.
    auto out = begin_replace(out_path);
    if (!out) return fail(std::move(out).error());
    if (auto r = out->write(header); !r) return r;
    Bytes buf;
    buf.resize(kChunk);
    WipeOnExit wipe_buf{buf};
    std::uint64_t read = 0;
    for (;;) {
        auto got = read_full(in.fd, buf, -1);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        const std::span<std::uint8_t> chunk(buf.data(), *got);
        if (auto r = gcm->update(chunk, chunk); !r) return r;
        if (auto r = out->write(chunk); !r) return r;
        read += *got;
        meter.at(read, name);
        if (ctx.cancelled()) return cancelled_failure();
        if (*got < buf.size()) break;
    }
    std::array<std::uint8_t, kTagLen> tag{};
    if (auto r = gcm->finish_seal(tag); !r) return r;
    if (auto r = out->write(tag); !r) return r;
    if (auto r = out->commit(); !r) return r;
    meter.finish(name);
    return {};
}

namespace {

// A record opened for reading: its input, the size the system reports, its
// nonce and the password's key (wiped when it goes away).
struct OpenedRecord {
    Fd in;
    struct stat st{};
    std::array<std::uint8_t, kNonceLen> nonce{};
    Key key{};
    ~OpenedRecord() { secure_wipe(key.data(), key.size()); }
};

// Opens in_path, reads the record's header and derives the key, with the
// messages and progress of vle_decrypt's start.
Result<void> open_record(const std::string& in_path, const std::string& password, OpContext& ctx, OpenedRecord& r) {
    if (auto o = open_input(in_path, r.in, r.st); !o) return o;
    std::array<std::uint8_t, kRecordHeaderLen> header{};
    auto got = read_full(r.in.fd, header, 0);
    if (!got) return fail(got.error());
    const auto rec = read_record_header(std::span(header).first(*got));
    if (!rec) {
        const bool archive = *got >= kArchiveMagic.size() &&
                             std::equal(kArchiveMagic.begin(), kArchiveMagic.end(), header.begin());
        return archive ? fail(FailureKind::is_archive, msg::kIsArchiveFile) : fail(FailureKind::not_archive, msg::kNotRecord);
    }
    std::copy(rec->nonce.begin(), rec->nonce.end(), r.nonce.begin());
    ctx.report("key", 0, 0);  // the derivation takes a noticeable moment: the page says so
    auto key = try_derive_key(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(password.data()),
                                                            password.size()),
                              rec->salt);
    if (!key) return fail(key.error());
    r.key = *key;
    secure_wipe(key->data(), key->size());
    return {};
}

}  // namespace

Result<bool> vle_check(const std::string& in_path, const std::string& password, OpContext& ctx) {
    if (ctx.cancelled()) return cancelled_failure();
    OpenedRecord rec;
    if (auto r = open_record(in_path, password, ctx, rec); !r) return fail(std::move(r).error());
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(rec.st.st_size, 0));
    ProgressMeter meter(ctx, "check", size >= kSealOverhead ? size - kSealOverhead : 0);
    const std::string_view name = paths::file_name(in_path);
    meter.at(0, name);
    if (ctx.cancelled()) return cancelled_failure();
    Bytes buf;
    buf.resize(kChunk + kTagLen);
    WipeOnExit wipe_buf{buf};
    std::uint64_t deciphered = 0;
    auto opened = open_pass(rec.in.fd, rec.key, rec.nonce, buf, [&](std::span<const std::uint8_t> p) -> Result<void> {
        deciphered += p.size();
        meter.at(deciphered, name);
        if (ctx.cancelled()) return cancelled_failure();
        return {};
    });
    if (!opened && opened.error().kind != FailureKind::wrong_password) return fail(std::move(opened).error());
    meter.finish(name);
    return opened.has_value();
}

Result<void> vle_decrypt(const std::string& in_path, const std::string& out_path, const std::string& password,
                         OpContext& ctx) {
    if (ctx.cancelled()) return cancelled_failure();
    OpenedRecord rec;
    if (auto r = open_record(in_path, password, ctx, rec); !r) return r;
    Fd& in = rec.in;
    const struct stat& st = rec.st;
    const Key& key = rec.key;
    const auto nonce = std::span<const std::uint8_t, kNonceLen>(rec.nonce);

    // kTagLen extra so a full chunk plus the held-back tag candidate fit.
    Bytes buf;
    buf.resize(kChunk + kTagLen);
    WipeOnExit wipe_buf{buf};

    // The content is the body without its tag, as far as the reported size tells.
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    const std::uint64_t content = size >= kSealOverhead ? size - kSealOverhead : 0;
    const std::string_view name = paths::file_name(in_path);
    // The one-pass route deciphers the content once; the other twice.
    std::optional<ProgressMeter> meter(std::in_place, ctx, "decrypt", content);
    std::uint64_t deciphered = 0;
    const std::function<Result<void>(std::size_t)> step = [&](std::size_t n) -> Result<void> {
        deciphered += n;
        meter->at(deciphered, name);
        if (ctx.cancelled()) return cancelled_failure();
        return {};
    };
    meter->at(0, name);
    // The key derivation takes a noticeable moment: look again after it.
    if (ctx.cancelled()) return cancelled_failure();

    if (auto done = decrypt_unnamed(in.fd, out_path, key, nonce, buf, step)) {
        if (*done) meter->finish(name);
        return std::move(*done);
    }

    // Pass 1: verify the whole file before creating anything; the plaintext
    // is decrypted only into buf and dropped. Nothing was deciphered yet.
    meter.emplace(ctx, "decrypt", add_capped(content, content));
    if (auto r = open_pass(in.fd, key, nonce, buf, [&](std::span<const std::uint8_t> p) { return step(p.size()); });
        !r)
        return r;

    // Pass 2: decrypt into the temporary file. The file may have changed since
    // pass 1, so the tag is checked again before the result is moved into place.
    auto out = begin_replace(out_path);
    if (!out) return fail(std::move(out).error());
    if (auto r = open_pass(in.fd, key, nonce, buf,
                           [&](std::span<const std::uint8_t> p) -> Result<void> {
                               if (auto w = out->write(p); !w) return w;
                               return step(p.size());
                           });
        !r)
        return r;
    if (auto r = out->commit(); !r) return r;
    meter->finish(name);
    return {};
}

}  // namespace vl
