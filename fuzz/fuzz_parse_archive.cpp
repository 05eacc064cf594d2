// parse_archive on arbitrary bytes, without and with a password. Beyond not
// crashing: the index is never larger than the payload could hold, names are
// valid UTF-8, the data region lies inside the file, and building an archive
// from what was parsed parses back to the same entries and data.
#include <cstring>

#include "fuzz_support.hpp"
#include "vl/format.hpp"
#include "base/text.hpp"
#include "base/messages.hpp"

namespace {

bool same_entries(const std::vector<vl::IndexEntry>& a, const std::vector<vl::IndexEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto &x = a[i], &y = b[i];
        if (x.name != y.name || x.method != y.method || x.original_size != y.original_size ||
            x.compressed_size != y.compressed_size || x.offset != y.offset || x.crc32 != y.crc32 ||
            x.folder != y.folder)
            return false;
    }
    return true;
}

void check(std::span<const std::uint8_t> input, std::optional<std::string_view> password) {
    vl::Bytes file(input.begin(), input.end());
    const auto parsed = vl::parse_archive(file, password);
    if (!parsed) {
        VL_CHECK(!parsed.error().text.empty());
        return;
    }
    const auto& p = *parsed;
    // Each record takes at least 31 bytes after the 4-byte count, each
    // folder record at least 3 (its name ends in "/").
    VL_CHECK(file.size() >= vl::kArchiveHeaderLen + 4);
    std::size_t files = 0, folders = 0;
    for (const auto& e : p.entries) (e.folder ? folders : files) += 1;
    VL_CHECK(files <= (file.size() - vl::kArchiveHeaderLen - 4) / vl::kEntryFixedLen);
    VL_CHECK(folders <= (file.size() - vl::kArchiveHeaderLen - 4) / (vl::kFolderRecordFixedLen + 1));
    // Folders follow the files.
    for (std::size_t i = 0; i < files; ++i) VL_CHECK(!p.entries[i].folder);
    for (const auto& e : p.entries) VL_CHECK(!e.folder || e.name.ends_with('/'));
    VL_CHECK(p.data.data() >= file.data() && p.data.data() + p.data.size() <= file.data() + file.size());
    for (const auto& e : p.entries) VL_CHECK(vl::is_valid_utf8(e.name));

    // Build what was parsed (plain, and sealed when a password was given) and
    // parse it again: the same entries and the same data region.
    auto built = vl::build_archive(p.entries, p.data, password);
    if (!built) {
        bool long_name = false;
        for (const auto& e : p.entries) long_name |= e.name.size() > vl::kMaxEntryNameLen;
        VL_CHECK(long_name && built.error() == vl::msg::kNameTooLong);
        return;
    }
    auto again = vl::parse_archive(*built, password);
    VL_CHECK(again.has_value());
    VL_CHECK(same_entries(p.entries, again->entries));
    VL_CHECK(again->data.size() == p.data.size());
    VL_CHECK(p.data.empty() || std::memcmp(again->data.data(), p.data.data(), p.data.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    check(input, std::nullopt);
    check(input, "pw");
    return 0;
}
