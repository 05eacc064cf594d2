// arch_list and arch_extract for ZIP archives (read only).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/entry_names.hpp"
#include "base/io/conflict.hpp"
#include "base/progress.hpp"
#include "base/records.hpp"
#include "base/result.hpp"
#include "unpack/extract.hpp"

namespace vl {

// arch_list, ZIP branch: one ArchEntry per central directory record, in
// directory order, after the checks of each entry's local header (no
// content is read). Encrypted entries are marked, entries whose method does
// not decode here are labelled with it ("Deflate64（不支持）"); neither fails
// the listing, which needs no password. All or nothing:
// "无法打开文件：…", "不是有效的 ZIP 压缩包：…" or "读取压缩包条目失败：…"
// fail the whole listing. Writes nothing. Names without the UTF-8 mark are
// decoded from `names` (kAuto: one encoding guessed from all of them).
// Entries go to `sink` as they are read (a failure may come after some:
// the sink's entries then mean nothing). Memory: a block of the directory
// at a time; archives outside the plain shape, read through libzip, are
// held whole.
Result<void> zip_list(const std::string& path, entry_names::NameEncoding names, ArchEntrySink& sink);

// The same, the entries kept.
Result<std::vector<ArchEntry>> zip_list(const std::string& path,
                                        entry_names::NameEncoding names = entry_names::NameEncoding::kAuto);

// The same listing through libzip, which zip_list falls back to for an
// archive outside the plain shape that it reads directly (see
// zipread::list_directory). Both give the same answer for any archive.
Result<std::vector<ArchEntry>> zip_list_through_reader(
    const std::string& path, entry_names::NameEncoding names = entry_names::NameEncoding::kAuto);

// Whether any entry of the ZIP at `path` is stored with `method` (9:
// Deflate64), read as zip_list reads the directory first, and failing as it
// does. False for an archive outside the plain shape (see list_directory).
Result<bool> zip_uses_method(const std::string& path, std::uint16_t method);

// arch_extract, ZIP branch: writes each requested entry (names as zip_list
// gives them) below out_dir, one error line per refused or failed name in the
// order of `names`; directory names are skipped without a line. Only an
// archive that cannot be opened fails the command, before anything is
// written. Encrypted entries are decrypted with `password` (traditional
// PKWARE and WinZip AES); without one, "{name}：需要密码"; with a wrong one,
// "{name}：密码错误" and nothing written for it. A method that does not decode
// here: "{name}：不支持的压缩方式（{method}）". Each file is replaced atomically; an entry that fails leaves no
// file (at most the folders created for it).
//
// Progress: phase "extract", the declared sizes of the entries to be written,
// reported at every entry and every 8 MiB written. Cancelling ("操作已取消")
// is seen at every entry and every 8 MiB; entries written whole before it
// stay, the one being written is dropped. `on_conflict` decides for targets
// that exist; a skipped entry is not read. `encoding` as for zip_list, so
// that the listed names are found.
Result<ExtractResult> zip_extract(const std::string& path, const std::vector<std::string>& names,
                                  const std::string& out_dir, const std::optional<std::string>& password,
                                  OpContext& ctx, OnConflict on_conflict = OnConflict::kOverwrite,
                                  entry_names::NameEncoding encoding = entry_names::NameEncoding::kAuto,
                                  unpack::Output output = unpack::Output::write);
inline Result<ExtractResult> zip_extract(const std::string& path, const std::vector<std::string>& names,
                                         const std::string& out_dir, OpContext& ctx,
                                         OnConflict on_conflict = OnConflict::kOverwrite) {
    return zip_extract(path, names, out_dir, std::nullopt, ctx, on_conflict);
}

// Whether `password` opens a ZIP archive's encrypted entries: not needed
// when no entry is encrypted (then right too); else the smallest encrypted
// entry that decodes here (one with content before empty ones) is decoded
// whole with it and checked (WinZip AES: the authentication code;
// traditional: the CRC-32), never written; a wrong password and damage give
// the same false. Failures: those of opening the archive, the entry's line
// where no encrypted entry decodes here or its content cannot be read, and
// "操作已取消". Progress: phase "check", bytes of the entry decoded; cancelling
// is seen every 1 MiB.
Result<PasswordCheck> zip_check_password(const std::string& path, const std::string& password, OpContext& ctx,
                                         entry_names::NameEncoding encoding = entry_names::NameEncoding::kAuto);

// The same without progress or cancelling.
inline Result<ExtractResult> zip_extract(const std::string& path, const std::vector<std::string>& names,
                                         const std::string& out_dir,
                                         const std::optional<std::string>& password = std::nullopt) {
    OpContext none;
    return zip_extract(path, names, out_dir, password, none);
}

}  // namespace vl
