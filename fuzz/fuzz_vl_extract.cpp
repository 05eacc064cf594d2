// A whole .vl archive of arbitrary bytes, listed and then extracted entry by
// entry (every listed name) into a sandbox, with and without a password.
// Beyond not crashing: listing and extraction agree on whether the archive
// opens, every requested file is counted once, entries listed as dangerous
// are refused, every file written holds the content of an entry extracted to
// that path (its CRC-32), and nothing is written outside the output folder.
#include <cstring>
#include <iterator>
#include <map>
#include <set>

#include "base/entry_names.hpp"
#include "fuzz_support.hpp"
#include "pack/deflate.hpp"
#include "vl/extract.hpp"
#include "vl/format.hpp"

namespace {

vlfuzz::Sandbox& sandbox() {
    static vlfuzz::Sandbox s;
    return s;
}

// For each path below `out` that an entry can be extracted to: the CRC-32
// values of the entries (the first of each name) that lead there.
std::map<std::string, std::set<std::uint32_t>> targets(std::span<const std::uint8_t> input,
                                                       const std::optional<std::string>& password,
                                                       const std::filesystem::path& out) {
    std::map<std::string, std::set<std::uint32_t>> t;
    vl::Bytes copy(input.begin(), input.end());
    const auto parsed = vl::parse_archive(copy, password);
    if (!parsed) return t;
    std::set<std::string> seen;
    for (const auto& e : parsed->entries) {
        if (!seen.insert(e.name).second) continue;
        if (const auto safe = vl::entry_names::safe_entry_name(e.name))
            t[(out / *safe).lexically_normal().string()].insert(e.crc32);
    }
    return t;
}

void check_written(const std::filesystem::path& out, const std::map<std::string, std::set<std::uint32_t>>& t) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const auto found = t.find(it->path().lexically_normal().string());
        if (found == t.end()) {
            VL_CHECK(it->path().string().ends_with(".vlpart"));  // a temporary left by a failed write
            continue;
        }
        std::ifstream f(it->path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        VL_CHECK(found->second.count(vl::crc32_of(vlfuzz::bytes_of(content))));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = sandbox();
    for (const std::optional<std::string>& password : {std::optional<std::string>{}, std::optional<std::string>("pw")}) {
        box.reset();
        const auto path = (box.work() / "in.vl").string();
        vlfuzz::write_bytes(path, {data, size});
        const auto out = box.work() / "out";

        const auto listed = vl::vl_list(path, password);
        std::vector<std::string> names;
        std::map<std::string, bool> first_danger;  // extraction uses the first entry of a name
        if (listed) {
            for (const auto& e : *listed) {
                names.push_back(e.name);
                first_danger.emplace(e.name, e.danger);
            }
        }
        names.push_back("not in the archive");
        const auto r = vl::vl_extract(path, names, out.string(), password);
        VL_CHECK(r.has_value() == listed.has_value());
        if (!r) {
            VL_CHECK(r.error() == listed.error());
            VL_CHECK(!std::filesystem::exists(out));
        } else {
            // A folder made counts neither as written nor as failed.
            std::size_t folders = 0;
            for (const auto& n : names) folders += vl::entry_names::is_directory_name(n);
            VL_CHECK(r->ok + r->failed <= names.size() && r->ok + r->failed + folders >= names.size());
            VL_CHECK(r->errors.size() == r->failed);
            std::set<std::string> refused;
            for (const auto& line : r->errors)
                if (line.starts_with("路径不安全，已跳过：")) refused.insert(line.substr(std::strlen("路径不安全，已跳过：")));
            std::set<std::string> expected;
            for (const auto& [n, danger] : first_danger)
                if (danger) expected.insert(n);
            VL_CHECK(refused == expected);
            check_written(out, targets({data, size}, password, out));
        }
        VL_CHECK(!box.escaped());
    }
    return 0;
}
