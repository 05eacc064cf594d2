// Which entries of a RAR 5 archive are encrypted. libarchive's RAR 5 reader
// skips the encryption record of a file header and hands the encrypted
// bytes on as the entry's data, which then fail as damage; and it tells an
// archive whose headers are encrypted only as damage. The headers are walked
// here instead, before libarchive reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vl::arc {

struct Rar5Crypt {
    bool headers = false;     // an archive encryption header: nothing can be read without the password
    std::vector<bool> files;  // per file header, in the order libarchive gives the entries
};

// Walks the block headers of the RAR 5 volumes `volumes` (the first from
// `start` on), each checked against its CRC-32. Stops quietly where the
// headers stop making sense: libarchive then tells the damage itself.
// Fails only when a volume cannot be read ("无法打开文件：" + OS error).
Result<Rar5Crypt> rar5_crypt(const std::vector<std::string>& volumes, std::uint64_t start);

}  // namespace vl::arc
