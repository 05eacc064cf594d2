// Paths and entry names as text: where the last component is, and the one
// normal form of a relative name the writers and the conflict look-ups
// share. Nothing here touches the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vl::paths {

// The text after the last "/" of a POSIX path, trailing slashes ignored:
// "a/b/" -> "b", "/" -> "", "" -> "". Raw: "." and ".." stay as they are.
std::string_view file_name(std::string_view path);

// The last component of a POSIX path that names something: "/" separates,
// empty and "." components do not count, and a path ending in ".." (or a
// root) has none. "a/b/." -> "b".
std::optional<std::string> last_component(std::string_view path);

// The same under Windows rules, as pure text: "\" and "/" both separate, a
// drive prefix ("C:") or UNC prefix ("\\server\share", "\\?\C:") is not a
// component, and a path ending in ".." has none. Raw bytes (not yet made
// valid UTF-8).
std::optional<std::string> last_component_any(std::string_view path);

// `name` without its last suffix: "notes.txt.gz" -> "notes.txt"; a name
// whose only dot leads (".profile") keeps it.
std::string_view without_suffix(std::string_view name);

// A relative name in the writers' normal form: components joined by "/",
// empty and "." ones dropped. ".." stays: callers that write refuse it.
std::string normal_relative(std::string_view rel);

// Hands each component of `rel` between "/" to f(component), in order,
// empty ones included.
template <class F>
void for_each_component(std::string_view rel, F&& f) {
    for (std::size_t at = 0; at <= rel.size();) {
        std::size_t end = rel.find('/', at);
        if (end == std::string_view::npos) end = rel.size();
        f(rel.substr(at, end - at));
        at = end + 1;
    }
}

}  // namespace vl::paths
