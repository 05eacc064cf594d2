// The application's fixed configuration and the embedded page set. Nothing
// here touches the window system, so it is shared by the program and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vl::app {

// One file stored in the program: raw DEFLATE data and the inflated size.
struct EmbeddedFile {
    std::string_view path;  // relative to the front-end folder, "/" separated
    std::size_t size;
    std::span<const unsigned char> deflated;
};

// Generated at build time (tools/embed_files.cpp), each sorted by path:
// every file of web/, and the program's icon (icons/icon.png).
std::span<const EmbeddedFile> page_files();
std::span<const EmbeddedFile> icon_files();

struct WindowConfig {
    std::string_view label = "main";
    std::string_view title = "Vorla解压缩";
    int width = 1060;  // inner size at start, logical pixels
    int height = 720;
    int min_width = 720;
    int min_height = 520;
    bool resizable = true;
    bool centred = true;
};

// The one configuration record. Built once at startup; read-only afterwards.
struct AppConfig {
    std::string_view product_name = "KESTRA_BOX";
    std::string_view version = "0.1.0";
    std::string_view identifier = "com.mirelhub.vorla";
    std::string_view company = "MIRELHUB";
    WindowConfig window;
    // The page set is its own origin on a custom scheme: scheme://host/path.
    std::string_view scheme = "vorla";
    std::string_view host = "app";
    std::string_view entry = "index.html";
    std::string_view csp;
    // Host operations the page may use besides the engine's commands.
    std::span<const std::string_view> granted_dialogs;
    std::span<const EmbeddedFile> pages;
    const EmbeddedFile* icon = nullptr;  // 256 x 256 RGBA PNG

    // "vorla://app/" — every page of the set lives below it.
    std::string origin() const;
    // The address of the entry page.
    std::string entry_uri() const;
};

// The content-security policy sent with every page file.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self' ipc: vorla: https://mirelhub.example; font-src 'self'";

// Assembles the record from the built-in tables and checks that what the
// window needs is there (the entry page and the icon). The message names the
// first missing piece.
Result<AppConfig> build_app_config();

// The file of `files` (sorted by path) stored under exactly `path`, or null.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path);

// Percent-decodes `text`; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Which file answers a request for `uri_path` (the path and query of the
// address, e.g. "/assets/site.css?v=13"): the query is dropped, the path
// percent-decoded, one trailing "/" dropped, empty means the entry page, a
// leading "/" is removed; then the path, the path + ".html", the path +
// "/index.html" and finally the entry page are tried. Null only when the set
// lacks the entry page too.
const EmbeddedFile* resolve_request(std::span<const EmbeddedFile> files, std::string_view uri_path,
                                    std::string_view entry = "index.html");

// The MIME type for a file, from its name's extension (case-insensitive) and,
// when the name says nothing, from its first bytes. Text types carry
// "; charset=utf-8".
std::string_view content_type_for(std::string_view path, std::span<const std::uint8_t> head);

// The file's original bytes. Fails only when the stored data is damaged.
Result<Bytes> inflate_file(const EmbeddedFile& file);

}  // namespace vl::app
