#include "engine.hpp"

#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "arc/arc_archive.hpp"
#include "arc/detect.hpp"
#include "base/entry_names.hpp"
#include "base/io/write.hpp"
#include "base/messages.hpp"
#include "base/text.hpp"
#include "crypto/vle.hpp"
#include "pack/classify.hpp"
#include "vl/create.hpp"
#include "vl/extract.hpp"
#include "zip/writer.hpp"
#include "zip/zip_archive.hpp"

namespace vl::engine {
namespace {

// The suffixes of the formats the libarchive reader takes ("x.tar.gz" ends
// in ".gz", "x.part2.rar" in ".rar"), matched on the lower-cased name.
constexpr std::string_view kArcSuffixes[] = {".7z",  ".rar", ".tar", ".tgz", ".tbz2", ".tbz", ".txz", ".tzst",
                                             ".gz",  ".bz2", ".xz",  ".zst", ".lz4",  ".iso", ".cpio", ".cab"};

bool has_arc_suffix(std::string_view lower) {
    for (const std::string_view s : kArcSuffixes)
        if (lower.ends_with(s)) return true;
    // A split 7z: "x.7z.001", and its later volumes, which the reader
    // answers with the name of the first.
    const std::size_t dot = lower.find_last_of('.');
    if (dot == std::string_view::npos || dot + 1 == lower.size()) return false;
    for (std::size_t i = dot + 1; i < lower.size(); ++i)
        if (lower[i] < '0' || lower[i] > '9') return false;
    return lower.substr(0, dot).ends_with(".7z");
}

// Hands the entries of a libarchive extraction to a StagedWriter: each one a
// staged file, created at its first bytes (an entry that fails inside its
// first block leaves not even its folders) and queued when finished; the
// caller commits them all at once.
class StagedSink final : public arc::EntrySink {
public:
    explicit StagedSink(StagedWriter& writer) : writer_(writer) {}

    Result<std::unique_ptr<arc::EntryWriter>> begin(const std::string& name) override {
        return std::make_unique<Entry>(*this, name);
    }

    // The writer's ticket of each name whose entry was finished.
    const std::unordered_map<std::string, std::size_t>& tickets() const { return tickets_; }

private:
    class Entry final : public arc::EntryWriter {
    public:
        Entry(StagedSink& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
        Result<void> write(std::span<const std::uint8_t> bytes) override {
            if (auto r = open(); !r) return r;
            return file_->write(bytes);
        }
        Result<void> finish() override {
            if (auto r = open(); !r) return r;  // an empty entry is still a file
            auto ticket = owner_.writer_.finish(std::move(*file_));
            file_.reset();
            if (!ticket) return fail(std::move(ticket).error());
            owner_.tickets_[name_] = *ticket;
            return {};
        }
        // An unfinished staged file removes its temporary when dropped.
        void abort() noexcept override { file_.reset(); }

    private:
        Result<void> open() {
            if (file_) return {};
            auto f = owner_.writer_.open(zipnames::relative_target(name_));
            if (!f) return fail(std::move(f).error());
            file_.emplace(std::move(*f));
            return {};
        }
        StagedSink& owner_;
        std::string name_;
        std::optional<StagedWriter::File> file_;
    };

    StagedWriter& writer_;
    std::unordered_map<std::string, std::size_t> tickets_;
};

// arch_extract of a kOther archive. The reader gives one line per failed
// name in request order; a finished entry can still fail when the writer
// moves it into place, so the lines are laid out again by name: finished
// names take their move's outcome, folder names (not unsafe) are skipped,
// and every other name owns the reader's next line.
Result<ExtractResult> arc_extract(const ExtractArgs& args, OpContext& ctx) {
    StagedWriter writer(args.out_dir);  // names below out_dir, resolved without following links
    StagedSink sink(writer);
    auto read = arc::extract(args.path, args.names, args.password, sink, ctx);
    // A cancelled extraction still moves the entries written whole, so that
    // no temporary stays behind.
    const std::vector<Result<void>> moved = writer.commit();
    if (!read) return fail(std::move(read).error());

    ExtractResult result;
    std::size_t next_line = 0;
    for (const std::string& n : args.names) {
        if (const auto it = sink.tickets().find(n); it != sink.tickets().end()) {
            if (const Result<void>& m = moved[it->second]; m) {
                ++result.ok;
            } else {
                ++result.failed;
                result.errors.push_back(msg::line_write(n, m.error()));
            }
            continue;
        }
        if (zipnames::is_directory_name(n) && !zipnames::is_dangerous_name(n)) continue;
        if (next_line >= read->errors.size()) continue;  // not reached: the reader gave no line
        ++result.failed;
        result.errors.push_back(std::move(read->errors[next_line++]));
    }
    return result;
}

}  // namespace

ArchiveKind archive_kind(std::string_view path) {
    // Fully lower-cased, so that any spelling of the extension counts.
    const std::string lower = to_lower_full(path);
    if (lower.ends_with(".zip")) return ArchiveKind::kZip;
    if (lower.ends_with(".vl")) return ArchiveKind::kVl;
    if (has_arc_suffix(lower) || arc::looks_like_archive(std::string(path))) return ArchiveKind::kOther;
    return ArchiveKind::kVl;
}

Result<CreateResult> arch_create(const CreateArgs& args, OpContext& ctx) {
    if (args.format == PackFormat::kZip) return zip_create(args.sources, args.out_path, args.password, ctx, args.level);
    return vl::arch_create(args.sources, args.out_path, args.password, ctx, args.level);
}

Result<std::vector<ArchEntry>> arch_list(const ListArgs& args) {
    switch (archive_kind(args.path)) {
        case ArchiveKind::kZip: return zip_list(args.path);
        case ArchiveKind::kOther: {
            OpContext none;  // listing reports nowhere and is not cancelled
            return arc::list(args.path, args.password, none);
        }
        case ArchiveKind::kVl: break;
    }
    return vl_list(args.path, args.password);
}

Result<ExtractResult> arch_extract(const ExtractArgs& args, OpContext& ctx) {
    switch (archive_kind(args.path)) {
        case ArchiveKind::kZip: return zip_extract(args.path, args.names, args.out_dir, ctx);
        case ArchiveKind::kOther: return arc_extract(args, ctx);
        case ArchiveKind::kVl: break;
    }
    return vl_extract(args.path, args.names, args.out_dir, args.password, ctx);
}

Result<void> vle_encrypt(const CryptArgs& args, OpContext& ctx) {
    return vl::vle_encrypt(args.in_path, args.out_path, args.password, ctx);
}

Result<void> vle_decrypt(const CryptArgs& args, OpContext& ctx) {
    return vl::vle_decrypt(args.in_path, args.out_path, args.password, ctx);
}

ClassInfo classify_file(const ClassifyArgs& args) { return vl::classify_file(args.path); }

}  // namespace vl::engine
