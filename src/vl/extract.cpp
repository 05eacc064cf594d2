// arch_list and arch_extract for .vl archives.
//
// Extraction checks and decodes the requested entries on a second thread
// while this thread writes them, in request order, through one StagedWriter;
// decoded content waiting to be written is bounded (kDecodedBudget).
#include "extract.hpp"

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "classify.hpp"
#include "deflate.hpp"
#include "file_io.hpp"
#include "format.hpp"

namespace vl {
namespace {

// What steps 1 to 6 of the loop made of one requested name: a failure line,
// or the content and where it goes.
struct Prepared {
    bool done = false;
    std::string line;  // set: the name failed with this line
    std::string target;
    std::span<const std::uint8_t> content;  // stored entries view the archive; others view `decoded`
    Bytes decoded;
};

std::string join_target(const std::string& out_dir, const std::string& safe) {
    if (out_dir.empty()) return safe;
    return out_dir.ends_with('/') ? out_dir + safe : out_dir + "/" + safe;
}

class Preparer {
public:
    Preparer(const ParsedArchive& archive, const std::vector<std::string>& names, const std::string& out_dir)
        : archive_(archive), names_(names), out_dir_(out_dir), slots_(names.size()) {
        // First entry of each name, as a linear search in index order would find it.
        first_.reserve(archive.entries.size());
        for (std::size_t i = 0; i < archive.entries.size(); ++i) first_.emplace(archive.entries[i].name, i);
    }

    ~Preparer() {
        {
            std::lock_guard lk(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // Starts the decoding thread; without it (the system refused) wait()
    // prepares each name on the caller's thread.
    void start() {
        if (names_.size() < 2) return;
        try {
            thread_ = std::thread([this] { work(); });
        } catch (const std::exception&) {
        }
    }

    Prepared& wait(std::size_t i) {
        if (!thread_.joinable()) {
            prepare(i, own_);
            return slots_[i];
        }
        std::unique_lock lk(m_);
        if (!slots_[i].done) {
            waiting_ = i;
            cv_.wait(lk, [&] { return slots_[i].done; });
            waiting_ = kNobody;
        }
        return slots_[i];
    }

    // The caller is done with slot i: its content is freed.
    void release(std::size_t i) {
        const std::size_t size = slots_[i].decoded.capacity();
        Bytes().swap(slots_[i].decoded);
        slots_[i].content = {};
        std::string().swap(slots_[i].target);
        std::lock_guard lk(m_);
        held_ -= size;
        // The decoder resumes only once half the budget is free, so that it
        // is not woken for every entry written.
        if (paused_ && held_ <= kDecodedBudget / 2) cv_.notify_all();
    }

private:
    // Decoded bytes held ahead of the writer (the entry being written
    // included) before decoding pauses; at most one entry beyond it.
    static constexpr std::uint64_t kDecodedBudget = 16ull << 20;

    void work() {
        Decompressor d;
        for (std::size_t i = 0; i < names_.size(); ++i) {
            {
                std::unique_lock lk(m_);
                if (held_ > kDecodedBudget) {
                    paused_ = true;
                    cv_.wait(lk, [&] { return stop_ || held_ <= kDecodedBudget / 2; });
                    paused_ = false;
                }
                if (stop_) return;
            }
            prepare(i, d);
            std::lock_guard lk(m_);
            held_ += slots_[i].decoded.capacity();
            slots_[i].done = true;
            if (waiting_ == i) cv_.notify_all();
        }
    }

    void prepare(std::size_t i, Decompressor& d) {
        Prepared& p = slots_[i];
        const std::string& n = names_[i];
        try {
            const auto found = first_.find(n);
            if (found == first_.end()) {
                p.line = "压缩包中不存在：" + n;
                return;
            }
            const IndexEntry& e = archive_.entries[found->second];
            const auto safe = safe_entry_name(e.name);
            if (!safe) {
                p.line = "路径不安全，已跳过：" + n;
                return;
            }
            const std::span<const std::uint8_t> data = archive_.data;
            // Remaining-length form: offset + compressed_size could wrap.
            if (e.compressed_size > data.size() || e.offset > data.size() - e.compressed_size) {
                p.line = "数据损坏：" + n;
                return;
            }
            const auto stored = data.subspan(static_cast<std::size_t>(e.offset),
                                             static_cast<std::size_t>(e.compressed_size));
            if (e.method == kStored) {
                p.content = stored;
            } else if (e.method == kFast || e.method == kBest) {
                auto decoded = d.decompress(stored, e.original_size);
                if (!decoded) {
                    p.line = n + "：" + "解压失败：" + decoded.error();
                    return;
                }
                p.decoded = std::move(*decoded);
                p.content = p.decoded;
            } else {
                p.line = n + "：" + "未知压缩算法";
                return;
            }
            // original_size is not compared: the CRC alone decides.
            if (crc32_of(p.content) != e.crc32) {
                p.line = "校验失败（文件可能损坏）：" + n;
                Bytes().swap(p.decoded);
                p.content = {};
                return;
            }
            p.target = join_target(out_dir_, *safe);
        } catch (const std::bad_alloc&) {
            Bytes().swap(p.decoded);
            p.content = {};
            p.line = n + "：" + "解压失败：out of memory";
        }
    }

    const ParsedArchive& archive_;
    const std::vector<std::string>& names_;
    const std::string& out_dir_;
    std::vector<Prepared> slots_;
    std::unordered_map<std::string_view, std::size_t> first_;
    Decompressor own_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t held_ = 0;
    static constexpr std::size_t kNobody = ~std::size_t{0};
    std::size_t waiting_ = kNobody;  // the slot the writer waits for
    bool paused_ = false;             // the decoder waits for room
    bool stop_ = false;
};

std::string write_failure(const std::string& name, const std::string& writer_message) {
    return name + "：写入失败（" + writer_message + "）";
}

Result<ExtractResult> extract_all(const ParsedArchive& archive, const std::vector<std::string>& names,
                                  const std::string& out_dir) {
    const std::size_t n = names.size();
    std::vector<std::string> lines(n);
    std::vector<std::optional<std::size_t>> tickets(n);
    StagedWriter writer;
    {
        Preparer prep(archive, names, out_dir);
        prep.start();
        for (std::size_t i = 0; i < n; ++i) {
            Prepared& p = prep.wait(i);
            if (!p.line.empty()) {
                lines[i] = std::move(p.line);
            } else if (auto t = writer.stage(p.target, p.content); !t) {
                lines[i] = write_failure(names[i], t.error());
            } else {
                tickets[i] = *t;
            }
            prep.release(i);
        }
    }
    // One flush for the batch; a name counts as written only once its move succeeded.
    const std::vector<Result<void>> moved = writer.commit();
    ExtractResult result;
    for (std::size_t i = 0; i < n; ++i) {
        if (tickets[i] && !moved[*tickets[i]]) lines[i] = write_failure(names[i], moved[*tickets[i]].error());
        if (lines[i].empty()) {
            ++result.ok;
        } else {
            ++result.failed;
            result.errors.push_back(std::move(lines[i]));
        }
    }
    return result;
}

}  // namespace

Result<std::vector<ArchEntry>> vl_list(const std::string& path, const std::optional<std::string>& password) {
    try {
        auto bytes = read_file_limited(path);
        if (!bytes) return fail(std::move(bytes).error());
        auto parsed = parse_archive(*bytes, password);
        if (!parsed) return fail(std::move(parsed).error());
        std::vector<ArchEntry> out;
        out.reserve(parsed->entries.size());
        for (auto& e : parsed->entries) {
            ArchEntry a;
            a.danger = !safe_entry_name(e.name);
            a.name = std::move(e.name);
            a.original_size = e.original_size;
            a.compressed_size = e.compressed_size;
            a.algo = e.method;
            a.algo_label = std::string(label_for_method(e.method));
            a.store = e.method == kStored;
            out.push_back(std::move(a));
        }
        return out;
    } catch (const std::bad_alloc&) {
        return fail(std::string(kMsgOutOfMemory));
    }
}

Result<ExtractResult> vl_extract(const std::string& path, const std::vector<std::string>& names,
                                 const std::string& out_dir, const std::optional<std::string>& password) {
    try {
        auto bytes = read_file_limited(path);
        if (!bytes) return fail(std::move(bytes).error());
        auto parsed = parse_archive(*bytes, password);
        if (!parsed) return fail(std::move(parsed).error());
        return extract_all(*parsed, names, out_dir);
    } catch (const std::bad_alloc&) {
        return fail(std::string(kMsgOutOfMemory));
    }
}

}  // namespace vl
