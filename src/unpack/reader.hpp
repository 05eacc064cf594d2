// What a format gives the extraction pipeline: its entries, each with the
// facts the archive states and its content as a stream of pieces. A reader
// knows its format (how names are stored, how content is decoded and
// checked, what a failure is called); the pipeline (unpack/extract.hpp)
// knows everything else: the name rule, conflicts, decoding ahead, writing,
// outcome lines, progress and cancelling.
//
// Two shapes, after how an archive can be read:
//   IndexedReader  entries found by name and read in any order, on several
//                  threads at once (.vl, ZIP);
//   WalkReader     entries met one after another in one pass from the start
//                  (tar, 7z, RAR, … through libarchive).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/result.hpp"

namespace vl::unpack {

enum class EntryKind : std::uint8_t { file, folder, symlink, hardlink, special };

// Which names may become paths, and how.
enum class NameRule : std::uint8_t {
    // This program's own archives: entry_names::safe_entry_name (a leading
    // "/" is dropped); a name ending in "/" or "\" is a folder (the
    // archive's folder records end in "/").
    own,
    // Archives from elsewhere: entry_names::is_dangerous_name refuses, a
    // name ending in "/" or "\" is a folder, entry_names::relative_target
    // gives the path.
    foreign,
};

// What an archive states about one entry besides its content. Readers fill
// in what their format stores; the rest stays unset.
struct EntryFacts {
    EntryKind kind = EntryKind::file;
    std::uint64_t size = 0;              // decoded bytes the entry declares (a link: its target's length)
    std::optional<std::uint32_t> mode;   // permission bits (07777)
    std::optional<std::int64_t> mtime;   // seconds since 1970, UTC
    // A symbolic link's target, decoded (empty: the content is the target);
    // a hard link's: the listed name of the entry it links to. A hard link
    // may carry content of its own (cpio stores a set's data with its last
    // link), then `size` is its length.
    std::string link;
    // A file stored empty whose content comes with a later hard link to it
    // (cpio keeps a set's data with its last link).
    bool content_later = false;
};

// One piece of an entry's content: `bytes` from offset `at`. Bytes between
// the end of the previous piece and `at` are a hole: zeros. `end` marks the
// last call: no bytes, `at` the content's full length.
struct Piece {
    std::uint64_t at = 0;
    std::span<const std::uint8_t> bytes;
    bool end = false;
};

// One entry's content in order. A failure is the entry's own and its text
// is the entry's whole outcome line; the reader has checked everything its
// format can check (sizes, CRCs, authentication) before it gives `end`, and
// never gives a byte past the size the entry declares.
class EntryData {
public:
    virtual ~EntryData() = default;
    virtual Result<Piece> next() = 0;
};

// One thread's access to an IndexedReader: what it keeps between entries
// (a decompressor, buffers, a handle of its own).
class Lane {
public:
    virtual ~Lane() = default;
    // Entry i's content whole, checked, at most whole_limit() bytes: in
    // `room` (its capacity reused), or in memory the reader holds for as
    // long as it lives. Fails with the entry's line, `name` being the name
    // asked for.
    virtual Result<std::span<const std::uint8_t>> whole(std::size_t i, const std::string& name, Bytes& room) = 0;
    // Entry i's content as a stream, for entries above whole_limit().
    virtual Result<std::unique_ptr<EntryData>> open(std::size_t i, const std::string& name) = 0;
};

class IndexedReader {
public:
    virtual ~IndexedReader() = default;
    virtual NameRule name_rule() const = 0;
    virtual std::size_t count() const = 0;
    // Entry i's name as listed: requests name entries by it, and of several
    // entries with one name the first is meant.
    virtual std::string_view name(std::size_t i) const = 0;
    // The line of a requested name that no entry has.
    virtual Failure missing(const std::string& name) const = 0;
    // Entry i's facts, or the line that refuses it before its content is
    // touched (a method or encryption not handled here, no password,
    // damage the index already shows).
    virtual Result<EntryFacts> check(std::size_t i, const std::string& name) = 0;
    // Entries up to this size are decoded whole, ahead of their turn;
    // larger ones are streamed in turn.
    virtual std::uint64_t whole_limit() const = 0;
    // A lane for one more thread; the first call may hand out the reader's
    // own state. Fails with the line of an entry that needed it.
    virtual Result<std::unique_ptr<Lane>> lane(const std::string& name) = 0;
};

// One entry as a walk meets it. `data` stays valid until the next call to
// next(); an entry whose data is never asked for is skipped.
struct WalkEntry {
    std::string name;  // as listed
    EntryFacts facts;
    EntryData* data = nullptr;
};

class WalkReader {
public:
    virtual ~WalkReader() = default;
    virtual NameRule name_rule() const = 0;
    // The next entry, nothing at the end of the walk. A failure fails the
    // whole command (the archive cannot be read at all, or was cancelled).
    virtual Result<std::optional<WalkEntry>> next() = 0;
    // Before the first next(): the listed names whose content this walk
    // will ask for, besides hard links (the content of any other entry is
    // never asked for), so that a reader may decode them ahead without
    // waiting to be asked. It holds until rewind(); a reader that cannot
    // use it ignores it.
    virtual void expect(std::unordered_set<std::string> /*names*/) {}
    // Before the first next(), instead of expect(): the content of every
    // entry but folders will be asked for (an archive tested in one pass).
    virtual void expect_all() {}
    // Before the first next(): the content asked for is only checked, never
    // looked at, so a reader may check it without handing it over and give
    // `end` at the declared size after a hole (a symbolic link's target is
    // still given). It holds until rewind().
    virtual void test_only() {}
    // After the walk: where damage ended it before the archive's end, the
    // name of the last entry read whole before the damage (the archive's
    // file name when there is none); nothing when no damage was met.
    virtual std::optional<std::string> damaged_at() const = 0;
    // Starts the walk again from the archive's first entry, with the names
    // decoded as they were (for a hard link's target met before it was
    // known to be needed). A failure fails the whole command.
    virtual Result<void> rewind() = 0;
    // How far the walk is, for progress: bytes of the archive read so far,
    // of total().
    virtual std::uint64_t consumed() const = 0;
    virtual std::uint64_t total() const = 0;
};

}  // namespace vl::unpack
