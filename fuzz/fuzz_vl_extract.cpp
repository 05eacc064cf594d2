// A whole .vl archive of arbitrary bytes, listed and then extracted entry by
// entry (every listed name) into a sandbox, with and without a password.
// Beyond not crashing: listing and extraction agree on whether the archive
// opens, every requested name is counted once, entries listed as dangerous
// are refused, and nothing is written outside the output folder.
#include <cstring>
#include <map>
#include <set>

#include "fuzz_support.hpp"
#include "vl/extract.hpp"

namespace {

vlfuzz::Sandbox& sandbox() {
    static vlfuzz::Sandbox s;
    return s;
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
            VL_CHECK(r->ok + r->failed == names.size());
            VL_CHECK(r->errors.size() == r->failed);
            std::set<std::string> refused;
            for (const auto& line : r->errors)
                if (line.starts_with("路径不安全，已跳过：")) refused.insert(line.substr(std::strlen("路径不安全，已跳过：")));
            std::set<std::string> expected;
            for (const auto& [n, danger] : first_danger)
                if (danger) expected.insert(n);
            VL_CHECK(refused == expected);
        }
        VL_CHECK(!box.escaped());
    }
    return 0;
}
