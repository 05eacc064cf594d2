// The file list of a packing command: its sources walked in order, each file
// (and, on request, each empty folder) with its entry name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/progress.hpp"
#include "base/result.hpp"

namespace vl {

struct FileItem {
    std::string name;          // entry name (text); a folder's ends in "/"
    std::string path;          // the raw path bytes to open
    std::uint64_t size = 0;    // as seen while collecting: sizes buffers and windows only
    std::int64_t mtime = 0;    // seconds since 1970, as seen while collecting
    std::uint32_t mode = 0;    // st_mode as seen while collecting (the target's for a link)
    bool folder = false;       // an empty folder: no content, name ends in "/"
};

// The name a source gets: its last component as text, or `fallback`
// ("file", "folder") when it has none ("/", "a/..").
std::string source_name(std::string_view path, std::string_view fallback);

// The walk of a folder source, named `base`: depth first, a folder's
// contents right after it; links inside the tree not followed into folders
// (a link to a file counts as the file it names); whatever cannot be read,
// and whatever has no safe entry name, skipped. Hands each file (and, with
// empty_folders, each empty folder) to `each` in order, and the path of
// each folder about to be read to `entering`. Stops early once cancelled
// (the caller then fails). Packing and the size shown before it both walk
// through here, so that they count the same files.
void walk_folder(const std::string& root, const std::string& base, bool empty_folders, const OpContext& ctx,
                 const std::function<void(FileItem&&)>& each,
                 const std::function<void(const std::string& folder)>& entering = {});

struct CollectLimits {
    std::uint64_t max_count = 0;     // more items: msg::kTooManyEntries
    std::size_t max_name_len = 0;    // a longer name: msg::kNameTooLong
    bool empty_folders = false;      // list folders without children as items too
};

// Sources in order: a file as one item named by its last component, a folder
// depth first below its own name, links inside a folder not followed into
// folders, whatever cannot be read skipped. Fails with msg::kNoSuchPath + the
// source for a source that does not exist, msg::kNothingToPack when no item
// (no file, nor an empty folder where asked for) was found, then the limits' messages; cancelling is seen between folders.
Result<std::vector<FileItem>> collect(const std::vector<std::string>& sources, const CollectLimits& limits,
                                      const OpContext& ctx);

}  // namespace vl
