// An archive of arbitrary bytes read through src/arc/ (7z, RAR, tar, ISO,
// cpio, CAB, compressed streams: whichever the first bytes name), listed,
// walked as extraction walks it, then extracted into a sandbox. Beyond not
// crashing: the walk names entries as the listing does, no entry's pieces
// go backwards or past its listed size when the format declares one, every
// requested file name is counted once and has one line when it fails (and a
// damaged archive one line more, where the damage is), dangerous names are
// refused, and nothing is written outside the output folder.
#include <cstring>
#include <map>
#include <set>

#include "arc/arc_archive.hpp"
#include "base/entry_names.hpp"
#include "base/messages.hpp"
#include "fuzz_support.hpp"

namespace {

vlfuzz::Sandbox& sandbox() {
    static vlfuzz::Sandbox s;
    return s;
}

// Reads every file entry's data the way extraction does.
void walk(const std::string& path, const std::map<std::string, std::uint64_t>& limits) {
    vl::OpContext ctx;
    auto reader = vl::arc::open_walk(path, std::nullopt, ctx, vl::entry_names::NameEncoding::kAuto);
    if (!reader) return;
    for (;;) {
        auto e = (*reader)->next();
        if (!e || !*e) return;
        const vl::unpack::WalkEntry& entry = **e;
        if (entry.facts.kind != vl::unpack::EntryKind::file) continue;
        const auto limit = limits.find(entry.name);
        std::uint64_t end = 0;
        for (;;) {
            auto piece = entry.data->next();
            if (!piece) break;
            VL_CHECK(piece->at >= end);
            end = piece->at + piece->bytes.size();
            if (limit != limits.end() && limit->second > 0) VL_CHECK(end <= limit->second);
            if (piece->end) {
                VL_CHECK(piece->bytes.empty());
                break;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    auto& box = sandbox();
    box.reset();
    const auto path = (box.work() / "in.bin.gz").string();
    vlfuzz::write_bytes(path, {data, size});
    const auto out = box.work() / "out";

    vl::OpContext ctx;
    std::vector<std::string> names;
    std::map<std::string, std::uint64_t> limits;  // listed sizes (0: none declared)
    if (const auto listed = vl::arc::list(path, std::nullopt, ctx)) {
        for (const auto& e : *listed) {
            VL_CHECK(e.danger == vl::entry_names::is_dangerous_name(e.name));
            names.push_back(e.name);
            limits.try_emplace(e.name, e.original_size);
        }
    }
    walk(path, limits);
    names.push_back("not in the archive");
    names.push_back("../outside");
    const auto r = vl::arc::extract(path, names, out.string(), std::nullopt, ctx);
    if (r) {
        std::size_t files = 0;
        std::set<std::string> expected_refused;
        for (const auto& n : names) {
            if (vl::entry_names::is_dangerous_name(n)) expected_refused.insert(n);
            files += vl::entry_names::is_dangerous_name(n) || !vl::entry_names::is_directory_name(n);
        }
        VL_CHECK(r->ok + r->failed == files);
        // An archive damaged part way gets one line more, last: where the
        // damage is.
        const std::string after_damage = vl::msg::line_damaged_after("");
        const bool damage_line = !r->errors.empty() && r->errors.back().ends_with(after_damage);
        VL_CHECK(r->errors.size() == r->failed + (damage_line ? 1 : 0));
        std::set<std::string> refused;
        for (const auto& line : r->errors)
            if (line.starts_with("路径不安全，已跳过：")) refused.insert(line.substr(std::strlen("路径不安全，已跳过：")));
        VL_CHECK(refused == expected_refused);
    }
    VL_CHECK(!box.escaped());
    return 0;
}
