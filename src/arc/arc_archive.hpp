// arch_list and arch_extract for 7z, RAR 4/5, tar (plain or compressed with
// gzip, bzip2, xz, zstd, lz4), single compressed files, ISO 9660, cpio and
// CAB, read through libarchive. Read only. Extraction writes nothing itself:
// it hands each requested entry's bytes to an EntrySink, which decides where
// and how they are stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/entry_names.hpp"
#include "base/progress.hpp"
#include "base/records.hpp"
#include "base/result.hpp"

namespace vl::arc {

// Receives one entry's content. write() is called with the bytes in order;
// then exactly one of finish() (all bytes given) or abort() (the entry
// failed: whatever was written must not remain).
class EntryWriter {
public:
    virtual ~EntryWriter() = default;
    virtual Result<void> write(std::span<const std::uint8_t> bytes) = 0;
    virtual Result<void> finish() = 0;
    virtual void abort() noexcept = 0;
};

// Where extracted entries go. Called only with names that passed the danger
// rule and are not directory names; a failure text is the reason in the
// entry's "写入失败（…）" line.
class EntrySink {
public:
    virtual ~EntrySink() = default;
    // The writer of a file entry; nullptr when the entry is skipped (its
    // target exists and is to be kept).
    virtual Result<std::unique_ptr<EntryWriter>> begin(const std::string& name) = 0;
    // A symbolic link at `name` to `target`, which the caller has checked
    // stays inside the output folder; false when skipped as begin() skips.
    virtual Result<bool> link(const std::string& name, const std::string& target) = 0;
};

// arch_list: one ArchEntry per entry in archive order, directories included
// with a name ending in "/" (as the ZIP listing gives them); names decoded
// to UTF-8; sizes where the format declares them (else 0); algo_label the
// format or compression ("7z", "RAR5", "gzip", "tar", …). A single compressed
// file is one entry named after the file without its suffix.
// All or nothing, failing with "无法打开文件：…", "无法识别的压缩包格式",
// "压缩包已损坏，无法读取", "加密的 7z/RAR 压缩包暂不支持", "缺少分卷：…",
// "请从第一个分卷打开：…" or "操作已取消". `password` is handed to libarchive;
// the formats read here cannot use it yet. Names stored as bytes of no
// declared encoding (tar, cpio, RAR 4) are decoded from `names`; kAuto
// guesses one encoding from all of them (entry_names::NameGuess); `chosen`, when
// given, gets the encoding the names were decoded from.
Result<std::vector<ArchEntry>> list(const std::string& path, const std::optional<std::string>& password,
                                    OpContext& ctx, entry_names::NameEncoding names = entry_names::NameEncoding::kAuto,
                                    entry_names::NameEncoding* chosen = nullptr);

// arch_extract: walks the archive once, from its start, and gives every
// requested file entry (names as list() gives them) to `sink`; entries not
// requested are skipped. One line per refused or failed name, in the order
// of `names`: dangerous names are refused before the archive is read,
// directory names are skipped without a line, symbolic links go to the sink
// when their target stays inside the output folder (else a line), hard links
// and special files get a line and are never given to the sink, damaged entries
// fail alone (an entry may not give more bytes than it declares). The
// command fails as a whole only as list() does before the first entry, or
// with "操作已取消". `encoding` as for list(), so that the listed names match;
// with kAuto and a requested name beyond ASCII, the headers are walked
// once more beforehand for the guess.
Result<ExtractResult> extract(const std::string& path, const std::vector<std::string>& names,
                              const std::optional<std::string>& password, EntrySink& sink, OpContext& ctx,
                              entry_names::NameEncoding encoding = entry_names::NameEncoding::kAuto);

}  // namespace vl::arc
