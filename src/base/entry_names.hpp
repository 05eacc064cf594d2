// Entry names of archives (ZIP and every format that stores raw name bytes):
// decoding the stored bytes to text, the danger rule, and the path an entry
// is written to below the output folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vl::entry_names {

// The encoding of the names stored without a UTF-8 mark (ZIP general-
// purpose bit 11 clear, tar, cpio, RAR 4): one per archive, chosen by the
// user or guessed from all such names together (NameGuess).
enum class NameEncoding : std::uint8_t {
    kAuto, kUtf8, kGbk, kBig5, kShiftJis, kEucKr, kCp437, kCp866, kWindows1252,
};

// The argument text of an encoding ("auto", "utf-8", "gbk", "big5",
// "shift_jis", "euc-kr", "cp437", "cp866", "windows-1252"); nothing for any
// other text.
std::optional<NameEncoding> name_encoding_from(std::string_view text);

// Guesses one encoding from the unmarked names of an archive, fed one at a
// time. Names of ASCII only tell nothing and are passed over. Each candidate
// (UTF-8, GBK, Big5, Shift_JIS, EUC-KR, CP437, CP866, Windows-1252) earns
// points for the characters its decoding yields: many for what names in it
// are made of (a common hanzi, kana, a hangul syllable, an accented letter
// inside a Latin word, a Cyrillic letter inside a Cyrillic word), nothing or
// a loss for what they hardly hold (rare extension characters, box drawing,
// a Cyrillic letter glued to Latin ones), a heavy loss for bytes that do not
// decode. The best total wins; on a tie the earlier in that order. Where two
// East Asian candidates come within a tenth of each other, the byte
// statistics of libuchardet over all names decide between them, if it names
// one of them (short sets often fool it, so it never overrules more).
// Before any of that, UTF-8 wins outright when every name is well-formed
// UTF-8 whose characters are all letters of a script (no combining mark,
// control, symbol or private-use character): "öäü.txt" scores higher as
// GBK hanzi, but legacy bytes that happen to be well-formed UTF-8 almost
// always yield some such character ("通讯录" in GBK gives U+0368, U+00BC).
class NameGuess {
public:
    NameGuess();
    ~NameGuess();
    NameGuess(const NameGuess&) = delete;
    NameGuess& operator=(const NameGuess&) = delete;

    void add(std::string_view raw);
    // True once more names would no longer change the result: a walk that
    // only gathers names may stop.
    bool full() const;
    // kUtf8 when no name needed a guess.
    NameEncoding result() const;

private:
    static constexpr std::size_t kCandidates = 8;
    std::int64_t score_[kCandidates] = {};
    std::size_t names_ = 0;
    bool utf8_letters_ = true;  // every name added so far is UTF-8 made of letters (utf8_names_letters)
    std::string sample_;  // the names, newline-separated, for libuchardet
};

// The text of an entry name from its stored bytes. `utf8_flag`: the name is
// marked as UTF-8 (ZIP bit 11, or a format that stores UTF-8 or UTF-16);
// `enc`: the archive's encoding for unmarked names (kAuto guesses from this
// name alone). ASCII stays as it is, marked names are UTF-8, unmarked ones
// are decoded from `enc`; bytes that do not decode become U+FFFD.
// A valid Info-ZIP Unicode Path field (0x7075) has already replaced `raw`
// with its UTF-8 name, marked, by the time the reader hands the name over.
std::string decode_entry_name(std::string_view raw, bool utf8_flag, NameEncoding enc = NameEncoding::kAuto);

// True when every byte is below 0x80: such a name reads the same in every
// encoding this file knows.
bool is_ascii(std::string_view s);

// Code page 437 to UTF-8 (every byte sequence decodes).
std::string cp437_to_utf8(std::string_view raw);

// True for a name that ends with "/" or "\": a directory entry.
bool is_directory_name(std::string_view name);

// The danger rule, on the name exactly as stored or requested. With s the
// name with every "\" turned into "/", a name is dangerous when
//   1. a segment of s between slashes is exactly "..";
//   2. s starts with "/";
//   3. the name contains ":\" anywhere;
//   4. the name starts with an ASCII letter and ":" (a drive prefix);
//   5. it is not a directory name and s has no segment other than "" and
//      "." (such a name would write to the output folder itself).
bool is_dangerous_name(std::string_view name);

// The relative path to write a non-dangerous file entry to: its segments
// joined with "/", empty and "." segments dropped ("a\\.\\b.txt" -> "a/b.txt").
std::string relative_target(std::string_view name);

// The target to give a symbolic-link entry written at `target_path` (a
// relative path as relative_target gives it), or nullopt when the link could
// lead outside the extraction folder. Separators as in names ('/' or '\\',
// written as '/'; empty and "." segments dropped). Allowed: a relative target
// whose ".." segments all come first and climb no higher than the link's own
// folder. A ".." after a name is refused even where it would cancel out
// ("a/../.."): if a is itself a link, ".." climbs from wherever a leads, so
// only this shape stays inside whatever the archive's other links point at.
std::optional<std::string> link_target_inside(std::string_view target_path, std::string_view target);

// The name rule of this program's own archives: the normalised relative
// path of an entry name, or nullopt when the name is unsafe to use as a path: "\" becomes "/", leading and trailing "/" go, and
// an empty result, a ".." part, a last part "." or a drive prefix ("C:") is
// refused. Other "." and empty parts stay.
std::optional<std::string> safe_entry_name(std::string_view name);

}  // namespace vl::entry_names
