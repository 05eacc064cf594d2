/*
 * Turns the program's arguments into a LaunchRequest and produces the texts that go with it.
 * parse_command_line first reads the arguments in one pass, collecting the operands as absolute
 * paths, and only then interprets them, because the meaning of the first operand depends on the
 * job. Mistakes are reported inside the request, as usage_error with a text, and printing is left
 * to the caller. job_json writes an accepted job as JSON for the job window.
 */
#include "app/launch.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

namespace vl::app {

namespace {

// With cwd "/home/u/a", "../x.zip" becomes "/home/u/x.zip". The work is done on the text alone, so
// the file need not exist.
std::string absolute_path(const std::string& file, std::string_view cwd) {
    std::filesystem::path p(file);
    if (p.is_relative()) p = std::filesystem::path(std::string(cwd)) / p;
    std::string out = p.lexically_normal().string();
    // "dir/." normalises to "dir/"; the trailing slash means nothing here.
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

// The first argument that settles the outcome ends the reading: "--help --bogus" asks for help,
// "--bogus --help" is a usage error. Options and operands may be mixed, so "a.zip --extract-here"
// is a job too.
LaunchRequest parse_command_line(const std::vector<std::string>& args, std::string_view cwd, bool automation_build) {
    LaunchRequest req;
    bool options = true;
    for (const std::string& a : args) {
        if (options && a == "--") {
            // From here on everything is an operand, a second "--" and names such as "-x"
            // included.
            options = false;
        } else if (options && (a == "--help" || a == "-h")) {
            req.action = LaunchRequest::Action::help;
            return req;
        } else if (options && a == "--version") {
            req.action = LaunchRequest::Action::version;
            return req;
        } else if (options && automation_build && a == "--automation") {
            // In other builds the argument falls through to the unknown option branch below.
            req.automation = true;
        } else if (options && a == "--delete-after") {
            req.delete_after = true;
        } else if (options && (a == "--extract-here" || a == "--extract-into-folder" || a == "--extract-to" || a == "--compress-to" || a == "--compress")) {
            // Naming the same job twice is refused as well.
            if (req.job != LaunchRequest::Job::none) {
                req.action = LaunchRequest::Action::usage_error;
                req.error = "one job at a time: " + a;
                return req;
            }
            req.job = a == "--extract-here"          ? LaunchRequest::Job::extract_here
                      : a == "--extract-into-folder" ? LaunchRequest::Job::extract_folder
                      : a == "--extract-to"  ? LaunchRequest::Job::extract_to
                      : a == "--compress-to" ? LaunchRequest::Job::compress_to
                                             : LaunchRequest::Job::compress;
        } else if (options && a.size() > 1 && a[0] == '-') {
            req.action = LaunchRequest::Action::usage_error;
            req.error = "unknown option " + a;
            return req;
        } else if (!a.empty()) {
            // An empty argument is skipped; absolute_path would turn it into the working folder
            // itself.
            req.files.push_back(absolute_path(a, cwd));
        }
    }
    using Job = LaunchRequest::Job;
    if (req.job == Job::compress_to) {
        // The first operand names the archive; it is written beside the
        // first file, whatever folder the name was given in.
        if (req.files.size() < 2) {
            req.action = LaunchRequest::Action::usage_error;
            req.error = "--compress-to needs NAME.EXT and at least one file";
            return req;
        }
        // Only the last part of the operand is kept: "--compress-to /tmp/x.zip /data/a.txt" writes
        // /data/x.zip.
        std::string name = std::filesystem::path(req.files.front()).filename().string();
        // The name has to leave the list before the code below takes files.front() for the first
        // file to pack.
        req.files.erase(req.files.begin());
        // ".zip" alone: named after the one file or folder (its last
        // extension dropped), or after the folder holding several.
        if (name.starts_with('.')) {
            const std::filesystem::path first(req.files.front());
            // For ".zip" with /d/p/a and /d/p/b the base is "p", giving "p.zip".
            std::string base = req.files.size() == 1 ? first.filename().string()
                                                     : first.parent_path().filename().string();
            // A folder keeps its whole name, so "v1.2" gives "v1.2.zip", while the file
            // "notes.tar.gz" loses one extension and gives "notes.tar.zip". A path that does not
            // exist is treated as a file.
            if (req.files.size() == 1 && !std::filesystem::is_directory(first)) {
                const std::string stem = first.stem().string();
                // For a name like ".bashrc" the stem is the whole name, so nothing is dropped and
                // the result is ".bashrc.zip".
                if (!stem.empty() && stem != base) base = stem;
            }
            // The base is empty when several files lie directly in "/", whose path has no last
            // part.
            if (base.empty()) base = "Archive";
            name = base + name;
        }
        req.job_target = (std::filesystem::path(req.files.front()).parent_path() / name).string();
    } else if (req.job == Job::extract_to && req.files.size() >= 2 && std::filesystem::is_directory(req.files.front())) {
        // Archives are never folders: a folder first is where they go.
        req.job_target = req.files.front();
        // At least one archive remains, since two operands were required. A folder given alone
        // stays in the list and the target stays empty.
        req.files.erase(req.files.begin());
    }
    // Checked after the loop because --delete-after may come before the job's option. Without any
    // job it is refused too.
    if (req.delete_after && req.job != Job::extract_here && req.job != Job::extract_folder &&
        req.job != Job::extract_to) {
        req.action = LaunchRequest::Action::usage_error;
        req.error = "--delete-after goes with --extract-here, --extract-into-folder or --extract-to";
        return req;
    }
    // No files and no job is fine: that just opens the window.
    if (req.job != Job::none && req.files.empty()) {
        req.action = LaunchRequest::Action::usage_error;
        req.error = "the job has no files";
    }
    return req;
}

// The "kind" words are what the job page reads and are not always the option's name:
// --extract-into-folder is written as "extract-folder". The target is empty except for compress-to
// and an extract-to that was given a folder.
std::string job_json(const LaunchRequest& req) {
    nlohmann::json j;
    using Job = LaunchRequest::Job;
    j["kind"] = req.job == Job::extract_here     ? "extract-here"
                : req.job == Job::extract_folder ? "extract-folder"
                : req.job == Job::extract_to  ? "extract-to"
                : req.job == Job::compress_to ? "compress-to"
                : req.job == Job::compress    ? "compress"
                                              : "none";
    j["files"] = req.files;
    j["target"] = req.job_target;
    j["deleteAfter"] = req.delete_after;
    // File names may hold bytes that are not UTF-8; these are replaced here, where the strict
    // default would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string usage_text(std::string_view program, UiLanguage language) {
    // Every language other than zh gets the English text below.
    if (language == UiLanguage::zh)
        return "用法：" + std::string(program) +
               " [文件…]\n"
               "打开窗口。压缩包在解压面板中打开，.vle 文件在解密面板中打开，其他文件和文件夹\n"
               "加入待压缩的列表。窗口已经打开时，文件交给那个窗口。\n"
               "\n"
               "任务，各在一个小窗口中运行（文件管理器的菜单就是这样运行它们的）：\n"
               "  --extract-here 压缩包…        把每个压缩包解压到它所在的文件夹\n"
               "  --extract-to [目录] 压缩包…   解压到目录下，没有给出目录时先询问\n"
               "  --compress-to 名称.扩展名 文件…  压缩为第一个文件旁边的 名称.扩展名（.zip 或 .vl）\n"
               "  --compress 文件…              同上，先询问名称、格式、压缩级别和密码\n"
               "  --delete-after                解压任务：把完整解出的压缩包（及其所有分卷）\n"
               "                                移到回收站\n"
               "压缩包一个接一个解压，各进各的文件夹：只有一个顶层文件夹或文件时直接放入，\n"
               "否则放进以压缩包命名的新文件夹。每个压缩包都完整解出时退出码为 0。\n"
               "\n"
               "  -h, --help     显示本说明并退出\n"
               "      --version  显示版本并退出\n";
    return "Usage: " + std::string(program) +
           " [FILE…]\n"
           "Opens the window. Archives open in the extract panel, .vle files in the\n"
           "decrypt panel, other files and folders join the list to pack. With the\n"
           "window already open, the files go to it.\n"
           "\n"
           "Jobs, each in a small window of its own (as the file manager's menu runs them):\n"
           "  --extract-here ARCHIVE…      extract each archive beside itself\n"
           "  --extract-into-folder ARCHIVE…  the same, always into a new folder named after it\n"
           "  --extract-to [DIR] ARCHIVE…  extract below DIR, or a folder asked for\n"
           "  --compress-to NAME.EXT FILE…  pack into NAME.EXT (.zip or .vl) beside the first file\n"
           "  --compress FILE…             the same, asking for name, format, level and password\n"
           "  --delete-after               with an extract job: move each archive that came out\n"
           "                               whole (all its volumes) to the trash\n"
           "Archives go one after another, each to its own folder: one top-level folder or\n"
           "file goes straight in, anything else into a new folder named after the archive.\n"
           "The exit status is 0 when every archive came out whole.\n"
           "\n"
           "  -h, --help     show this text and exit\n"
           "      --version  show the version and exit\n";
}

// The newline belongs to the text because main prints it with fputs, which adds none.
std::string version_text() { return std::string("vorla ") + VL_VERSION + "\n"; }

}  // namespace vl::app
