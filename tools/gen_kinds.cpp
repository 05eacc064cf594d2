// vl-kinds OUTPUT
// Build-time generator: writes what the page knows of the engine
// (assets/kinds.js) from the engine's own tables, so that the page never
// keeps a copy that could drift. OUTPUT defines
//   window.VL_KINDS = { text, image, media, packed }: frozen arrays of
//     lower-case extensions in the engine's order, for the page's preview;
//   window.VL_ENGINE = { version, codes, limits, texts, archiveSuffixes, packFormats }:
//     the program's version, the failure codes of the bridge answers (by
//     name), the limits and refusal texts the page checks before a call, and
//     the suffixes of the archive dialog, and the formats arch_create writes
//     ({name, password, volumes}: whether each takes a password, volumes).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "base/messages.hpp"
#include "base/result.hpp"
#include "crypto/seal.hpp"
#include "engine.hpp"
#include "pack/classify.hpp"

namespace fs = std::filesystem;

namespace {

bool fail(const std::string& msg) {
    std::fprintf(stderr, "vl-kinds: %s\n", msg.c_str());
    return false;
}

// Every extension goes into a JavaScript string literal as it is; anything
// that would need escaping there is refused rather than escaped.
bool plain(std::string_view ext) {
    if (ext.empty()) return false;
    for (const char c : ext)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

bool write_list(std::ostringstream& s, std::string_view key, std::span<const std::string_view> list, bool last) {
    s << "  " << key << ": Object.freeze([";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!plain(list[i])) return fail("extension \"" + std::string(list[i]) + "\" is not plain lower-case text");
        s << (i ? ", '" : "'") << list[i] << '\'';
    }
    s << "])" << (last ? "\n" : ",\n");
    return true;
}

// A JavaScript string literal of UTF-8 text: quotes, backslashes, controls
// and everything past ASCII as escapes, so the file reads the same in any
// encoding the page is served with.
std::string js_string(std::string_view text) {
    std::string out = "'";
    char buf[16];
    const auto unit = [&](unsigned u) {
        std::snprintf(buf, sizeof buf, "\\u%04x", u);
        out += buf;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '\'' || c == '\\' || c < 0x20) unit(c);
            else out += static_cast<char>(c);
            ++i;
            continue;
        }
        const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        unsigned cp = c & (0x7F >> len);
        for (int k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out + "'";
}

bool suffix_text(std::string_view ext) {
    if (ext.empty() || ext.front() == '.' || ext.back() == '.') return false;
    for (const char c : ext)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.')) return false;
    return true;
}

bool write_engine(std::ostringstream& s) {
    s << "window.VL_ENGINE = Object.freeze({\n"
      << "  version: " << js_string(VL_VERSION) << ",\n"
      << "  codes: Object.freeze({";
    bool first = true;
    for (const vl::FailureKind k : vl::kAllFailureKinds) {
        const std::string_view code = vl::code_of(k);
        s << (first ? "" : ",") << "\n    " << code << ": " << js_string(code);
        first = false;
    }
    s << "\n  }),\n"
      << "  limits: Object.freeze({ sealedMax: " << vl::kMaxGcmPlain << " }),\n"
      << "  texts: Object.freeze({ sealedTooLarge: " << js_string(vl::msg::kSealedTooLarge) << " }),\n"
      << "  archiveSuffixes: Object.freeze([";
    first = true;
    for (const std::string_view ext : vl::engine::archive_suffixes()) {
        if (!suffix_text(ext)) return fail("suffix \"" + std::string(ext) + "\" is not plain lower-case text");
        s << (first ? "'" : ", '") << ext << '\'';
        first = false;
    }
    // What arch_create writes, so that the page offers exactly that.
    s << "]),\n  packFormats: Object.freeze([";
    first = true;
    for (const vl::engine::PackFormatInfo& f : vl::engine::pack_formats()) {
        if (!suffix_text(f.name)) return fail("format \"" + std::string(f.name) + "\" is not plain lower-case text");
        s << (first ? "" : ",") << "\n    Object.freeze({ name: '" << f.name << "', password: " << (f.password ? "true" : "false")
          << ", volumes: " << (f.volumes ? "true" : "false") << " })";
        first = false;
    }
    s << "\n  ])\n});\n";
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vl-kinds OUTPUT\n");
        return 2;
    }
    const fs::path out_path = argv[1];
    const vl::ExtensionLists lists = vl::extension_lists();

    std::ostringstream s;
    s << "// Generated by vl-kinds at build time from the engine's own tables; do not edit.\n"
         "window.VL_KINDS = Object.freeze({\n";
    if (!write_list(s, "text", lists.text, false) || !write_list(s, "image", lists.image, false) ||
        !write_list(s, "media", lists.media, false) || !write_list(s, "packed", lists.packed, true))
        return 1;
    s << "});\n";
    if (!write_engine(s)) return 1;

    // Written through a temporary file so an interrupted build leaves no half table.
    std::error_code ec;
    fs::create_directories(out_path.parent_path(), ec);
    if (ec) return fail("cannot create " + out_path.parent_path().string() + ": " + ec.message()), 1;
    const fs::path tmp = out_path.string() + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << s.str();
        if (!f.flush()) return fail("cannot write " + tmp.string()), 1;
    }
    fs::rename(tmp, out_path, ec);
    if (ec) return fail("cannot move " + tmp.string() + " to " + out_path.string() + ": " + ec.message()), 1;
    return 0;
}
