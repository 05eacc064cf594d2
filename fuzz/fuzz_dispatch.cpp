// dispatch_command on arbitrary command names and argument JSON, run inside a
// sandbox folder that holds a few real inputs (a plain and a sealed .vl
// archive, a ZIP archive, a .vle file, plain files).
//
// Input: the command name, a newline, the argument JSON text (no newline: the
// whole input is the name and the arguments are {}).
//
// Paths stay inside the sandbox: the process works in the sandbox's folder,
// and arguments holding an absolute path or a ".." part are not run (the
// bodies would do exactly what they are told with them). Beyond not crashing:
// every call ends in a refusal or in an envelope of the fixed shape, and
// nothing appears outside the work folder.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "crypto/seal.hpp"
#include "fuzz_support.hpp"
#include "app/bridge.hpp"
#include "pack/deflate.hpp"
#include "vl/format.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct World {
    vlfuzz::Sandbox box;
    std::vector<std::pair<std::string, vl::Bytes>> files;
};

vl::Bytes bytes(std::string_view s) { return vl::Bytes(s.begin(), s.end()); }

void put(vl::Bytes& b, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A ZIP archive with one stored file, one folder and one entry in a folder.
vl::Bytes tiny_zip() {
    struct M {
        std::string name, content;
    };
    const M members[] = {{"a.txt", "zip entry a\n"}, {"d/", ""}, {"d/b.txt", "zip entry b\n"}};
    vl::Bytes local, cd;
    std::uint16_t n = 0;
    for (const auto& m : members) {
        const std::uint32_t crc = vl::crc32_of(vlfuzz::bytes_of(m.content));
        const std::uint64_t at = local.size();
        put(local, 0x04034B50, 4);
        put(local, 20, 2), put(local, 0, 2), put(local, 0, 2), put(local, 0, 2), put(local, 0x21, 2);
        put(local, crc, 4), put(local, m.content.size(), 4), put(local, m.content.size(), 4);
        put(local, m.name.size(), 2), put(local, 0, 2);
        local.insert(local.end(), m.name.begin(), m.name.end());
        local.insert(local.end(), m.content.begin(), m.content.end());
        put(cd, 0x02014B50, 4);
        put(cd, 20, 2), put(cd, 20, 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0x21, 2);
        put(cd, crc, 4), put(cd, m.content.size(), 4), put(cd, m.content.size(), 4);
        put(cd, m.name.size(), 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 2), put(cd, 0, 4);
        put(cd, at, 4);
        cd.insert(cd.end(), m.name.begin(), m.name.end());
        ++n;
    }
    vl::Bytes out = local;
    out.insert(out.end(), cd.begin(), cd.end());
    put(out, 0x06054B50, 4);
    put(out, 0, 2), put(out, 0, 2), put(out, n, 2), put(out, n, 2), put(out, cd.size(), 4), put(out, local.size(), 4);
    put(out, 0, 2);
    return out;
}

// A .vl archive with a stored and a compressed entry.
vl::Bytes tiny_vl(std::optional<std::string_view> password) {
    const std::string a = "stored entry\n", b = std::string(300, 'b');
    vl::Compressor c;
    const auto packed = c.compress(vlfuzz::bytes_of(b), 9);
    if (!packed) std::abort();
    vl::Bytes region(a.begin(), a.end());
    region.insert(region.end(), packed->begin(), packed->end());
    std::vector<vl::IndexEntry> entries = {
        {"a.txt", 0, a.size(), a.size(), 0, vl::crc32_of(vlfuzz::bytes_of(a))},
        {"sub/b.txt", 2, b.size(), packed->size(), a.size(), vl::crc32_of(vlfuzz::bytes_of(b))},
    };
    auto built = vl::build_archive(entries, region, password);
    if (!built) std::abort();
    return std::move(*built);
}

World& world() {
    static World* w = [] {
        auto* w = new World;
        if (::chdir(w->box.work().c_str()) != 0) std::abort();
        w->files.emplace_back("a.vl", tiny_vl(std::nullopt));
        w->files.emplace_back("sealed.vl", tiny_vl("pw"));
        w->files.emplace_back("a.zip", tiny_zip());
        w->files.emplace_back("plain.txt", bytes("some plain text\n"));
        w->files.emplace_back("dir/x.txt", bytes("a file in a folder\n"));
        auto sealed = vl::encrypt_bytes(vlfuzz::bytes_of("sealed content\n"), "pw");
        if (!sealed) std::abort();
        w->files.emplace_back("a.vle", std::move(*sealed));
        return w;
    }();
    return *w;
}

// True when a path argument could reach outside the working folder.
bool leaves_folder(std::string_view s) {
    if (s.starts_with('/')) return true;
    for (std::size_t start = 0;;) {
        const std::size_t slash = s.find('/', start);
        const std::string_view part = s.substr(start, slash == std::string_view::npos ? s.npos : slash - start);
        // The system cuts a path at its first NUL.
        if (part.substr(0, part.find('\0')) == "..") return true;
        if (part.find('\0') != std::string_view::npos) return false;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

bool any_leaves(const json& j) {
    if (j.is_string()) return leaves_folder(j.get_ref<const std::string&>());
    if (j.is_array() || j.is_object())
        for (const auto& v : j)
            if (any_leaves(v)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    const std::string_view input = vlfuzz::text_of({data, size});
    const std::size_t nl = input.find('\n');
    const std::string_view command = input.substr(0, nl);
    const std::string_view args = nl == std::string_view::npos ? std::string_view("{}") : input.substr(nl + 1);

    const json parsed = json::parse(args, nullptr, false);
    if (!parsed.is_discarded() && any_leaves(parsed)) return 0;

    w.box.reset();
    for (const auto& [name, content] : w.files) {
        const fs::path p = w.box.work() / name;
        fs::create_directories(p.parent_path());
        vlfuzz::write_bytes(p, content);
    }
    const vl::Reply reply = vl::dispatch_command(command, args);
    static const bool verbose = std::getenv("VL_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "%s -> %s\n", std::string(command).c_str(), reply.text.c_str());
    if (!reply.refused) {
        const json answer = json::parse(reply.text, nullptr, false);
        VL_CHECK(answer.is_object());
        VL_CHECK(answer.contains("ok") && answer["ok"].is_boolean());
        // A failure also names its kind; a success has no code.
        VL_CHECK(answer.size() == (answer["ok"] == true ? 3u : 4u));
        VL_CHECK(answer["ok"] == true || (answer.contains("code") && answer["code"].is_string() &&
                                          !answer["code"].get<std::string>().empty()));
        VL_CHECK(answer.contains("msg") && answer["msg"].is_string());
        VL_CHECK(answer.contains("data"));
        VL_CHECK(answer["ok"] == answer["msg"].get<std::string>().empty());
        VL_CHECK(answer["ok"] == !answer["data"].is_null());
        VL_CHECK(reply.text.starts_with(R"({"ok":)"));
    } else {
        VL_CHECK(!reply.text.empty());
    }
    VL_CHECK(!w.box.escaped());
    return 0;
}
