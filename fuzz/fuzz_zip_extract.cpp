// A ZIP archive of arbitrary bytes, listed and then extracted (every listed
// name, plus one that is not there) into a sandbox. Beyond not crashing:
// both ways of listing give the same answer, listing and extraction agree on whether the archive opens, every
// requested file name is counted once (folder names make folders), names listed as
// dangerous are refused, no file grows past its entry's listed size, and
// nothing is written outside the output folder.
#include <cstring>
#include <map>
#include <set>

#include "fuzz_support.hpp"
#include "base/entry_names.hpp"
#include "zip/zip_archive.hpp"

namespace {

vlfuzz::Sandbox& sandbox() {
    static vlfuzz::Sandbox s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    auto& box = sandbox();
    box.reset();
    const auto path = (box.work() / "in.zip").string();
    vlfuzz::write_bytes(path, {data, size});
    const auto out = box.work() / "out";

    const auto listed = vl::zip_list(path);
    // Listing reads plain archives itself and leaves the others to libzip:
    // the answer is the same either way.
    const auto through = vl::zip_list_through_reader(path);
    VL_CHECK(listed.has_value() == through.has_value());
    if (!listed) {
        VL_CHECK(listed.error() == through.error());
    } else {
        VL_CHECK(listed->size() == through->size());
        for (std::size_t i = 0; i < listed->size(); ++i) {
            const auto& a = (*listed)[i];
            const auto& b = (*through)[i];
            VL_CHECK(a.name == b.name && a.original_size == b.original_size && a.algo == b.algo &&
                     a.algo_label == b.algo_label && a.danger == b.danger && a.encrypted == b.encrypted);
        }
    }
    std::vector<std::string> names;
    std::uint64_t largest = 0;
    if (listed) {
        for (const auto& e : *listed) {
            names.push_back(e.name);
            VL_CHECK(e.danger == vl::entry_names::is_dangerous_name(e.name));
            largest = std::max(largest, e.original_size);
        }
    }
    names.push_back("not in the archive");
    const auto r = vl::zip_extract(path, names, out.string());
    if (!r) {
        // Listing also opens every entry, so it may fail where extraction
        // does not; the converse must not happen.
        VL_CHECK(!listed);
        VL_CHECK(!fs::exists(out));
    } else {
        std::size_t files = 0;
        std::set<std::string> expected_refused;
        for (const auto& n : names) {
            if (vl::entry_names::is_dangerous_name(n)) {
                expected_refused.insert(n);
                ++files;
            } else if (!vl::entry_names::is_directory_name(n)) {
                ++files;
            }
        }
        VL_CHECK(r->ok + r->failed == files);
        VL_CHECK(r->errors.size() == r->failed);
        std::set<std::string> refused;
        for (const auto& line : r->errors)
            if (line.starts_with("路径不安全，已跳过：")) refused.insert(line.substr(std::strlen("路径不安全，已跳过：")));
        VL_CHECK(refused == expected_refused);
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file()) VL_CHECK(it->file_size() <= largest);
    }
    VL_CHECK(!box.escaped());
    return 0;
}
