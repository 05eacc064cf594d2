#include "sevenz/sevenz_archive.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/cursor.hpp"
#include "base/edit_plan.hpp"
#include "base/entry_names.hpp"
#include "base/io/fd.hpp"
#include "base/io/read.hpp"
#include "base/io/write.hpp"
#include "pack/collect.hpp"
#include "base/messages.hpp"
#include "sevenz/abi.hpp"
#include "sevenz/protocol.hpp"
#include "unpack/extract.hpp"

namespace vl::sevenz {
namespace {

constexpr std::string_view kHelperName = "vorla-7z-helper";
constexpr std::string_view kDefaultLibrary = "/usr/lib/p7zip/7z.so";
constexpr std::size_t kMaxLinkTarget = 4096;  // PATH_MAX

std::string self_dir() {
    std::array<char, 4096> buf{};
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    std::string p(buf.data(), static_cast<std::size_t>(n));
    const std::size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

bool executable(const std::string& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; }

std::string helper_path() {
    if (const char* env = std::getenv("VORLA_7Z_HELPER"); env != nullptr && *env != 0) return env;
    const std::string dir = self_dir();
    if (dir.empty()) return {};
    for (const std::string& p : {dir + "/" + std::string(kHelperName), dir + "/../libexec/vorla/" + std::string(kHelperName)})
        if (executable(p)) return p;
#ifdef VL_LIBEXEC_DIR
    if (const std::string p = std::string(VL_LIBEXEC_DIR) + "/vorla/" + std::string(kHelperName); executable(p)) return p;
#endif
    return {};
}

std::string library_path() {
    if (const char* env = std::getenv("VORLA_7Z_LIBRARY"); env != nullptr && *env != 0) return env;
    return std::string(kDefaultLibrary);
}

std::string leaf_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One run of the helper: its process and the socket it talks on (a socket
// rather than pipes so that writing to a helper that died fails instead of
// raising SIGPIPE in the program).
class Session {
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { stop(); }

    // Starts the helper on the opened volumes and hands it the password.
    Result<void> start(const Source& src, bool walk, const std::optional<std::string>& password) {
        std::vector<Fd> files;
        for (const std::string& v : src.volumes) {
            Fd f(open_for_reading(v));
            if (f.fd < 0) return os_failure(msg::kCannotOpen, errno);
            files.push_back(std::move(f));
        }
        std::vector<int> fds;
        for (const Fd& f : files) fds.push_back(f.fd);
        return spawn(fds, walk ? "walk" : "list", src.format == Format::zip ? "zip" : "7z", src.start, password);
    }

    // Starts the helper with `fds` as its descriptors 3, 4, …
    Result<void> spawn(const std::vector<int>& fds, const char* mode, const char* format, std::uint64_t offset,
                       const std::optional<std::string>& password) {
        const std::string helper = helper_path();
        if (helper.empty()) return fail(FailureKind::unsupported, msg::kSevenZipLibraryMissing);
        const std::string library = library_path();
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return os_failure(msg::kInternalError, errno);
        const std::string start = std::to_string(offset);
        const std::string count = std::to_string(fds.size());
        const char* argv[] = {helper.c_str(), mode, library.c_str(), format, start.c_str(), count.c_str(), nullptr};
        const int n = static_cast<int>(fds.size());
        const pid_t pid = ::fork();
        if (pid < 0) {
            const int err = errno;
            ::close(sv[0]);
            ::close(sv[1]);
            return os_failure(msg::kInternalError, err);
        }
        if (pid == 0) {
            // Only calls safe after fork: move every descriptor above the
            // places they go, then into place.
            const int high = 3 + n + 8;
            if (::dup2(sv[1], high) != high) ::_exit(127);
            for (int i = 0; i < n; ++i)
                if (::dup2(fds[static_cast<std::size_t>(i)], high + 1 + i) != high + 1 + i) ::_exit(127);
            if (::dup2(high, 0) != 0 || ::dup2(high, 1) != 1) ::_exit(127);
            for (int i = 0; i < n; ++i)
                if (::dup2(high + 1 + i, 3 + i) != 3 + i) ::_exit(127);
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(sv[1]);
        pid_ = pid;
        sock_ = Fd(sv[0]);
        const auto frame = password_frame(password);
        if (!send_bytes(frame.data(), frame.size())) return fail(died());
        return {};
    }

    // Ends the helper now (cancel, a broken record) and reaps it.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        if (pump_.joinable()) {
            // The dead helper's end of the socket is closed: the pump's read
            // ends; one waiting for room is woken.
            {
                const std::lock_guard lock(m_);
                stopping_ = true;
            }
            room_.notify_all();
            pump_.join();
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        sock_ = Fd();
    }

    // From here on a thread of its own reads the helper's records ahead, up
    // to kAheadBytes of them, so that the helper decodes on while the
    // entries before are being written; next() hands out what it read, in
    // order.
    void read_ahead() {
        pump_ = std::thread([this] { pump(); });
    }
    // Called before the answer 'L' is sent: every entry record read from
    // here on is decided by the helper, and comes out of next() with the
    // answer the records after it show.
    void listed() {
        const std::lock_guard lock(m_);
        listed_ = true;
    }

    bool send_bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        while (n > 0) {
            const ssize_t w = ::send(sock_.fd, b, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            b += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    bool answer(char c) { return send_bytes(&c, 1); }

    // The next record; nothing when the helper ended or broke the framing.
    // `answered`: the answer read_ahead() gave an entry record, if any.
    struct Record {
        RecordType type;
        std::span<const std::uint8_t> payload;
        char answered = 0;
    };
    std::optional<Record> next() {
        if (!pump_.joinable()) return read_record(true);
        std::unique_lock lock(m_);
        if (current_.payload.capacity() > 0 && spare_.size() < kSpares) spare_.push_back(std::move(current_.payload));
        current_ = {};
        if (peeked_) {
            current_ = std::move(*peeked_);
            peeked_.reset();
        } else {
            if (!wait_queued(lock)) return std::nullopt;
            current_ = take(lock);
        }
        return Record{current_.type, current_.payload, current_.answered};
    }

    // The type of the record next() gives next, without taking it (the one
    // it gave last stays valid); nothing as next() would give nothing.
    std::optional<RecordType> peek() {
        if (!pump_.joinable()) return std::nullopt;
        std::unique_lock lock(m_);
        if (!peeked_) {
            if (!wait_queued(lock)) return std::nullopt;
            peeked_ = take(lock);
        }
        return peeked_->type;
    }

    // The helper broke off: stopped, and the failure that says so (or
    // the cancel that stopped the wait for it).
    Failure died(std::string_view name = {}) {
        stop();
        if (cancelled_) return Failure{FailureKind::cancelled, 0, std::string(msg::kCancelled)};
        return Failure{FailureKind::internal, 0, msg::helper_died(name.empty() ? archive_name : name)};
    }

    std::string archive_name;
    // Asked while waiting for the helper, which may take long over one
    // block, or hang: a cancel ends the wait and the helper.
    const OpContext* ctx = nullptr;

private:
    // `wait`: poll, so that a cancel ends the wait (else read() blocks).
    std::optional<Record> read_record(bool wait) {
        if (!fill(kFrameHeader, wait)) return std::nullopt;
        const auto h = parse_head(std::span<const std::uint8_t, kFrameHeader>(buf_.data() + begin_, kFrameHeader));
        if (!h) return std::nullopt;
        if (!fill(kFrameHeader + std::size_t{h->length}, wait)) return std::nullopt;
        const std::uint8_t* payload = buf_.data() + begin_ + kFrameHeader;
        begin_ += kFrameHeader + h->length;
        return Record{h->type, std::span<const std::uint8_t>(payload, h->length)};
    }

    struct Queued {
        RecordType type = RecordType::end;
        Bytes payload;
        char answered = 0;
    };

    bool wait_queued(std::unique_lock<std::mutex>& lock) {
        while (queue_.empty()) {
            if (pump_end_) return false;
            if (ctx != nullptr && ctx->cancelled()) {
                cancelled_ = true;
                return false;
            }
            ready_.wait_for(lock, std::chrono::milliseconds(100));
        }
        return true;
    }

    Queued take(std::unique_lock<std::mutex>& lock) {
        Queued q = std::move(queue_.front());
        queue_.pop_front();
        queued_ -= q.payload.size();
        lock.unlock();
        room_.notify_one();
        lock.lock();
        return q;
    }

    // Queues one record; false when stopping.
    bool push(Queued q) {
        std::unique_lock lock(m_);
        room_.wait(lock, [&] { return stopping_ || queued_ < kAheadBytes; });
        if (stopping_) return false;
        queued_ += q.payload.size();
        queue_.push_back(std::move(q));
        lock.unlock();
        ready_.notify_one();
        return true;
    }

    void pump() {
        // An entry record the helper decided itself: held until the next
        // record shows whether its data was sent.
        std::optional<Queued> held;
        for (;;) {
            const auto rec = read_record(false);
            if (!rec) break;
            Queued q;
            q.type = rec->type;
            bool listed = false;
            {
                const std::lock_guard lock(m_);
                listed = listed_;
                if (!spare_.empty()) {
                    q.payload = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            q.payload.assign(rec->payload.begin(), rec->payload.end());
            if (held) {
                held->answered = q.type == RecordType::data || q.type == RecordType::result ? 'W' : 'S';
                if (!push(std::move(*held))) break;
                held.reset();
            }
            if (q.type == RecordType::entry && listed) {
                held = std::move(q);
                continue;
            }
            if (!push(std::move(q))) break;
        }
        if (held) {
            // The helper ended after it: nothing of it was sent.
            held->answered = 'S';
            (void)push(std::move(*held));
        }
        {
            const std::lock_guard lock(m_);
            pump_end_ = true;
        }
        ready_.notify_one();
    }

    // Makes at least `n` unread bytes wait in the buffer, reading as much
    // as the socket holds at a time: the helper's records are small and
    // many, and one read per record costs more than the records themselves.
    // Bytes of the record handed out last stay where they are until then.
    bool fill(std::size_t n, bool wait) {
        if (end_ - begin_ >= n) return true;
        if (begin_ == end_) begin_ = end_ = 0;
        if (buf_.size() - begin_ < n) {
            // Too little room after the unread bytes: moved to the front.
            std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
                      buf_.begin());
            end_ -= begin_;
            begin_ = 0;
            if (buf_.size() < n) buf_.resize(std::max(n, kReadRoom));
        }
        while (end_ - begin_ < n) {
            if (ctx != nullptr && wait) {
                pollfd pfd{sock_.fd, POLLIN, 0};
                const int ready = ::poll(&pfd, 1, 100);
                if (ready < 0 && errno != EINTR) return false;
                if (ctx->cancelled()) {
                    cancelled_ = true;
                    return false;
                }
                if (ready <= 0) continue;
            }
            // The pump blocks in read(): a cancel is seen by next(), which
            // ends the helper and with it this read.
            const ssize_t r = ::read(sock_.fd, buf_.data() + end_, buf_.size() - end_);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            end_ += static_cast<std::size_t>(r);
        }
        return true;
    }

    // Room for a few of the largest data records, so that most reads take
    // whatever the socket holds.
    static constexpr std::size_t kReadRoom = 4 * (std::size_t{kMaxData} + kDataHeader);

    // Read ahead at most: enough for the helper to decode on over a few
    // slow writes, bounded for an archive of many large entries.
    static constexpr std::size_t kAheadBytes = std::size_t{16} << 20;
    static constexpr std::size_t kSpares = 8;

    pid_t pid_ = -1;
    std::atomic<bool> cancelled_ = false;
    std::thread pump_;
    std::mutex m_;
    std::condition_variable ready_, room_;  // a record queued; room in the queue (or stopping)
    std::deque<Queued> queue_;
    std::size_t queued_ = 0;              // payload bytes in queue_
    bool pump_end_ = false, stopping_ = false;
    bool listed_ = false;                 // see listed()
    std::vector<Bytes> spare_;            // payload buffers handed back, for the pump to reuse
    Queued current_;                      // what next() handed out last
    std::optional<Queued> peeked_;        // what peek() took ahead of next()
    Fd sock_;
    Bytes buf_ = Bytes(kReadRoom);
    std::size_t begin_ = 0, end_ = 0;  // the unread bytes in buf_
};

Failure fault_failure(const FatalRecord& f) {
    switch (f.fault) {
        case HelperFault::library: return Failure{FailureKind::unsupported, 0, std::string(msg::kSevenZipLibraryMissing)};
        case HelperFault::needs_password:
            return Failure{FailureKind::names_encrypted, 0, std::string(msg::kNamesEncrypted)};
        case HelperFault::wrong_password:
            return Failure{FailureKind::wrong_password, 0, std::string(msg::kNamesWrongPassword)};
        // Only archives whose start checked out come here: one the library
        // then cannot open is damaged, not of another kind.
        case HelperFault::not_archive:
        case HelperFault::damaged:
        case HelperFault::internal: break;
    }
    return Failure{FailureKind::damaged, 0, std::string(msg::kArcDamaged)};
}

// The 7z start header tells the length of the whole: a set that ends
// short is missing a volume.
Result<void> check_length(const Source& src) {
    if (src.format != Format::sevenzip || src.volumes.size() < 2) return {};
    Fd f(open_for_reading(src.volumes.front()));
    if (f.fd < 0) return os_failure(msg::kCannotOpen, errno);
    std::array<std::uint8_t, 32> h{};
    if (auto got = read_full(f.fd, h, static_cast<off_t>(src.start)); !got || *got != h.size()) return {};
    // next header offset (u64 at 12) and size (u64 at 20), after the 32 bytes
    Cursor c(h);
    c.skip(12);
    const std::uint64_t off = c.u64(), size = c.u64();
    std::uint64_t total = 0;
    for (const std::string& v : src.volumes) {
        struct stat st{};
        if (::stat(v.c_str(), &st) != 0) return os_failure(msg::kStatFailed, errno);
        total += static_cast<std::uint64_t>(st.st_size);
    }
    total -= std::min(total, src.start);
    if (off > total || size > total - off || total - off - size < 32) {
        // Name the volume after the last one present: "x.7z.004".
        const std::string& last = src.volumes.back();
        const std::size_t dot = last.find_last_of('.');
        std::string next = last;
        if (dot != std::string::npos) {
            const std::string digits = last.substr(dot + 1);
            std::string n = std::to_string(std::strtoull(digits.c_str(), nullptr, 10) + 1);
            if (n.size() < digits.size()) n.insert(0, digits.size() - n.size(), '0');
            next = last.substr(0, dot + 1) + n;
        }
        return fail(FailureKind::not_found, msg::arc_missing_volume(leaf_of(next)));
    }
    return {};
}

unpack::EntryFacts facts_of(const EntryRecord& e) {
    unpack::EntryFacts f;
    f.size = e.size;
    if (e.flags & kFlagHasMtime) f.mtime = e.mtime;
    if ((e.flags & kFlagHasAttrib) && (e.attrib & abi::kAttribUnixExtension)) {
        const std::uint32_t mode = e.attrib >> 16;
        f.mode = mode & 07777;
        switch (mode & S_IFMT) {
            case S_IFLNK: f.kind = unpack::EntryKind::symlink; break;
            case S_IFDIR: f.kind = unpack::EntryKind::folder; break;
            case S_IFREG:
            case 0: break;
            default: f.kind = unpack::EntryKind::special; break;
        }
    }
    if ((e.flags & kFlagDir) || ((e.flags & kFlagHasAttrib) && (e.attrib & abi::kAttribDirectory)))
        f.kind = unpack::EntryKind::folder;
    return f;
}

std::string listed_name(const EntryRecord& e, const unpack::EntryFacts& f) {
    std::string n = e.name;
    if (f.kind == unpack::EntryKind::folder && !n.ends_with('/')) n.push_back('/');
    return n;
}

class Walk;

class Data final : public unpack::EntryData {
public:
    explicit Data(Walk& w) : w_(w) {}
    Result<unpack::Piece> next() override;

private:
    Walk& w_;
};

class Walk final : public unpack::WalkReader {
public:
    Walk(Source src, std::optional<std::string> password, OpContext& ctx)
        : src_(std::move(src)), password_(std::move(password)), ctx_(ctx), data_(*this) {}

    Result<void> begin() {
        session_ = std::make_unique<Session>();
        session_->archive_name = leaf_of(src_.volumes.front());
        session_->ctx = &ctx_;
        if (auto r = session_->start(src_, true, password_); !r) return r;
        auto rec = session_->next();
        if (!rec) return fail(session_->died());
        if (rec->type == RecordType::fatal) {
            const auto f = parse_fatal(rec->payload);
            if (!f) return fail(session_->died());
            return fail(fault_failure(*f));
        }
        if (rec->type != RecordType::count || !parse_count(rec->payload)) return fail(session_->died());
        session_->read_ahead();
        state_ = State::between;
        total_ = 0;
        for (const std::string& v : src_.volumes) {
            struct stat st{};
            if (::stat(v.c_str(), &st) == 0) total_ += static_cast<std::uint64_t>(st.st_size);
        }
        return {};
    }

    unpack::NameRule name_rule() const override { return unpack::NameRule::foreign; }

    // The helper is given the names at its next entry record and decides
    // by them itself from there on (protocol.hpp).
    void expect(std::unordered_set<std::string> names) override { expected_ = std::move(names); }
    void expect_all() override { every_ = true; }
    // The library's own test: no entry's bytes cross the socket.
    void test_only() override { test_ = true; }

    Result<std::optional<unpack::WalkEntry>> next() override {
        if (ctx_.cancelled()) {
            session_->stop();
            return cancelled_failure();
        }
        if (!how_sent_) {
            if (!session_->answer(test_ ? 'T' : 'X')) return fail(session_->died());
            how_sent_ = true;
            testing_ = test_;
        }
        if (state_ == State::asked && answered_ == 0) {
            if (!session_->answer('S')) return fail(session_->died());
        } else if (state_ == State::streaming || (state_ == State::asked && answered_ == 'W')) {
            // The pipeline left the entry early: its remaining data goes.
            for (;;) {
                auto rec = session_->next();
                if (!rec || (rec->type != RecordType::data && rec->type != RecordType::result))
                    return fail(session_->died());
                if (rec->type == RecordType::result) break;
            }
        } else if (state_ == State::broken) {
            return fail(session_->died());
        } else if (state_ == State::ended) {
            return std::optional<unpack::WalkEntry>();
        }
        state_ = State::between;
        auto rec = session_->next();
        if (!rec) return fail(session_->died());
        switch (rec->type) {
            case RecordType::entry: {
                auto e = parse_entry(rec->payload);
                if (!e) return fail(session_->died());
                entry_ = std::move(*e);
                consumed_ = std::max(consumed_, entry_.consumed);
                unpack::EntryFacts f = facts_of(entry_);
                name_ = listed_name(entry_, f);
                state_ = State::asked;
                answered_ = rec->answered;
                if (answered_ == 0 && (expected_ || every_)) {
                    std::vector<std::uint8_t> list{'A'};
                    if (!every_) {
                        std::vector<std::string_view> names(expected_->begin(), expected_->end());
                        list = names_answer(names);
                    }
                    expected_.reset();
                    every_ = false;
                    session_->listed();
                    if (!session_->send_bytes(list.data(), list.size())) return fail(session_->died());
                    const auto after = session_->peek();
                    if (!after) return fail(session_->died());
                    answered_ = *after == RecordType::data || *after == RecordType::result ? 'W' : 'S';
                }
                written_ = 0;
                early_.reset();
                link_read_ = false;
                // A link passed over is not asked for: its target is not needed.
                const bool passed_over =
                    answered_ == 'S' && !((entry_.flags & kFlagEncrypted) && !password_);
                if (f.kind == unpack::EntryKind::symlink && !passed_over)
                    if (auto r = read_link(f); !r) return fail(std::move(r).error());
                ctx_.report("extract", consumed(), total(), name_);
                return std::optional<unpack::WalkEntry>(unpack::WalkEntry{name_, f, &data_});
            }
            case RecordType::end: state_ = State::ended; return std::optional<unpack::WalkEntry>();
            case RecordType::fatal: {
                // The library gave up in the middle: what was read stays.
                state_ = State::ended;
                damaged_ = name_.empty() ? session_->archive_name : last_whole_;
                session_->stop();
                return std::optional<unpack::WalkEntry>();
            }
            default: return fail(session_->died());
        }
    }

    std::optional<std::string> damaged_at() const override { return damaged_; }

    Result<void> rewind() override {
        session_.reset();
        expected_.reset();
        every_ = false;
        test_ = false;
        how_sent_ = false;
        testing_ = false;
        name_.clear();
        damaged_.reset();
        return begin();
    }

    std::uint64_t consumed() const override { return std::min(consumed_, total_); }
    std::uint64_t total() const override { return total_; }

    // A symbolic link's target is its content: read here, so that the
    // pipeline sees it with the entry's facts. One that cannot be read
    // becomes a file entry whose content fails with the reason.
    Result<void> read_link(unpack::EntryFacts& f) {
        link_reading_ = true;
        auto r = read_target(f);
        link_reading_ = false;
        return r;
    }
    Result<void> read_target(unpack::EntryFacts& f) {
        std::string target;
        for (;;) {
            auto piece = data_next();
            if (!piece) {
                if (state_ == State::broken) return fail(std::move(piece).error());
                f.kind = unpack::EntryKind::file;
                early_ = std::move(piece).error();
                return {};
            }
            if (piece->end) break;
            if (piece->bytes.size() > kMaxLinkTarget - target.size()) {
                f.kind = unpack::EntryKind::file;
                early_ = Failure{FailureKind::damaged, 0, msg::line_damaged(name_)};
                return {};
            }
            target.append(piece->bytes.begin(), piece->bytes.end());
        }
        f.link = std::move(target);
        state_ = State::between;
        link_read_ = true;
        return {};
    }

    Result<unpack::Piece> data_next() {
        const std::string& name = name_;
        if (early_) {
            Failure f = *early_;
            early_.reset();
            return fail(std::move(f));
        }
        if (link_read_) return unpack::Piece{written_, {}, true};
        if (ctx_.cancelled()) {
            session_->stop();
            state_ = State::broken;
            return cancelled_failure();
        }
        const bool encrypted = entry_.flags & kFlagEncrypted;
        if (state_ == State::asked) {
            if (encrypted && !password_) {
                if (answered_ == 0 && !session_->answer('S')) {
                    state_ = State::broken;
                    return fail(session_->died(name));
                }
                state_ = State::between;
                return fail(FailureKind::needs_password, msg::line_need_password(name));
            }
            // Passed over by expect(): content the walk said it would not ask for.
            if (answered_ == 'S') return fail(FailureKind::internal, msg::line_damaged(name));
            if (answered_ == 0 && !session_->answer('W')) {
                state_ = State::broken;
                return fail(session_->died(name));
            }
            state_ = State::streaming;
        }
        if (state_ != State::streaming) return fail(FailureKind::internal, msg::line_damaged(name));
        auto rec = session_->next();
        if (!rec) {
            state_ = State::broken;
            return fail(session_->died(name));
        }
        if (rec->type == RecordType::data) {
            const auto d = parse_data(rec->payload);
            // Never more than the entry declares (nothing, when it declares
            // no size): a helper that sends more is treated as broken.
            if (!d || d->bytes.size() > entry_.size - written_) {
                state_ = State::broken;
                return fail(session_->died(name));
            }
            consumed_ = std::max(consumed_, d->consumed);
            const std::uint64_t at = written_;
            written_ += d->bytes.size();
            return unpack::Piece{at, d->bytes, false};
        }
        if (rec->type != RecordType::result) {
            state_ = State::broken;
            return fail(session_->died(name));
        }
        const auto r = parse_result(rec->payload);
        if (!r) {
            state_ = State::broken;
            return fail(session_->died(name));
        }
        state_ = State::between;
        consumed_ = std::max(consumed_, r->consumed);
        switch (r->op) {
            case abi::kOpOK:
                // Tested by the library: no bytes came (a link's target does).
                if (testing_ && written_ == 0 && !link_reading_) {
                    last_whole_ = name;
                    return unpack::Piece{entry_.size, {}, true};
                }
                if (written_ != entry_.size)
                    return fail(FailureKind::damaged, msg::line_damaged(name));
                last_whole_ = name;
                return unpack::Piece{written_, {}, true};
            case abi::kOpWrongPassword: return fail(FailureKind::wrong_password, msg::line_wrong_password(name));
            case abi::kOpDataError:
            case abi::kOpCRCError:
                if (encrypted) return fail(FailureKind::wrong_password, msg::line_wrong_password(name));
                return fail(FailureKind::damaged, r->op == abi::kOpCRCError ? msg::line_crc(name) : msg::line_damaged(name));
            case abi::kOpUnsupportedMethod: return fail(FailureKind::unsupported, msg::line_unknown_method(name));
            default: return fail(FailureKind::damaged, msg::line_damaged(name));
        }
    }

private:
    enum class State : std::uint8_t { between, asked, streaming, ended, broken };
    Source src_;
    std::optional<std::string> password_;
    OpContext& ctx_;
    std::unique_ptr<Session> session_;
    Data data_;
    State state_ = State::between;
    char answered_ = 0;  // what the helper decided or was told of the current entry ('W', 'S'), if anything
    std::optional<std::unordered_set<std::string>> expected_;  // expect()'s names, until the helper has them
    bool every_ = false;            // expect_all() was called, and the helper not yet told
    EntryRecord entry_;
    std::string name_, last_whole_;
    std::optional<std::string> damaged_;
    std::optional<Failure> early_;  // the current entry's failure, found before the pipeline asked
    bool link_read_ = false;        // the current entry is a link whose target was read whole
    bool link_reading_ = false;     // its target is being read (read_link)
    bool test_ = false;             // test_only() was called
    bool how_sent_ = false;         // the helper was told whether it tests ('T') or decodes ('X')
    bool testing_ = false;          // … and it tests
    std::uint64_t written_ = 0, consumed_ = 0, total_ = 0;
};

Result<unpack::Piece> Data::next() { return w_.data_next(); }

// Answers the helper's requests for items' bytes until it is done:
// `item_of` names the file behind a plan index (nothing for an index that
// has no bytes to give, which only a broken helper asks for).
template <class ItemOf>
Result<void> feed(Session& s, ItemOf item_of, std::string_view phase, std::uint64_t total, OpContext& ctx) {
    std::uint64_t done = 0;
    Bytes chunk(std::size_t{1} << 20);
    for (;;) {
        auto rec = s.next();
        if (!rec) return fail(s.died());
        if (rec->type == RecordType::end) return {};
        if (rec->type == RecordType::fatal) {
            s.stop();
            return fail(FailureKind::internal, std::string(msg::kCompressFailed) + "7z");
        }
        if (rec->type != RecordType::give) return fail(s.died());
        const auto index = parse_count(rec->payload);  // the same shape: one u32
        const FileItem* found = index ? item_of(*index) : nullptr;
        if (found == nullptr) return fail(s.died());
        const FileItem& item = *found;
        Fd f(open_for_reading(item.path));
        if (f.fd < 0) {
            const int err = errno;
            s.stop();
            return os_failure(msg::kCannotOpen, err);
        }
        for (;;) {
            if (ctx.cancelled()) {
                s.stop();
                return cancelled_failure();
            }
            const ssize_t n = ::read(f.fd, chunk.data() + 4, chunk.size() - 4);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int err = errno;
                s.stop();
                return os_failure(msg::kReadFailed, err);
            }
            const auto len = static_cast<std::uint32_t>(n);
            for (int i = 0; i < 4; ++i) chunk[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (8 * i));
            if (!s.send_bytes(chunk.data(), 4 + len)) return fail(s.died());
            if (n == 0) break;
            done += len;
            ctx.report(phase, std::min(done, total), total, item.name);
        }
    }
}

PlanItem plan_item(const FileItem& f) {
    PlanItem p;
    p.folder = f.folder;
    p.name = f.folder && f.name.ends_with('/') ? f.name.substr(0, f.name.size() - 1) : f.name;
    p.size = f.folder ? 0 : f.size;
    p.mtime = f.mtime;
    const std::uint32_t mode = f.folder ? (S_IFDIR | 0755) : (S_IFREG | (f.mode & 07777));
    p.attrib = mode << 16 | abi::kAttribUnixExtension | (f.folder ? abi::kAttribDirectory : 0);
    return p;
}

CollectLimits collect_limits() {
    CollectLimits limits;
    limits.max_count = 0xFFFFFFFFu;
    limits.max_name_len = kMaxName - 1;
    limits.empty_folders = true;
    return limits;
}

}  // namespace

bool available() { return !helper_path().empty() && ::access(library_path().c_str(), R_OK) == 0; }

Result<std::vector<ArchEntry>> list(const Source& src, const std::optional<std::string>& password) {
    if (auto r = check_length(src); !r) return fail(std::move(r).error());
    Session s;
    s.archive_name = leaf_of(src.volumes.front());
    if (auto r = s.start(src, false, password); !r) return fail(std::move(r).error());
    std::vector<ArchEntry> out;
    std::optional<std::uint32_t> count;
    const std::string_view label = src.format == Format::zip ? msg::kLabelZipEntry : msg::kLabel7z;
    for (;;) {
        auto rec = s.next();
        if (!rec) return fail(s.died());
        switch (rec->type) {
            case RecordType::count: {
                const auto n = parse_count(rec->payload);
                if (!n || count) return fail(s.died());
                count = n;
                // Room for what the bytes could hold at most, not what is claimed.
                out.reserve(std::min<std::size_t>(*n, 1u << 16));
                break;
            }
            case RecordType::entry: {
                auto e = parse_entry(rec->payload);
                // No more entries than the archive was said to hold.
                if (!e || !count || out.size() >= *count) return fail(s.died());
                const unpack::EntryFacts f = facts_of(*e);
                ArchEntry a;
                a.name = listed_name(*e, f);
                a.original_size = e->size;
                a.compressed_size = e->packed;
                a.algo_label = f.kind == unpack::EntryKind::folder ? msg::kLabelFolder : label;
                a.encrypted = (e->flags & kFlagEncrypted) != 0;
                a.danger = entry_names::is_dangerous_name(a.name);
                out.push_back(std::move(a));
                break;
            }
            case RecordType::end: return out;
            case RecordType::fatal: {
                const auto f = parse_fatal(rec->payload);
                if (!f) return fail(s.died());
                return fail(fault_failure(*f));
            }
            default: return fail(s.died());
        }
    }
}

Result<std::unique_ptr<unpack::WalkReader>> open_walk(const Source& src, const std::optional<std::string>& password,
                                                      OpContext& ctx) {
    if (auto r = check_length(src); !r) return fail(std::move(r).error());
    auto w = std::make_unique<Walk>(src, password, ctx);
    if (auto r = w->begin(); !r) return fail(std::move(r).error());
    return std::unique_ptr<unpack::WalkReader>(std::move(w));
}

Result<ExtractResult> extract(const Source& src, const std::vector<std::string>& names, const std::string& out_dir,
                              const std::optional<std::string>& password, OpContext& ctx, OnConflict on_conflict,
                              unpack::Output output) {
    auto w = open_walk(src, password, ctx);
    if (!w) return fail(std::move(w).error());
    return unpack::extract(**w, names, out_dir, ctx, on_conflict, output);
}

Result<ExtractResult> test(const Source& src, const std::optional<std::string>& password, OpContext& ctx) {
    auto w = open_walk(src, password, ctx);
    if (!w) return fail(std::move(w).error());
    return unpack::test_every_entry(**w, ctx);
}

Result<PasswordCheck> check_password(const Source& src, const std::string& password, OpContext& ctx) {
    auto listed = list(src, password);
    if (!listed) {
        if (listed.error().kind == FailureKind::wrong_password) return PasswordCheck{false, true};
        return fail(std::move(listed).error());
    }
    // The smallest encrypted file decides.
    const ArchEntry* smallest = nullptr;
    for (const ArchEntry& e : *listed)
        if (e.encrypted && !e.name.ends_with('/') && (!smallest || e.original_size < smallest->original_size))
            smallest = &e;
    if (smallest == nullptr) {
        // Names encrypted but no file: the listing itself took the password.
        auto plain = list(src, std::nullopt);
        return PasswordCheck{true, !plain};
    }
    auto w = open_walk(src, password, ctx);
    if (!w) return fail(std::move(w).error());
    for (;;) {
        auto e = (*w)->next();
        if (!e) return fail(std::move(e).error());
        if (!*e) return PasswordCheck{false, true};
        if ((*e)->name != smallest->name) continue;
        for (;;) {
            auto piece = (*e)->data->next();
            if (!piece) {
                if (piece.error().kind == FailureKind::cancelled) return fail(std::move(piece).error());
                return PasswordCheck{false, true};
            }
            ctx.report("check", piece->at, smallest->original_size);
            if (piece->end) return PasswordCheck{true, true};
        }
    }
}

Result<CreateResult> create(const std::vector<std::string>& sources, const std::string& out_path,
                            const std::optional<std::string>& password, bool encrypt_names, Level level,
                            OpContext& ctx) {
    auto items = collect(sources, collect_limits(), ctx);
    if (!items) return fail(std::move(items).error());
    Plan plan;
    plan.level = level == Level::kFast ? 1 : level == Level::kSmallest ? 9 : 5;
    plan.threads = std::max(1u, std::thread::hardware_concurrency());
    plan.encrypt_names = encrypt_names && password;
    std::uint64_t total = 0;
    for (const FileItem& f : *items) {
        plan.items.push_back(plan_item(f));
        total += plan.items.back().size;
    }

    // The archive is written into a file of ours that has no name (or a
    // temporary one) and takes out_path only once the helper is done.
    std::optional<UnnamedFile> unnamed = UnnamedFile::create(out_path);
    std::optional<TempFile> temp;
    if (!unnamed) {
        auto t = begin_replace(out_path);
        if (!t) return fail(std::move(t).error());
        temp.emplace(std::move(*t));
    }
    const int out_fd = unnamed ? unnamed->fd() : temp->fd();
    Session s;
    s.archive_name = leaf_of(out_path);
    s.ctx = &ctx;
    if (auto r = s.spawn({out_fd}, "create", "7z", 0, password); !r) return fail(std::move(r).error());
    const auto planned = plan_frame(plan);
    if (!s.send_bytes(planned.data(), planned.size())) return fail(s.died());

    ctx.report("pack", 0, total);
    if (auto r = feed(s, [&](std::uint32_t k) -> const FileItem* {
            return k < items->size() && !(*items)[k].folder ? &(*items)[k] : nullptr;
        }, "pack", total, ctx); !r)
        return fail(std::move(r).error());
    s.stop();
    if (ctx.cancelled()) return cancelled_failure();
    struct stat st{};
    const std::uint64_t written = ::fstat(out_fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (auto r = unnamed ? unnamed->publish() : temp->commit(); !r) return fail(std::move(r).error());
    ctx.report("pack", total, total);
    CreateResult result;
    result.out_path = out_path;
    result.count = plan.items.size();
    result.total_original = total;
    result.total_compressed = written;
    result.encrypted = password.has_value();
    return result;
}

Result<CreateResult> edit(const EditSource& src, EditPlan& plan, TempFile& out, OpContext& ctx) {
    if (src.archive.volumes.size() != 1) return fail(FailureKind::unsupported, msg::kEditUnsupported);
    const std::string& path = src.archive.volumes.front();
    // Whether anything is encrypted decides the password: new items are
    // encrypted with the archive's own, checked before anything is written;
    // an archive with nothing encrypted gets nothing encrypted.
    std::optional<std::string> password;
    auto listed = list(src.archive, std::nullopt);
    bool encrypted = false;
    if (!listed) {
        if (listed.error().kind != FailureKind::names_encrypted) return fail(std::move(listed).error());
        encrypted = true;
    } else {
        for (const ArchEntry& e : *listed) encrypted = encrypted || e.encrypted;
    }
    if (encrypted) {
        if (!src.password)
            return fail(FailureKind::needs_password, src.adding ? msg::kEditPasswordNeeded : msg::kNeedPassword);
        auto right = check_password(src.archive, *src.password, ctx);
        if (!right) return fail(std::move(right).error());
        if (!right->right)
            return fail(FailureKind::wrong_password, src.adding ? msg::kEditWrongPassword : msg::kOpenFailed);
        password = src.password;
        if (!listed) listed = list(src.archive, password);
        if (!listed) return fail(std::move(listed).error());
    }

    std::vector<FileItem> items;
    if (!src.sources.empty()) {
        auto got = collect(src.sources, collect_limits(), ctx);
        if (!got) return fail(std::move(got).error());
        items = std::move(*got);
        for (FileItem& it : items) {
            if (!src.prefix.empty()) it.name = src.prefix + "/" + it.name;
            plan.replace(it.name);
        }
    }
    // Which items stay, under which names, before the helper starts.
    const auto bare = [](std::string_view n) {
        while (!n.empty() && n.back() == '/') n.remove_suffix(1);
        return std::string(n);
    };
    std::vector<std::optional<std::string>> mapped;
    mapped.reserve(listed->size());
    for (const ArchEntry& e : *listed) mapped.push_back(plan.map_checked(e.name));
    if (auto r = plan.check_all_matched(); !r) return fail(std::move(r).error());
    Plan p;
    p.level = 5;
    p.threads = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < mapped.size(); ++i) {
        if (!mapped[i]) continue;
        const std::string name = bare(*mapped[i]);
        PlanItem keep;
        keep.from = static_cast<std::uint32_t>(i);
        keep.folder = mapped[i]->ends_with('/');
        keep.name = name;
        p.items.push_back(std::move(keep));
    }
    const std::size_t first_new = p.items.size();
    std::uint64_t total = 0;
    for (const FileItem& f : items) {
        p.items.push_back(plan_item(f));
        total += p.items.back().size;
    }

    Fd old(open_for_reading(path));
    if (old.fd < 0) return os_failure(msg::kCannotOpen, errno);
    Session s;
    s.archive_name = leaf_of(path);
    s.ctx = &ctx;
    if (auto r = s.spawn({old.fd, out.fd()}, "update", "7z", src.archive.start, password); !r)
        return fail(std::move(r).error());
    const auto planned = plan_frame(p);
    if (!s.send_bytes(planned.data(), planned.size())) return fail(s.died());
    ctx.report("edit", 0, total);
    if (auto r = feed(s, [&](std::uint32_t k) -> const FileItem* {
            if (k < first_new || k - first_new >= items.size() || items[k - first_new].folder) return nullptr;
            return &items[k - first_new];
        }, "edit", total, ctx); !r)
        return fail(std::move(r).error());
    s.stop();
    if (ctx.cancelled()) return cancelled_failure();
    struct stat st{};
    CreateResult result;
    result.out_path = path;
    result.count = p.items.size();
    result.total_original = total;
    result.total_compressed = ::fstat(out.fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    result.encrypted = password.has_value();
    return result;
}

}  // namespace vl::sevenz
