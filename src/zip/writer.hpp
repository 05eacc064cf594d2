// arch_create in ZIP form: packs files and folders into one ZIP archive that
// any ZIP reader opens.
//
// Entries are stored, or DEFLATE at the level the .vl name rule gives
// (pack/classify.hpp), with a "name/" entry for each empty folder; their
// records are laid out by zip/layout.hpp. With a password every file entry
// is WinZip AES-256 (AE-2, crypto/winzip_aes.hpp), its own salt each;
// folder entries are not encrypted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/progress.hpp"
#include "base/records.hpp"
#include "base/result.hpp"
#include "pack/classify.hpp"

namespace vl {

// The packing threads used when the caller gives none: one per processor
// (at least two, at most 16).
unsigned default_zip_threads();

// The same walk, names, limits and messages as the .vl packer (vl/create.hpp),
// and all or nothing the same way: the archive is written to an unnamed or
// temporary file beside out_path and named only when complete; on any
// failure or cancel nothing appears and an existing out_path stays as it
// was. Files above kStreamThreshold are read, compressed, encrypted and
// written in pieces; smaller ones are packed on `threads` threads (0: the
// default). The bytes written do not depend on the thread count (with a
// password, the salts are random). Progress: phase "pack", bytes of the files
// as collected. Cancelling is seen at every entry and every 8 MiB.
// volume_size > 0: the archive is cut as it is written into the volumes
// out_path.001, out_path.002, … (base/io/volumes.hpp), a set 7-Zip joins,
// old-or-complete as a whole; out_path of the result is the first volume.
Result<CreateResult> zip_create(const std::vector<std::string>& sources, const std::string& out_path,
                                const std::optional<std::string>& password, OpContext& ctx,
                                Level level = Level::kNormal, unsigned threads = 0,
                                std::uint64_t volume_size = 0);

}  // namespace vl
