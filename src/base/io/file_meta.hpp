// What extraction restores of a file besides its bytes: the permission bits
// and the modification time its archive states.
#pragma once

#include <cstdint>
#include <optional>

namespace vl {

struct FileMeta {
    std::optional<std::uint32_t> mode;   // permission bits as stored
    std::optional<std::int64_t> mtime;   // seconds since 1970, UTC
};

// The modes the writers create files and folders with, before the umask.
inline constexpr std::uint32_t kCreatedMode = 0666;
inline constexpr std::uint32_t kCreatedFolderMode = 0777;

// The process's file-creation mask, read once without changing it.
std::uint32_t process_umask();

// Gives the open file `fd` what `meta` states, as far as the system allows:
// the permission bits masked by the umask, never set-user-ID, set-group-ID
// or sticky (an archive does not get to make a program run as someone else);
// the modification time (the access time is left). Best effort: a file
// system that keeps neither (FAT, some network shares) still gets the bytes.
// `created`: the mode the writers made it with; a mode it has already is
// not set again.
void apply_meta(int fd, const FileMeta& meta, std::uint32_t created = kCreatedMode);

}  // namespace vl
