/*
 * Spreads one byte stream over temporary files, cut at every volume_size bytes, and gives them
 * their final names only in commit(). A write turns its offset into a volume index and a place
 * within that volume, and volumes are created on demand up to that index. parts_ keeps them in
 * order, and size_ marks the end of the farthest write, where append goes on. cut_file feeds the
 * same writer from a finished file, and its commit is the last step.
 */
#include "base/io/volumes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/io/read.hpp"
#include "base/messages.hpp"

namespace vl {

std::string volume_name(const std::string& out_path, std::size_t n) {
    // 24 bytes hold the longest case: a dot, the 20 digits of a 64-bit number and the closing NUL.
    char num[24];
    std::snprintf(num, sizeof num, ".%03zu", n);
    return out_path + num;
}

VolumeWriter::VolumeWriter(std::string out_path, std::uint64_t volume_size)
    : out_path_(std::move(out_path)), volume_size_(volume_size) {}

std::vector<std::string> VolumeWriter::names() const {
    if (volume_size_ == 0) return {out_path_};
    std::vector<std::string> out;
    // Before any write a set still counts as one volume, since commit() then creates an empty
    // first one.
    const std::size_t n = parts_.empty() ? 1 : parts_.size();
    for (std::size_t i = 1; i <= n; ++i) out.push_back(volume_name(out_path_, i));
    return out;
}

// Creates the volumes in order up to index, so parts_[i] is volume i + 1 even when a write skips
// some. The pointer leads into parts_ and may dangle once a later call adds a volume, so use it
// before calling again.
Result<TempFile*> VolumeWriter::volume(std::size_t index) {
    while (parts_.size() <= index) {
        const std::string dest = volume_size_ == 0 ? out_path_ : volume_name(out_path_, parts_.size() + 1);
        auto t = begin_replace(dest);
        if (!t) return fail(std::move(t).error());
        parts_.push_back(std::move(*t));
    }
    return &parts_[index];
}

Result<void> VolumeWriter::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (volume_size_ == 0) {
        auto v = volume(0);
        if (!v) return fail(std::move(v).error());
        if (auto r = (*v)->write_at(offset, data); !r) return r;
    } else {
        std::uint64_t at = offset;
        for (std::size_t done = 0; done < data.size();) {
            // With volume_size 100, 50 bytes at offset 180 go as 20 bytes to index 1 at 80, then
            // 30 bytes to index 2 at 0.
            const std::uint64_t index = at / volume_size_, within = at % volume_size_;
            const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(data.size() - done, volume_size_ - within));
            auto v = volume(static_cast<std::size_t>(index));
            if (!v) return fail(std::move(v).error());
            if (auto r = (*v)->write_at(within, data.subspan(done, len)); !r) return r;
            done += len;
            at += len;
        }
    }
    // Rewriting earlier bytes leaves size_ alone, so append still continues at the end.
    if (offset + data.size() > size_) size_ = offset + data.size();
    return {};
}

bool VolumeWriter::holds(std::uint64_t dev, std::uint64_t ino) const {
    const auto ids = file_ids();
    return std::find(ids.begin(), ids.end(), std::pair{dev, ino}) != ids.end();
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> VolumeWriter::file_ids() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const TempFile& t : parts_) {
        struct stat st{};
        // Identity comes from the open descriptor, so a volume that commit() has closed is no
        // longer listed.
        if (t.fd() >= 0 && ::fstat(t.fd(), &st) == 0) out.emplace_back(std::uint64_t(st.st_dev), std::uint64_t(st.st_ino));
    }
    return out;
}

namespace {

// An error other than ENOENT counts as present, so a name that cannot be checked is not taken for
// free.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0 || errno != ENOENT; }

// A fresh hidden name beside `path` for its old content.
std::string aside_name(const std::string& path) {
    // The folder part is kept, so setting a file aside is a rename within one folder and copies
    // nothing.
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return folder + temp_leaf(slash == std::string::npos ? path : path.substr(slash + 1));
}

}  // namespace

Result<std::string> VolumeWriter::commit() {
    if (parts_.empty())
        if (auto v = volume(0); !v) return fail(std::move(v).error());
    if (volume_size_ == 0) {
        // A single file needs nothing set aside: its rename replaces the old file in one step.
        if (auto r = parts_[0].commit(); !r) return fail(std::move(r).error());
        return out_path_;
    }
    // Every volume but the last is exactly volume_size_ long, whatever was
    // left unwritten in it.
    for (std::size_t i = 0; i + 1 < parts_.size(); ++i)
        if (parts_[i].size() < volume_size_)
            if (auto r = parts_[i].set_length(volume_size_); !r) return fail(std::move(r).error());
    // Every volume is closed before an old file is touched, so an error that close reports still
    // leaves the old set under its names.
    for (TempFile& t : parts_) {
        if (t.fd() >= 0) (void)::fsync(t.fd());  // a failed flush is ignored, as for every write
        if (auto r = t.close(); !r) return fail(std::move(r).error());
    }
    const std::vector<std::string> fresh = names();
    // What the new set replaces: its own names, then an older set's volumes
    // past its last number, which would otherwise join it when read.
    std::vector<std::string> old;
    for (const std::string& n : fresh)
        if (exists(n)) old.push_back(n);
    // Stops at the first gap: if the new set has 2 volumes and .003, .004 and .006 exist, .003 and
    // .004 are taken and .006 stays.
    for (std::size_t k = fresh.size() + 1; exists(volume_name(out_path_, k)); ++k) old.push_back(volume_name(out_path_, k));
    std::vector<std::pair<std::string, std::string>> aside;  // (name, where its old content waits)
    const auto bring_back = [&] {
        for (auto it = aside.rbegin(); it != aside.rend(); ++it) (void)::rename(it->second.c_str(), it->first.c_str());
    };
    for (const std::string& n : old) {
        std::string a = aside_name(n);
        if (::rename(n.c_str(), a.c_str()) != 0) {
            // Saved first, because the renames in bring_back may change errno.
            const int err = errno;
            bring_back();
            return os_failure(msg::kWriteFailed, err);
        }
        aside.emplace_back(n, std::move(a));
    }
    // fresh[i] is the name of parts_[i]. If move i fails, the volumes before it already have their
    // names and are unlinked, also where no old file would come back over them; later ones are
    // still temporaries, which their TempFile removes.
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (auto r = parts_[i].move_into_place(); !r) {
            for (std::size_t j = 0; j < i; ++j) (void)::unlink(fresh[j].c_str());
            bring_back();
            return fail(std::move(r).error());
        }
    }
    for (const auto& a : aside) (void)::unlink(a.second.c_str());
    return fresh.front();
}

Result<std::pair<std::string, std::uint64_t>> cut_file(const std::string& whole, const std::string& out_path,
                                                       std::uint64_t volume_size, OpContext& ctx) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a link.
    Fd in(::open(whole.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.fd < 0) return os_failure(msg::kReadFailed, errno);
    struct stat st{};
    if (::fstat(in.fd, &st) != 0) return os_failure(msg::kReadFailed, errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    VolumeWriter out(out_path, volume_size);
    ProgressMeter meter(ctx, "volumes", size);
    meter.at(0);
    Bytes buf(OpContext::kCancelCheckBytes);
    for (std::uint64_t at = 0; at < size;) {
        // Returning before the commit destroys out, and its TempFiles remove the volumes written
        // so far.
        if (ctx.cancelled()) return cancelled_failure();
        auto got = read_full(in.fd, buf, static_cast<off_t>(at));
        if (!got) return fail(std::move(got).error());
        // A read of 0 bytes would leave at unchanged and the loop would never end.
        if (*got == 0) return os_failure(msg::kReadFailed, EIO);  // shorter than it was a moment ago
        if (auto r = out.append(std::span(buf.data(), *got)); !r) return fail(std::move(r).error());
        at += *got;
        meter.at(at);
    }
    // The last chance to cancel, since commit() does not ask; an empty input, which skips the
    // loop, is checked here too.
    if (ctx.cancelled()) return cancelled_failure();
    auto first = out.commit();
    if (!first) return fail(std::move(first).error());
    meter.finish();
    // commit() leaves parts_ filled, so names() still gives the count: 1 for an empty input.
    return std::pair<std::string, std::uint64_t>(std::move(*first), out.names().size());
}

}  // namespace vl
