/*
 * Turns the page's JSON options into a DialogRequest, and the paths the user picked back into JSON
 * text. Reading is lenient: flag() and text() turn a missing or ill-typed member into false or an
 * empty string, so one bad option leaves the others standing. Each filter object passes through
 * parse_filter(), which gets its patterns from glob_for_extension(). The way back is strict: a
 * single unreadable path fails the whole answer.
 */
#include "app/dialog_options.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/messages.hpp"

namespace vl::app {

namespace {

using nlohmann::json;

// The type test comes first because get<bool>() throws on another type; 1 or "true" therefore
// reads as false.
bool flag(const json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

std::string text(const json& o, const char* key) {
    const auto it = o.find(key);
    return (it != o.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

FileFilter parse_filter(const json& f) {
    FileFilter out;
    out.name = text(f, "name");
    const auto exts = f.find("extensions");
    if (exts != f.end() && exts->is_array()) {
        for (const json& e : *exts) {
            if (!e.is_string()) continue;
            std::string glob = glob_for_extension(e.get<std::string>());
            if (!glob.empty()) out.patterns.push_back(std::move(glob));
        }
    }
    // A filter whose extensions are absent or all rejected matches every file instead of none.
    if (out.patterns.empty()) out.patterns.push_back("*");
    if (out.name.empty()) {
        for (const std::string& p : out.patterns) out.name += (out.name.empty() ? "" : " ") + p;
    }
    return out;
}

}  // namespace

DialogRequest parse_dialog_options(bool save, std::string_view options_json) {
    DialogRequest r;
    r.save = save;
    // With exceptions off, malformed text gives a discarded value, which is no object, so the
    // request keeps its defaults apart from `save`.
    const json o = json::parse(options_json, nullptr, /*allow_exceptions=*/false);
    if (!o.is_object()) return r;

    if (!save) {
        r.multiple = flag(o, "multiple");
        r.directory = flag(o, "directory");
        // Only an absolute folder: a relative one would depend on where the
        // program was started.
        if (std::string folder = text(o, "folder"); !folder.empty() && folder.front() == '/')
            r.current_folder = std::move(folder);
        // Relies on `multiple` and `directory` having been read above.
        if (std::string name = text(o, "newFolder"); r.directory && !r.multiple && !name.empty() &&
                                                      name != "." && name != ".." &&
                                                      name.find('/') == std::string::npos)
            r.new_folder = std::move(name);
    }
    r.title = text(o, "title");
    if (const auto fs = o.find("filters"); fs != o.end() && fs->is_array()) {
        for (const json& f : *fs)
            if (f.is_object()) r.filters.push_back(parse_filter(f));
    }
    if (save) {
        std::string path = text(o, "defaultPath");
        // "/a/b.vl" gives folder "/a" and name "b.vl"; "/b.vl" gives "/" and "b.vl"; "a/b.vl"
        // gives just the name "b.vl".
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            // An absolute proposal opens the dialog in its folder; a relative
            // one keeps only its last component as the name.
            if (path.front() == '/') r.current_folder = slash == 0 ? "/" : path.substr(0, slash);
            path.erase(0, slash + 1);
        }
        r.current_name = std::move(path);
    }
    return r;
}

std::string_view default_dialog_title(const DialogRequest& req, UiLanguage language) {
    const bool zh = language == UiLanguage::zh;
    if (req.save) return zh ? "另存为" : "Save as";
    if (req.directory) return zh ? "选择文件夹" : "Choose a folder";
    return zh ? "打开" : "Open";
}

std::string glob_for_extension(std::string_view ext) {
    while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    // Leading dots are gone by now, so "." counts as empty too.
    if (ext.empty() || ext == "*") return "*";
    std::string glob = "*.";
    for (const char c : ext) {
        if (c == '/' || c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') return {};
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            // ASCII cases differ only in bit 0x20, so "7z" becomes "*.7[zZ]".
            const char lo = char(c | 0x20), up = char(c & ~0x20);
            glob += '[';
            glob += lo;
            glob += up;
            glob += ']';
        } else {
            // Digits, inner dots and non-ASCII bytes are copied, so they match only exactly.
            glob += c;
        }
    }
    return glob;
}

Result<std::string> chosen_paths_json(std::span<const std::string> paths, bool as_array) {
    // Must precede dump(), which by default throws on invalid UTF-8.
    for (const std::string& p : paths)
        if (!is_valid_utf8(p)) return fail(FailureKind::invalid_argument, std::string(msg::kUnreadablePath) + utf8_lossy(p));
    if (paths.empty()) return std::string("null");
    if (!as_array) return json(paths.front()).dump();
    return json(std::vector<std::string>(paths.begin(), paths.end())).dump();
}

}  // namespace vl::app
