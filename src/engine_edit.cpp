// The edit commands: what they share (the check that the archive is the
// one listed, the packing of files to add into an archive of the same
// kind, the replacement of the old file) around one editor per format.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <system_error>
#include <thread>

#include "arc/detect.hpp"
#include "arc/edit.hpp"
#include "base/edit_plan.hpp"
#include "base/io/read.hpp"
#include "base/io/tree.hpp"
#include "base/io/write.hpp"
#include "base/messages.hpp"
#include "engine.hpp"
#include "sevenz/sevenz_archive.hpp"
#include "vl/create.hpp"
#include "vl/edit.hpp"
#include "zip/edit.hpp"
#include "zip/writer.hpp"
#include "zip/zip_archive.hpp"

namespace vl::engine {
namespace {

enum class Editor { zip, vl, tar, sevenz, none };

// A 7z in one file, where the 7-Zip library and its helper are there to
// write it. Not a volume set, nor one after a stub: the library writes a
// bare 7z, so the stub (a self-extracting program) would be lost.
std::optional<sevenz::Source> sevenz_editable(const std::string& path) {
    if (!sevenz::available()) return std::nullopt;
    const arc::Located found = arc::locate(path);
    if (found.kind != arc::Kind::sevenzip || found.offset != 0) return std::nullopt;
    auto set = arc::volume_set(path);
    if (!set || set->size() != 1) return std::nullopt;
    return sevenz::Source{{path}, found.offset, sevenz::Format::sevenzip};
}

Result<Editor> editor_of(const std::string& path) {
    switch (archive_kind(path)) {
        case ArchiveKind::kZip: return Editor::zip;
        case ArchiveKind::kVl: return Editor::vl;
        // RAR, ISO, CAB and the rest stay read only.
        case ArchiveKind::kOther: {
            if (sevenz_editable(path)) return Editor::sevenz;
            auto tar = arc::tar_editable(path);
            if (!tar) return fail(std::move(tar).error());
            return *tar ? Editor::tar : Editor::none;
        }
    }
    return Editor::none;
}

Result<struct stat> stat_archive(const std::string& path) {
    struct stat st{};
    if (path.find('\0') != std::string::npos) return os_failure(msg::kStatFailed, EINVAL);
    if (::stat(path.c_str(), &st) != 0) return os_failure(msg::kStatFailed, errno);
    if (!S_ISREG(st.st_mode)) return os_failure(msg::kCannotOpen, EISDIR);
    return st;
}

std::string stamp_of(const struct stat& st) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%" PRIu64 ":%" PRIu64 ":%" PRId64 ":%" PRId64 ".%09ld",
                  static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  st.st_mtim.tv_nsec);
    return buf;
}

// The folder the archive is in, where its replacement and scratch files go.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Closes the last descriptor of the replaced archive on a thread of its
// own: that close frees the old file (for 1 GiB its blocks and cached
// pages, 0.06 to 0.1 s), which then no longer delays the answer. Without a
// thread it closes here.
void close_later(Fd old) {
    if (old.fd < 0) return;
    try {
        std::thread([held = std::move(old)] {}).detach();
    } catch (const std::system_error&) {
    }
}

Failure changed_failure() { return Failure{FailureKind::changed, 0, std::string(msg::kArchiveChanged)}; }

// Removes a folder when it goes out of scope; a second pass takes what a
// passing failure (a folder that would not open at once) left of it.
struct FolderGuard {
    std::string path;
    ~FolderGuard() {
        if (path.empty()) return;
        remove_tree(path);
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0) remove_tree(path);
    }
};

// What an edit adds: sources below a prefix, packed first into an archive
// of the edited one's kind inside `scratch` (ZIP and .vl), or walked as the
// tar is written.
struct Additions {
    std::vector<std::string> sources;
    std::string prefix;
    bool folder_only = false;  // a new folder: nothing in it to encrypt
};

Result<std::string> normalised_prefix(const std::optional<std::string>& prefix) {
    if (!prefix || prefix->empty()) return std::string();
    auto n = edit_name(*prefix);
    if (!n) return fail(FailureKind::invalid_argument, msg::bad_entry_name(*prefix));
    return std::move(*n);
}

// The password new files are encrypted with: none for an archive with
// nothing encrypted, else the one given, checked against the archive.
Result<std::optional<std::string>> zip_add_password(const EditCommon& a, OpContext& ctx) {
    auto enc = zip_encryption(a.path);
    if (!enc) return fail(std::move(enc).error());
    if (!enc->any) return std::optional<std::string>();
    if (!a.password) return fail(FailureKind::needs_password, msg::kEditPasswordNeeded);
    auto right = zip_check_password(a.path, *a.password, ctx, a.encoding);
    if (!right) return fail(std::move(right).error());
    if (!right->right) return fail(FailureKind::wrong_password, msg::kEditWrongPassword);
    return a.password;
}

Result<CreateResult> run_edit(const EditCommon& a, EditPlan& plan, const Additions& add, OpContext& ctx) {
    if (ctx.cancelled()) return cancelled_failure();
    auto before = stat_archive(a.path);
    if (!before) return fail(std::move(before).error());
    if (a.stamp && *a.stamp != stamp_of(*before)) return fail(changed_failure());
    const auto kind = editor_of(a.path);
    if (!kind) return fail(std::move(kind).error());
    const Editor editor = *kind;
    if (editor == Editor::none) return fail(FailureKind::unsupported, msg::kEditUnsupported);

    std::optional<std::string> password;
    if (editor == Editor::vl) {
        auto sealed = vl_is_sealed(a.path);
        if (!sealed) return fail(std::move(sealed).error());
        if (*sealed && !a.password) return fail(FailureKind::needs_password, msg::kNeedPassword);
        if (*sealed) password = a.password;
    } else if (editor == Editor::zip && !add.sources.empty() && !add.folder_only) {
        auto pw = zip_add_password(a, ctx);
        if (!pw) return fail(std::move(pw).error());
        password = std::move(*pw);
    }

    // The files to add, packed beside the archive (on its file system, in
    // a hidden folder that goes whatever happens).
    FolderGuard scratch;
    std::optional<std::string> donor;
    if (!add.sources.empty() && editor != Editor::tar && editor != Editor::sevenz) {
        auto dir = make_hidden_folder(folder_of(a.path), "edit");
        if (!dir) return fail(std::move(dir).error());
        scratch.path = *dir;
        donor = *dir + (editor == Editor::zip ? "/add.zip" : "/add.vl");
        auto packed = editor == Editor::zip ? zip_create(add.sources, *donor, password, ctx)
                                            : vl::arch_create(add.sources, *donor, password, ctx);
        if (!packed) return fail(std::move(packed).error());
    }

    auto out = begin_replace(a.path);
    if (!out) return fail(std::move(out).error());
    Result<CreateResult> res;
    switch (editor) {
        case Editor::zip: res = zip_edit(ZipEditSource{a.path, a.encoding, donor, add.prefix}, plan, *out, ctx); break;
        case Editor::vl: res = vl_edit(VlEditSource{a.path, password, donor, add.prefix}, plan, *out, ctx); break;
        case Editor::tar:
            res = arc::tar_edit(arc::TarEditSource{a.path, a.encoding, add.sources, add.prefix}, plan, *out, ctx);
            break;
        case Editor::sevenz: {
            auto src = sevenz_editable(a.path);
            if (!src) return fail(FailureKind::unsupported, msg::kEditUnsupported);
            res = sevenz::edit(sevenz::EditSource{std::move(*src), a.password, add.sources, add.prefix,
                                                  !add.sources.empty() && !add.folder_only},
                               plan, *out, ctx);
            break;
        }
        case Editor::none: break;
    }
    if (!res) return fail(std::move(res).error());
    if (ctx.cancelled()) return cancelled_failure();
    // Someone else's change since the edit began is never written over.
    auto now = stat_archive(a.path);
    if (!now) return fail(std::move(now).error());
    if (stamp_of(*now) != stamp_of(*before)) return fail(changed_failure());
    (void)::fchmod(out->fd(), before->st_mode & 07777);
    // Held open across the move, so that the move only unnames it.
    Fd old(open_for_reading(a.path));
    if (auto c = out->commit(); !c) return fail(std::move(c).error());
    close_later(std::move(old));
    return res;
}

}  // namespace

Result<std::string> archive_stamp(const std::string& path) {
    auto st = stat_archive(path);
    if (!st) return fail(std::move(st).error());
    return stamp_of(*st);
}

bool archive_editable(const std::string& path) {
    const auto kind = editor_of(path);
    return kind && *kind != Editor::none;
}

Result<CreateResult> arch_add(const AddArgs& args, OpContext& ctx) {
    auto prefix = normalised_prefix(args.prefix);
    if (!prefix) return fail(std::move(prefix).error());
    if (args.sources.empty()) return fail(FailureKind::invalid_argument, msg::kNothingToPack);
    EditPlan plan;
    return run_edit(args, plan, Additions{args.sources, *prefix, false}, ctx);
}

Result<CreateResult> arch_delete(const DeleteArgs& args, OpContext& ctx) {
    EditPlan plan;
    for (const auto& n : args.names) plan.remove(n);
    return run_edit(args, plan, Additions{}, ctx);
}

Result<CreateResult> arch_rename(const RenameArgs& args, OpContext& ctx) {
    auto to = edit_name(args.to);
    if (!to) return fail(FailureKind::invalid_argument, msg::bad_entry_name(args.to));
    EditPlan plan;
    plan.rename(args.from, *to);
    return run_edit(args, plan, Additions{}, ctx);
}

Result<CreateResult> arch_new_folder(const NewFolderArgs& args, OpContext& ctx) {
    auto prefix = normalised_prefix(args.prefix);
    if (!prefix) return fail(std::move(prefix).error());
    auto name = edit_name(args.name);
    if (!name) return fail(FailureKind::invalid_argument, msg::bad_entry_name(args.name));
    // "a/b" below "p" is the folder "b" below "p/a".
    std::string full = prefix->empty() ? *name : *prefix + "/" + *name;
    const std::size_t slash = full.rfind('/');
    const std::string leaf = slash == std::string::npos ? full : full.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? std::string() : full.substr(0, slash);
    {
        ListArgs list{args.path, args.password, args.encoding};
        auto listed = arch_list(list);
        if (!listed) return fail(std::move(listed).error());
        for (const auto& e : *listed) {
            std::string_view n = e.name;
            while (!n.empty() && n.back() == '/') n.remove_suffix(1);
            if (n == full || (n.starts_with(full) && n[full.size()] == '/'))
                return fail(FailureKind::exists, msg::entry_exists(full));
        }
    }
    auto before = stat_archive(args.path);
    if (!before) return fail(std::move(before).error());
    // The empty folder to pack, in a hidden folder of its own.
    auto dir = make_hidden_folder(folder_of(args.path), "folder");
    if (!dir) return fail(std::move(dir).error());
    FolderGuard guard{*dir};
    const std::string made = *dir + "/" + leaf;
    if (::mkdir(made.c_str(), 0777) != 0) return os_failure(msg::kMkdirFailed, errno);
    EditPlan plan;
    return run_edit(args, plan, Additions{{made}, parent, true}, ctx);
}

}  // namespace vl::engine
