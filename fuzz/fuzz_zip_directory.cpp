// The central directory reader over arbitrary bytes taken as a whole file:
// end records found in its tail, the ZIP64 end record a locator points at,
// the directory each describes, and the local header of every entry read.
// Beyond not crashing: records are read only where they lie wholly within
// the bytes, a run of central headers accounts for every byte it claims to
// have read, and a local header passes only with its signature in place and
// its name and extra field within the file.
#include <algorithm>

#include "fuzz_support.hpp"
#include "zip/directory.hpp"

namespace zd = vl::zipdir;

namespace {

// The reader's windowed reading of a directory, over bytes in memory.
std::vector<zd::DirectoryEntry> read_directory(std::span<const std::uint8_t> file, const zd::DirectoryPlace& place) {
    std::vector<zd::DirectoryEntry> out;
    if (!zd::within(place.offset, place.size, file.size())) return out;
    out.reserve(zd::reservable_entries(place));
    VL_CHECK(zd::reservable_entries(place) <= place.size / zd::CentralHeader::kFixedLen);
    // A small window, so that runs often stop at a window's end.
    constexpr std::size_t kWindow = 1024;
    std::uint64_t at = place.offset;
    const std::uint64_t end = place.offset + place.size;
    while (end - at >= zd::CentralHeader::kFixedLen) {
        const auto window = file.subspan(at, std::min<std::uint64_t>(kWindow, end - at));
        const std::size_t before = out.size();
        const zd::RunRead run = zd::read_central_run(window, out);
        VL_CHECK(run.used <= window.size());
        // Every record read is one whole central header of the window.
        std::size_t used = 0;
        for (std::size_t i = before; i < out.size(); ++i) {
            const auto h = zd::read_central_fixed(window.subspan(used));
            VL_CHECK(h.has_value());
            used += h->length();
        }
        VL_CHECK(used == run.used);
        if (run.bad) VL_CHECK(!zd::read_central_fixed(window.subspan(run.used)));
        if (run.bad || run.used == 0) break;
        at += run.used;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    const auto tail = file.last(std::min(size, zd::kEndSearchLen));
    const auto candidates = zd::find_end_records(tail);
    for (std::size_t k = 0; k < candidates.size() && k < 4; ++k) {
        zd::DirectoryPlace place = candidates[k].place;
        if (const auto at = candidates[k].zip64_end) {
            if (!zd::within(*at, zd::Zip64End::kFixedLen, size)) continue;
            const auto end = zd::read_zip64_end(file.subspan(*at));
            if (!end) continue;
            place = zd::place_of(*end);
        }
        for (const zd::DirectoryEntry& e : read_directory(file, place)) {
            if (!e.header_known) continue;
            const std::uint64_t at = e.header_at;
            const auto read = at <= size ? file.subspan(at, std::min<std::uint64_t>(size - at, zd::LocalHeader::kFixedLen))
                                         : std::span<const std::uint8_t>();
            if (zd::check_local_header(at, size, read) != zd::LocalCheck::ok) continue;
            const auto h = zd::read_local_fixed(read);
            VL_CHECK(h.has_value());
            VL_CHECK(zd::within(at, zd::LocalHeader::kFixedLen + h->name_len + h->extra_len, size));
        }
    }
    return 0;
}
