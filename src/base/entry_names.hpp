// Entry names of archives (ZIP and every format that stores raw name bytes):
// decoding the stored bytes to text, the danger rule, and the path an entry
// is written to below the output folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vl::zipnames {

// The text of an entry name from its stored bytes. `utf8_flag` is general-
// purpose bit 11 (language encoding). In order:
//   bit 11 set                  -> UTF-8, ill-formed parts become U+FFFD;
//   bytes are well-formed UTF-8 -> as they are (macOS and many tools write
//                                  UTF-8 without setting the bit);
//   bytes are valid GB18030     -> decoded from GB18030 (Chinese Windows);
//   otherwise                   -> code page 437, bytes below 0x80 as ASCII.
// A valid Info-ZIP Unicode Path field (0x7075) has already replaced `raw`
// with its UTF-8 name by the time the reader hands the name over.
std::string decode_entry_name(std::string_view raw, bool utf8_flag);

// Code page 437 to UTF-8 (every byte sequence decodes).
std::string cp437_to_utf8(std::string_view raw);

// GB18030 to UTF-8, or nothing when `raw` is not valid GB18030.
std::optional<std::string> gb18030_to_utf8(std::string_view raw);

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

}  // namespace vl::zipnames
