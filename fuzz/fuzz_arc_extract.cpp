// An archive of arbitrary bytes read through src/arc/ (7z, RAR, tar, ISO,
// cpio, CAB, compressed streams: whichever the first bytes name), listed and
// then extracted into a sink that keeps nothing. Beyond not crashing: the
// sink is never handed a dangerous or folder name, every writer ends with
// exactly one finish() or abort(), no entry gives more bytes than its listed
// size when the format declares one, and every requested file name is
// counted once.
#include <map>
#include <memory>
#include <set>

#include "arc/arc_archive.hpp"
#include "base/entry_names.hpp"
#include "fuzz_support.hpp"

namespace {

vlfuzz::Sandbox& sandbox() {
    static vlfuzz::Sandbox s;
    return s;
}

struct CountingSink : vl::arc::EntrySink {
    struct Writer : vl::arc::EntryWriter {
        CountingSink& owner;
        std::uint64_t given = 0;
        bool ended = false;
        explicit Writer(CountingSink& o) : owner(o) {}
        ~Writer() override { VL_CHECK(ended); }
        vl::Result<void> write(std::span<const std::uint8_t> b) override {
            VL_CHECK(!ended);
            given += b.size();
            const auto it = owner.limits.find(owner.current);
            if (it != owner.limits.end() && it->second > 0) VL_CHECK(given <= it->second);
            return {};
        }
        vl::Result<void> finish() override {
            VL_CHECK(!ended);
            ended = true;
            return {};
        }
        void abort() noexcept override {
            VL_CHECK(!ended);
            ended = true;
        }
    };
    vl::Result<std::unique_ptr<vl::arc::EntryWriter>> begin(const std::string& name) override {
        VL_CHECK(!vl::entry_names::is_dangerous_name(name));
        VL_CHECK(!vl::entry_names::is_directory_name(name));
        current = name;
        return std::make_unique<Writer>(*this);
    }
    // Only links that stay inside the output folder arrive here.
    vl::Result<bool> link(const std::string& name, const std::string& target) override {
        VL_CHECK(!vl::entry_names::is_dangerous_name(name));
        VL_CHECK(vl::entry_names::link_target_inside(vl::entry_names::relative_target(name), target) == target);
        return true;
    }
    std::map<std::string, std::uint64_t> limits;  // listed sizes (0: none declared)
    std::string current;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = sandbox();
    box.reset();
    const auto path = (box.work() / "in.bin.gz").string();
    vlfuzz::write_bytes(path, {data, size});

    vl::OpContext ctx;
    CountingSink sink;
    std::vector<std::string> names;
    if (const auto listed = vl::arc::list(path, std::nullopt, ctx)) {
        for (const auto& e : *listed) {
            VL_CHECK(e.danger == vl::entry_names::is_dangerous_name(e.name));
            names.push_back(e.name);
            sink.limits.try_emplace(e.name, e.original_size);
        }
    }
    names.push_back("not in the archive");
    names.push_back("../outside");
    const auto r = vl::arc::extract(path, names, std::nullopt, sink, ctx);
    if (r) {
        std::size_t files = 0;
        for (const auto& n : names) files += vl::entry_names::is_dangerous_name(n) || !vl::entry_names::is_directory_name(n);
        VL_CHECK(r->ok + r->failed == files);
        VL_CHECK(r->errors.size() == r->failed);
    }
    return 0;
}
