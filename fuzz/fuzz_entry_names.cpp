// The entry-name rules as properties over arbitrary names. .vl: a name that
// safe_entry_name accepts, joined to a folder, never leads out of it once the
// path is lexically normalised; the accepted form has no "\", no leading or
// trailing "/", no ".." part and no drive prefix; and applying the rule twice
// changes nothing. A name holding a NUL is no path the system can take (it
// would cut it short): the writers refuse it, which the extraction targets
// check, so the containment check here covers names without one.
// ZIP: a file name that the danger rule lets through gives a non-empty
// relative target that, joined to a folder, stays below it.
#include "fuzz_support.hpp"
#include "vl/format.hpp"
#include "base/entry_names.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kBase = "/base/out";

// True when kBase joined with `rel` (separators "/") stays kBase or below it.
bool stays_inside(std::string_view rel) {
    const fs::path joined = (kBase / fs::path(std::string(rel))).lexically_normal();
    const auto back = joined.lexically_relative(kBase);
    if (back.empty()) return false;
    return *back.begin() != "..";
}

bool has_dotdot_part(std::string_view s) {
    for (std::size_t start = 0;;) {
        const std::size_t slash = s.find('/', start);
        if (s.substr(start, slash == s.npos ? s.npos : slash - start) == "..") return true;
        if (slash == s.npos) return false;
        start = slash + 1;
    }
}

void check_safe_entry_name(std::string_view name) {
    const auto safe = vl::entry_names::safe_entry_name(name);
    if (!safe) return;
    const std::string& s = *safe;
    VL_CHECK(!s.empty());
    VL_CHECK(s.find('\\') == std::string::npos);
    VL_CHECK(s.front() != '/' && s.back() != '/');
    VL_CHECK(!has_dotdot_part(s));
    const bool letter = (s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z');
    VL_CHECK(!(s.size() >= 2 && letter && s[1] == ':'));
    VL_CHECK(vl::entry_names::safe_entry_name(s) == safe);
    if (s.find('\0') == std::string::npos) VL_CHECK(stays_inside(s));
}

void check_zip_name(std::string_view name) {
    using namespace vl::entry_names;
    if (is_dangerous_name(name) || is_directory_name(name)) return;
    const std::string rel = relative_target(name);
    VL_CHECK(!rel.empty());
    VL_CHECK(rel.front() != '/');
    VL_CHECK(!has_dotdot_part(rel));
    if (rel.find('\0') == std::string::npos) VL_CHECK(stays_inside(rel) && rel != ".");
    // The target is a file below the folder, never the folder itself.
    if (rel.find('\0') == std::string::npos) VL_CHECK((kBase / rel).lexically_normal() != kBase / "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name = vlfuzz::text_of({data, size});
    check_safe_entry_name(name);
    check_zip_name(name);
    return 0;
}
