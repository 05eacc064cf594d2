// The one extraction pipeline: every format's reader (unpack/reader.hpp)
// goes through it, so naming, conflicts, decoding ahead, writing, outcome
// lines, the tally, progress and cancelling are the same for all.
//
// What it does with the requested names, in their order:
//   1. the name rule: an unsafe name gets its line, a folder name makes its
//      folder (empty or not, whether or not the archive lists it; given what
//      the archive states of it once its content is in place; a line only
//      when it cannot be made; the counters count files only);
//   2. the entry of that name (the first one), or the reader's line for a
//      name it does not have; the reader's refusals;
//   3. the target below the output folder, after the conflict policy (a
//      kept target counts as skipped);
//   4. the content, written through one StagedWriter (names resolved
//      without following links, each file old-or-complete, one flush for
//      the batch); a symbolic link only where its target stays inside the
//      output folder; a hard link as a link to its target once the batch
//      is in place, where this extraction wrote the target (else, or where
//      the file system cannot link, a copy of the target's content, read
//      again from the archive where need be, with a line that says so);
//      special files get a line. Holes are skipped over, never written.
// The outcome is one line per refused or failed name, or per hard link
// written as a copy, in request order.
// Only a reader that fails as a whole, or cancelling ("操作已取消"), fails
// the command; entries written whole before a cancel stay, the one being
// written is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io/conflict.hpp"
#include "base/progress.hpp"
#include "base/records.hpp"
#include "base/result.hpp"
#include "unpack/reader.hpp"

namespace vl::unpack {

// Where the content goes: written below the output folder, or decoded,
// checked and dropped (an archive's test: every line and count is the one
// extraction would give, out_dir is not touched).
enum class Output : std::uint8_t { write, discard };

// What the name rule makes of one requested name.
struct Request {
    enum class What : std::uint8_t { unsafe, folder, file } what = What::unsafe;
    std::string path;  // for a file: the relative path to write
};
Request request_of(NameRule rule, std::string_view name);

// Entries are found by name and decoded ahead on up to two threads while
// this one writes them in request order; entries above the reader's
// whole_limit() are streamed in turn. Progress: phase "extract", the
// declared sizes of the entries to be written, reported at every entry and
// as content is written.
Result<ExtractResult> extract(IndexedReader& reader, const std::vector<std::string>& names,
                              const std::string& out_dir, OpContext& ctx, OnConflict on_conflict,
                              Output output = Output::write);

// The archive is walked once, from its start, until every requested name is
// met; of several entries with one name the first is written, and every
// request of that name shares its outcome. Targets are decided in archive
// order. A name never met gets "压缩包中不存在：{name}", or "数据损坏：{name}"
// where damage ended the walk; damage adds one line after the others,
// "{name}：数据损坏，之后的条目无法读取" (WalkReader::damaged_at). Hard links
// whose target was not written are given its content by a second walk up
// to it ("{name}：硬链接的目标不在压缩包中：{target}" where there is none).
// Progress: phase "extract", archive bytes read of the archive's size.
Result<ExtractResult> extract(WalkReader& reader, const std::vector<std::string>& names,
                              const std::string& out_dir, OpContext& ctx, OnConflict on_conflict,
                              Output output = Output::write);

// An archive's test in one pass, with no listing first: every entry the
// walk meets is taken as its listed name would be by extract() with
// Output::discard, and gives the same lines and counts, except where the
// walk knows less or more than a listing: damage that ends it leaves the
// entries after it unknown, so its one line "{name}：数据损坏，之后的条目无法读取"
// counts as one failure; and a later entry of a name met before is
// decoded and checked too, where extract() takes the first of a name.
Result<ExtractResult> test_every_entry(WalkReader& reader, OpContext& ctx);

}  // namespace vl::unpack
