// arch_list and arch_extract for 7z, RAR 4/5, tar (plain or compressed with
// gzip, bzip2, xz, zstd, lz4), single compressed files, ISO 9660, cpio and
// CAB, read through libarchive. Read only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/entry_names.hpp"
#include "base/io/conflict.hpp"
#include "base/progress.hpp"
#include "base/records.hpp"
#include "base/result.hpp"
#include "unpack/extract.hpp"
#include "unpack/reader.hpp"

namespace vl::arc {

// arch_list: one ArchEntry per entry in archive order, directories included
// with a name ending in "/" (as the ZIP listing gives them); names decoded
// to UTF-8; sizes where the format declares them (else 0); algo_label the
// format or compression ("7z", "RAR5", "gzip", "tar", …). A single compressed
// file is one entry named after the file without its suffix.
// Fails with "无法打开文件：…", "无法识别的压缩包格式", "压缩包已损坏，无法读取"
// (not even the first entry can be read), "加密的 7z/RAR 压缩包暂不支持",
// "缺少分卷：…", "请从第一个分卷打开：…" or "操作已取消". Damage after the
// first entry ends the listing with the entries read so far, and `damaged`
// (when given) gets "{last entry}：数据损坏，之后的条目无法读取"; else it is
// emptied. A RAR's encrypted entries are listed with the others (extraction
// refuses them one by one, with "{name}：不支持的加密方式"); a RAR whose every
// file or whose headers are encrypted is refused whole. A compressed stream
// of no bytes is one empty file; a 7z, RAR, ZIP or CAB after a stub is read
// from where it starts (detect.hpp, locate). `password` is handed to libarchive;
// the formats read here cannot use it yet. Names stored as bytes of no
// declared encoding (tar, cpio, RAR 4) are decoded from `names`; kAuto
// guesses one encoding from all of them (entry_names::NameGuess); `chosen`, when
// given, gets the encoding the names were decoded from.
Result<std::vector<ArchEntry>> list(const std::string& path, const std::optional<std::string>& password,
                                    OpContext& ctx, entry_names::NameEncoding names = entry_names::NameEncoding::kAuto,
                                    entry_names::NameEncoding* chosen = nullptr, std::string* damaged = nullptr);

// The archive as the extraction pipeline reads it: entries in archive order,
// named as list() names them. With kAuto, the names' encoding is guessed as
// the walk goes: entries whose names depend on it are held back until it is
// known. `ctx` is asked for cancelling while the reader lives.
Result<std::unique_ptr<unpack::WalkReader>> open_walk(const std::string& path,
                                                      const std::optional<std::string>& password, OpContext& ctx,
                                                      entry_names::NameEncoding encoding);

// arch_extract: walks the archive once, from its start, through the one
// extraction pipeline (unpack/extract.hpp), writing each requested entry
// below out_dir: one line per refused or failed name, in the order of
// `names`. Hard links are made as the pipeline makes them; special files
// get a line; damaged entries fail alone (an entry may not give more bytes
// than it declares); damage that ends the walk adds the line of list()'s
// `damaged`. The command fails as a whole only as list() does before the
// first entry, or with "操作已取消". `encoding` as for list(), so that the listed names match;
// with kAuto and a requested name beyond ASCII, the names' encoding is
// guessed as the walk goes (see ArcWalk).
Result<ExtractResult> extract(const std::string& path, const std::vector<std::string>& names,
                              const std::string& out_dir, const std::optional<std::string>& password, OpContext& ctx,
                              OnConflict on_conflict = OnConflict::kOverwrite,
                              entry_names::NameEncoding encoding = entry_names::NameEncoding::kAuto,
                              unpack::Output output = unpack::Output::write);

}  // namespace vl::arc
