/*
 * Builds the startup record and answers page requests from tables held in memory. build_app_config
 * fills the record and refuses one that lacks its entry page or icon. resolve_request turns a
 * request path into candidate names and looks them up with find_file, which depends on the table
 * being sorted by path. A file found this way is still compressed: inflate_file restores its
 * bytes, and content_type_for names its type from the path or, failing that, from the first bytes.
 */
#include "app/app_config.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vl::app {

namespace {

// The record keeps only a span over these names, so they need static storage to outlive
// build_app_config.
constexpr std::array<std::string_view, 3> kGrantedDialogs = {"open", "save", "message"};

// Changes A to Z only and ignores the locale, so the bytes of a multi-byte UTF-8 character pass
// through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Gives 0 to 15, or -1 for a character that is not a hex digit; callers must test for -1 before
// doing arithmetic with it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The lower-case extension without its dot: "a.b/Site.CSS" gives "css". Cutting at the last "/"
// first keeps a dot in a folder name from counting. A name whose only dot is its first character,
// such as ".map", has no extension.
std::string extension_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), ascii_lower);
    return ext;
}

// The length test comes first because the loop indexes head by the prefix's length; a head shorter
// than the prefix is simply no match.
bool starts_with_ci(std::span<const std::uint8_t> head, std::string_view prefix) {
    if (head.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(char(head[i])) != ascii_lower(prefix[i])) return false;
    return true;
}

}  // namespace

std::string AppConfig::origin() const { return std::string(scheme) + "://" + std::string(host) + "/"; }

std::string AppConfig::entry_uri() const { return origin() + std::string(entry); }

Result<AppConfig> build_app_config() {
    AppConfig config;
    config.csp = kContentSecurityPolicy;
    config.granted_dialogs = kGrantedDialogs;
    config.pages = page_files();
    if (find_file(config.pages, config.entry) == nullptr)
        return fail("the embedded page set has no " + std::string(config.entry));
    // The record stores this pointer into the icon table, not a copy of the icon.
    config.icon = find_file(icon_files(), "icon.png");
    if (config.icon == nullptr) return fail("the program icon icon.png is not embedded");
    return config;
}

const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path) {
    // The binary search uses the byte order of string_view, so the table must be sorted the same
    // way; otherwise a file that is present can be missed. lower_bound gives the first path not
    // less than the wanted one, hence the equality test afterwards.
    const auto it = std::lower_bound(files.begin(), files.end(), path,
                                     [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    return (it != files.end() && it->path == path) ? &*it : nullptr;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // i is below the size, so the subtraction cannot wrap; more than 2 left means both digits
        // exist. "%2F" gives 2 * 16 + 15 = 47, a "/", while a closing "%2" is copied as it is.
        if (text[i] == '%' && text.size() - i > 2) {
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(char(hi * 16 + lo));
                // Steps over the two digits; the loop steps over the "%". Output is not scanned
                // again, so "%2541" becomes "%41" and not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

const EmbeddedFile* resolve_request(std::span<const EmbeddedFile> files, std::string_view uri_path,
                                    std::string_view entry) {
    // A fragment never reaches a scheme handler, but a hand-made address may carry one.
    uri_path = uri_path.substr(0, uri_path.find_first_of("?#"));
    // Decoding follows the cut at "?" or "#", so an encoded "%3F" stays part of the file name
    // instead of starting a query.
    std::string path = percent_decode(uri_path);
    // "/docs/" becomes "/docs" and then "docs", which is tried as "docs", "docs.html" and
    // "docs/index.html". "/" alone becomes empty here and so means the entry page.
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) path = entry;
    else if (path.front() == '/') path.erase(0, 1);

    if (const EmbeddedFile* f = find_file(files, path)) return f;
    if (const EmbeddedFile* f = find_file(files, path + ".html")) return f;
    if (const EmbeddedFile* f = find_file(files, path + "/index.html")) return f;
    // An unknown path therefore gets the entry page rather than null, so callers cannot tell from
    // the result that nothing matched.
    return find_file(files, entry);
}

std::string_view content_type_for(std::string_view path, std::span<const std::uint8_t> head) {
    struct Type {
        std::string_view ext, mime;
    };
    static constexpr Type kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"wasm", "application/wasm"},
        {"xml", "application/xml"},
        {"webmanifest", "application/manifest+json"},
    };
    // A known extension decides without looking at head. An extension missing from the table is
    // treated like no extension and falls through to the content tests.
    const std::string ext = extension_of(path);
    for (const Type& t : kTypes)
        if (t.ext == ext) return t.mime;

    // No telling extension: look at the content.
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Tested before the skipping below, since a PNG signature counts only at the very first byte.
    if (head.size() >= sizeof kPng && std::equal(std::begin(kPng), std::end(kPng), head.begin())) return "image/png";
    std::size_t skip = 0;
    if (head.size() >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) skip = 3;  // UTF-8 BOM
    // Markup may follow a byte order mark and blank space, so both are passed over before the
    // prefixes are compared. A head of blanks alone leaves rest empty, and no prefix matches.
    while (skip < head.size() && (head[skip] == ' ' || head[skip] == '\t' || head[skip] == '\r' || head[skip] == '\n'))
        ++skip;
    const auto rest = head.subspan(skip);
    if (starts_with_ci(rest, "<!doctype html") || starts_with_ci(rest, "<html")) return "text/html; charset=utf-8";
    if (starts_with_ci(rest, "<svg")) return "image/svg+xml";
    return "application/octet-stream";
}

Result<Bytes> inflate_file(const EmbeddedFile& file) {
    // The deleter frees the decompressor on each way out, including the failure return below.
    const std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    if (!d) return fail("cannot allocate a decompressor");
    Bytes out;
    out.resize(file.size);
    std::size_t actual = 0;
    const libdeflate_result r = libdeflate_deflate_decompress(d.get(), file.deflated.data(), file.deflated.size(),
                                                              out.data(), out.size(), &actual);
    // Data that inflates to more than file.size fails for lack of room. Shorter output still
    // counts as success because actual was passed, so the length has to be compared as well.
    if (r != LIBDEFLATE_SUCCESS || actual != file.size)
        return fail("the embedded file " + std::string(file.path) + " is damaged");
    return out;
}

}  // namespace vl::app
