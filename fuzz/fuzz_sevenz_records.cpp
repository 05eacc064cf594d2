// The engine's side of the 7z helper's pipe over arbitrary bytes: a stand-in
// helper sends the input as its records, the engine lists and extracts
// through them. Beyond not crashing: nothing is written outside the output
// folder, and an extraction never holds more bytes for an entry than the
// entry declared (the pipeline writes what it is given, so a file larger
// than every declared size would show it).
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/progress.hpp"
#include "fuzz_support.hpp"
#include "sevenz/protocol.hpp"
#include "sevenz/sevenz_archive.hpp"

namespace {

vlfuzz::Sandbox& box() {
    static vlfuzz::Sandbox b;
    return b;
}

// Where the input and the stand-in helper live: a folder of their own.
vlfuzz::Sandbox& aux() {
    static vlfuzz::Sandbox b(0);
    return b;
}
std::string records_path() { return (aux().work() / "records").string(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto dir = aux().work();
    // Takes the password frame, answers with the records, then reads (and
    // drops) the engine's answers until the engine ends it.
    const std::string helper = (dir / "helper").string();
    vlfuzz::write_bytes(helper, vlfuzz::bytes_of("#!/bin/sh\nhead -c 5 >/dev/null\ncat \"$VL_FUZZ_RECORDS\"\n"));
    ::chmod(helper.c_str(), 0700);
    vlfuzz::write_bytes(dir / "archive.7z", vlfuzz::bytes_of("7z"));
    ::setenv("VORLA_7Z_HELPER", helper.c_str(), 1);
    ::setenv("VL_FUZZ_RECORDS", records_path().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace sz = vl::sevenz;
    vlfuzz::write_bytes(records_path(), {data, size});
    sz::Source src;
    src.volumes = {(aux().work() / "archive.7z").string()};
    std::vector<std::string> names = {"a", "d/b", "../x", "/abs"};
    std::uint64_t largest = 0;
    if (auto listed = sz::list(src, std::nullopt)) {
        for (const auto& e : *listed) {
            names.push_back(e.name);
            largest = std::max(largest, e.original_size);
        }
    }
    // Each entry record of the input states a size; none may be exceeded.
    for (std::size_t at = 0; size - at >= sz::kFrameHeader;) {
        const auto head = sz::parse_head(std::span<const std::uint8_t, sz::kFrameHeader>(data + at, sz::kFrameHeader));
        if (!head || head->length > size - at - sz::kFrameHeader) break;
        if (head->type == sz::RecordType::entry)
            if (auto e = sz::parse_entry({data + at + sz::kFrameHeader, head->length})) largest = std::max(largest, e->size);
        at += sz::kFrameHeader + head->length;
    }
    vl::OpContext ctx;
    auto r = sz::extract(src, names, box().work().string(), std::nullopt, ctx, vl::OnConflict::kRename);
    (void)r;
    VL_CHECK(!box().escaped());
    std::error_code ec;
    for (const auto& f : vlfuzz::fs::recursive_directory_iterator(box().work(), ec))
        if (f.is_regular_file(ec)) VL_CHECK(f.file_size(ec) <= largest);
    box().reset();
    return 0;
}
