/*
 * Splits and normalizes path text without asking the file system. The POSIX look-up for a
 * meaningful last component walks backwards from the end, while the Windows one first skips the
 * root and then scans forwards. Functions returning a string_view point into the caller's text,
 * which must outlive the result; the others return copies.
 */
#include "base/paths.hpp"

namespace vl::paths {
namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Where the components of a Windows path start: past a UNC or verbatim
// prefix (\\server\share\ or \\?\C:\ belong to the root) or a drive prefix.
std::size_t windows_root_len(std::string_view path) {
    // For \\server\share\x the first pass stops at 8 and steps over the separator, the second
    // stops at 14, the separator before x. For \\?\C:\a the scan starts at 4 and returns 6.
    if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
        std::size_t pos = 2;
        const bool verbatim = path.size() >= 4 && (path[2] == '?' || path[2] == '.') && is_sep(path[3]);
        if (verbatim) pos = 4;
        for (int parts = 0; parts < 2 && pos < path.size(); ++parts) {
            while (pos < path.size() && !is_sep(path[pos])) ++pos;
            if (verbatim) break;  // \\?\C: has one prefix part
            if (parts == 0 && pos < path.size()) ++pos;
        }
        return pos;
    }
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    // No separator is required after the colon, so in "C:x" the root is 2 long and x counts as a
    // component.
    return drive ? 2 : 0;
}

}  // namespace

std::string_view file_name(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Traced for "a/b/.": the "." at 4 moves `end` back to 4, the next round strips the slash, and "b"
// is returned. Each round shortens the range, so the loop ends.
std::optional<std::string> last_component(std::string_view path) {
    std::size_t end = path.size();
    for (;;) {
        while (end > 0 && path[end - 1] == '/') --end;
        if (end == 0) return std::nullopt;
        const std::size_t slash = path.rfind('/', end - 1);
        const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
        const std::string_view comp = path.substr(start, end - start);
        if (comp == "..") return std::nullopt;
        if (comp != ".") return std::string(comp);
        end = start;
    }
}

std::optional<std::string> last_component_any(std::string_view path) {
    std::size_t pos = windows_root_len(path);
    std::optional<std::string> last;
    while (pos < path.size()) {
        while (pos < path.size() && is_sep(path[pos])) ++pos;
        const std::size_t start = pos;
        while (pos < path.size() && !is_sep(path[pos])) ++pos;
        const std::string_view part = path.substr(start, pos - start);
        if (part.empty() || part == ".") continue;
        // ".." clears the result and does not step back to the parent: "a\b\.." gives none, not
        // "a", while "a\..\b" gives "b".
        if (part == "..")
            last.reset();
        else
            last = std::string(part);
    }
    return last;
}

// Expects a bare name: in a path, a dot inside a folder name could be taken for the suffix.
std::string_view without_suffix(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string normal_relative(std::string_view rel) {
    std::string out;
    for_each_component(rel, [&](std::string_view seg) {
        if (seg.empty() || seg == ".") return;
        // The slash goes in only between kept components, so "/a//./b/" becomes "a/b", and input
        // with nothing to keep becomes an empty string.
        if (!out.empty()) out += '/';
        out += seg;
    });
    return out;
}

}  // namespace vl::paths
