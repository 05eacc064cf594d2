// The engine's face: the commands as typed calls with named arguments.
// The bridge decodes a page's call into these structs; other callers (tests,
// a later worker thread of the window) use them directly. Every call returns
// its record or one user-facing message and never throws for a file's
// content; the long ones report progress and stop when the context is
// cancelled, answering "操作已取消".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/entry_names.hpp"
#include "base/io/conflict.hpp"
#include "base/progress.hpp"
#include "base/records.hpp"
#include "base/result.hpp"
#include "pack/classify.hpp"

namespace vl::engine {

// The archive suffixes the page's open dialog offers, lower-case and without
// the dot ("vl", "zip", "tar.gz", …, "7z.001").
std::span<const std::string_view> archive_suffixes();

// Which reader an archive path goes to. (A 7z among kOther, and a ZIP with
// Deflate64 entries, go on to the 7-Zip library's confined helper when the
// machine has the library: see sevenz/sevenz_archive.hpp.) A path whose fully lower-cased text
// ends in ".zip" is a ZIP archive and one ending in ".vl" a .vl archive,
// whatever they hold. A name with the suffix of another format read here
// (".7z", ".rar", ".tar.gz", ".iso", ".7z.001", … see arc/arc_archive.hpp)
// goes to the libarchive reader (kOther) without looking at the file; any
// other name goes there only when its first bytes show such a format
// (arc::sniff, which reads the file), else it is a .vl archive and gets the
// .vl reader's messages.
enum class ArchiveKind { kVl, kZip, kOther };
ArchiveKind archive_kind(std::string_view path);

// What arch_create writes: a .vl archive, a ZIP archive any computer opens,
// a 7z archive (through the system's 7-Zip library, sevenz/), or a tar
// archive, bare or compressed.
enum class PackFormat { kVl, kZip, k7z, kTar, kTarGz, kTarXz, kTarZst };

// The formats arch_create writes, by the names the bridge takes ("vl",
// "zip", "7z", "tar", "tar.gz", "tar.xz", "tar.zst"; each is also the suffix of
// the file written), with what each can do: take a password, and be cut
// into volumes this program opens again. The page and the command line
// offer what this table holds (tools/gen_kinds.cpp).
struct PackFormatInfo {
    std::string_view name;
    PackFormat format;
    bool password;
    bool volumes;
};
std::span<const PackFormatInfo> pack_formats();
std::optional<PackFormat> pack_format_from(std::string_view name);

struct CreateArgs {
    std::vector<std::string> sources;     // files and folders, packed in this order
    std::string out_path;
    std::optional<std::string> password;  // set: the archive is sealed
    vl::Level level = vl::Level::kNormal;  // "fast", "normal" (absent: this), "smallest"
    PackFormat format = PackFormat::kVl;   // "vl" (absent: this), "zip", "7z", "tar", …
    // 7z only: the names encrypted too; absent: whenever there is a password.
    std::optional<bool> encrypt_names = std::nullopt;
    // Absent or 0: one file at out_path; else volumes out_path.001,
    // out_path.002, … of this many bytes (the last shorter).
    std::uint64_t volume_size = 0;
};

struct ListArgs {
    std::string path;
    std::optional<std::string> password;  // .vl archives (handed on to kOther)
    // Of ZIP, tar, cpio and RAR 4 names stored without a UTF-8 mark.
    entry_names::NameEncoding encoding = entry_names::NameEncoding::kAuto;
};

struct ExtractArgs {
    std::string path;
    std::vector<std::string> names;       // as arch_list gives them
    std::string out_dir;
    std::optional<std::string> password;  // .vl archives (handed on to kOther)
    OnConflict on_conflict = OnConflict::kOverwrite;  // for targets that exist
    entry_names::NameEncoding encoding = entry_names::NameEncoding::kAuto;  // as listed with
    // out_dir is the folder the files go below by the smart rule (see
    // smart_shape), not the folder they go straight into.
    bool smart = false;
    // With smart: a new folder named after the archive (archive_stem, "(2)"
    // and up when taken) whatever the archive holds, for people who asked
    // for exactly that folder.
    bool own_folder = false;
};

// Where a smart extraction puts `names` of the archive at `path` below the
// folder `parent`:
//   here    parent is empty or missing (the user chose or made it for
//           them): straight into it;
//   top     every name lies under one top-level folder, or is one file:
//           that folder or file goes straight into parent, keeping its name
//           unless something there has it ("报告 (2)", "a (2).txt");
//   folder  anything else (an empty archive too): a new folder named after
//           the archive without its archive suffixes (archive_stem), "(2)"
//           and up when taken.
// Names extraction refuses (unsafe ones) do not count. Nothing is ever
// merged into a folder that was there before, other than an empty parent.
struct SmartShape {
    enum class How : std::uint8_t { here, top, folder } how = How::here;
    std::string name;  // top: the top-level name; folder: the archive's stem
    bool top_is_folder = false;
};
SmartShape smart_shape(const std::string& path, const std::vector<std::string>& names, const std::string& parent);

// "报告.zip" -> "报告", "src.tar.gz" -> "src", "a.7z.001" -> "a",
// "x.part1.rar" -> "x", "x.split.003" -> "x"; a name that is nothing but a
// suffix keeps its whole leaf. `path` may hold folders; the leaf is used.
std::string archive_stem(std::string_view path);

// extract_destination: what a smart extraction would make, without making it.
struct DestinationArgs {
    std::string path;
    std::vector<std::string> names;
    std::string parent;
};
struct Destination {
    SmartShape::How how = SmartShape::How::here;
    std::string path;  // here: parent; top and folder: the path the result would take now
    bool folder = true;  // false: a top-level file
};
Destination extract_destination(const DestinationArgs& args);

// extract_conflicts: which of `names` would land on something that exists.
struct ConflictArgs {
    std::string path;  // its kind decides the name rule; the file is not read
    std::vector<std::string> names;
    std::string out_dir;
};

// vle_encrypt and vle_decrypt
struct CryptArgs {
    std::string in_path;
    std::string out_path;
    std::string password;
};

// check_password
struct CheckPasswordArgs {
    std::string path;
    std::string password;
    entry_names::NameEncoding encoding = entry_names::NameEncoding::kAuto;  // ZIP names, as listed with
};

struct ClassifyArgs {
    std::string path;
};

struct PathStatsArgs {
    std::vector<std::string> paths;
};

// What path_stats finds under one path. A folder's size and files cover the
// regular files anywhere inside it; `stored` counts those of them that
// packing would store rather than compress (by name, as arch_create decides).
struct PathStat {
    std::string path;      // as received
    bool found = false;    // false: the path itself could not be looked at
    bool dir = false;
    std::uint64_t size = 0;
    std::uint64_t files = 0;
    std::uint64_t stored = 0;
};

// Packs into one .vl archive (vl/create.hpp) or, by `format`, one ZIP
// archive (zip/writer.hpp) or tar archive (arc/tar_writer.hpp); all or
// nothing. With a volume size the output is a set of volumes, written old-
// or-complete as a whole (base/io/volumes.hpp): a ZIP or tar is cut as it
// is written; another format is written whole to a hidden file beside the
// output first and cut from it (phase "volumes", bytes copied), which costs
// one more write of the archive and its room on disk until the end.
// A tar takes no password: one given is refused (invalid_argument).
// Phase "pack".
Result<CreateResult> arch_create(const CreateArgs& args, OpContext& ctx);

// Lists an archive of any kind (by archive_kind); after a failure the
// entries the sink got mean nothing. A ZIP's entries go to the sink as its
// directory is read; the other kinds hand over a whole listing, or for a
// tar, 7z, RAR, … that is damaged after its first entry, the entries read
// before the damage and then the sink's mark_damaged().
Result<void> arch_list(const ListArgs& args, ArchEntrySink& sink);
Result<std::vector<ArchEntry>> arch_list(const ListArgs& args);  // the entries kept

// Extracts the named entries of an archive of any kind (by archive_kind):
// per-name failures become error lines. A smart extraction (args.smart) that
// makes a folder or moves a top-level one writes into a hidden folder below
// the parent first and moves the result into place at the end under a free
// name (ExtractResult::placed); when it fails or is cancelled it leaves
// nothing behind. Phase "extract", counted in
// uncompressed bytes for .vl and ZIP and in archive bytes read for kOther
// (a compressed stream tells its content's size only at its end); when
// cancelled, entries written whole stay and the one being written is dropped.
Result<ExtractResult> arch_extract(const ExtractArgs& args, OpContext& ctx);

// arch_test: an archive's every entry decoded and checked as arch_extract
// would (CRC, authentication code, sizes, a password), nothing written.
struct TestArgs {
    std::string path;
    std::optional<std::string> password;
    entry_names::NameEncoding encoding = entry_names::NameEncoding::kAuto;
};

// Lists the archive, then takes every listed name through the extraction
// pipeline with a sink that drops the content (unpack::Output::discard):
// the answer is arch_extract's, `ok` counting the files that passed and
// `errors` the lines of those that did not (wrong password, damage, a
// method not read here, unsafe names), damage after the last listed entry
// included. Fails as listing fails, or with "操作已取消". Phase "extract".
// A tar, … is read twice: once to list it, once to test it; what the 7-Zip
// library's helper reads (7z, Deflate64 ZIP) is tested in one walk of it,
// where damage that ends the walk is one failure (the entries after it are
// not known).
Result<ExtractResult> arch_test(const TestArgs& args, OpContext& ctx);

// The names among args.names whose extraction target below out_dir exists,
// in request order: each name goes through the extraction's name rule for
// the archive's kind and is looked up without following links below
// out_dir (TargetLookup). Names extraction would refuse or not write
// (unsafe, folders) never conflict. Touches neither the archive nor the
// target; cancelling is seen every few thousand names.
Result<std::vector<std::string>> extract_conflicts(const ConflictArgs& args, OpContext& ctx);

// Seals a file into a .vle file, and opens one (crypto/vle.hpp). Phases
// "encrypt" and "decrypt"; when cancelled nothing is left at out_path.
Result<void> vle_encrypt(const CryptArgs& args, OpContext& ctx);
Result<void> vle_decrypt(const CryptArgs& args, OpContext& ctx);

// Whether a password opens an archive or a .vle file, before anything is
// extracted or written: `needed` says whether one is needed at all (when
// not, `right` is true). A ZIP (zip_check_password) decodes its smallest
// encrypted entry whole; a sealed .vl archive opens its seal as listing
// does; a .vle file (told by its first bytes, whatever its name) is
// checked whole, its header holding nothing that checks a key sooner; a 7z
// (or a Deflate64 ZIP) that goes to the 7-Zip library's helper is checked
// there (sevenz::check_password: its names, else its smallest encrypted
// file); other formats are listed, and entries encrypted there fail as
// their listing does ("加密的 7z/RAR 压缩包暂不支持"), since none is
// decrypted here.
// A wrong password and damage look the same: right is false. Failures: the
// listing's (not found, not an archive, …) and "操作已取消". Phase "check",
// bytes decoded, where the check reads more than a header.
Result<PasswordCheck> check_password(const CheckPasswordArgs& args, OpContext& ctx);

// Sizes of files and folders for the page's list, one record per path in
// order. The path itself is followed if it is a link, as arch_create does
// with a source; inside a folder links are neither followed nor counted, nor
// is anything but regular files and folders, and a folder that cannot be
// read adds nothing. Phase "scan" (done counts the paths finished); fails
// only when cancelled.
Result<std::vector<PathStat>> path_stats(const PathStatsArgs& args, OpContext& ctx);

// entry_open: one entry of an archive, written whole into a private folder
// of its own so that another program can open it.
struct EntryOpenArgs {
    std::string path;
    std::string name;                     // as arch_list gives it; a file or link entry
    std::optional<std::string> password;
    entry_names::NameEncoding encoding = entry_names::NameEncoding::kAuto;
};

// Extracts `name` with every check extraction makes into a new folder below
// this process's private folder (private_folder()) and answers the written
// file's path. Fails with the entry's own line (unsafe, damaged, wrong
// password, missing), or the listing's failure; nothing is left then.
// Phase "extract".
Result<std::string> entry_open(const EntryOpenArgs& args, OpContext& ctx);

// entry_peek: what the window's quick view shows of one entry.
struct EntryPeek {
    enum class Kind : std::uint8_t { image, text, other };
    Kind kind = Kind::other;
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime;  // seconds since 1970, UTC, as extraction restored it
    // image: the type its first bytes show ("image/png", "image/jpeg",
    // "image/gif", "image/webp", "image/bmp"), never one taken from the name,
    // and the whole content.
    std::string type;
    Bytes bytes;
    // text: the first kPeekTextBytes as UTF-8 (cut at a character), the
    // encoding they were read in ("utf-8", "gbk", … as name_encoding_from
    // knows them), and whether more follows.
    std::string text;
    std::string encoding;
    bool truncated = false;
};
inline constexpr std::size_t kPeekTextBytes = 256 * 1024;
// Images above this are shown by their facts only: the page gets the bytes
// whole, base64 in one answer.
inline constexpr std::size_t kPeekImageBytes = 16 * 1024 * 1024;

// Extracts `name` like entry_open (every check, the same refusals), looks
// at its content and removes it again. A raster image the first bytes show
// is an image (SVG, HTML and any other markup never are: they are text); a
// file whose head holds no NUL and few control characters is text, its
// encoding guessed like names' (UTF-8 first, else NameGuess); anything else
// is `other`. Nothing is left in the private folder afterwards.
Result<EntryPeek> entry_peek(const EntryOpenArgs& args, OpContext& ctx);

// What the first bytes of a file show it to be among the raster images the
// quick view draws, or an empty text.
std::string_view sniff_image_type(std::span<const std::uint8_t> head);

// Reads `head` (the first bytes of a file, `complete` when there are no
// more) as text: fills `text`, `encoding` and `truncated`; false when the
// bytes look binary.
bool peek_text(std::span<const std::uint8_t> head, bool complete, EntryPeek& out);

// entries_out: entries dragged out of the window, written into a new
// folder below the private folder for the drop target to copy.
struct EntriesOutArgs {
    std::string path;
    std::vector<std::string> names;  // every file entry to write, as arch_list gives them
    // What the user dragged: file entries and folders ("docs/" — the files
    // below it are among `names`).
    std::vector<std::string> items;
    std::optional<std::string> password;
    entry_names::NameEncoding encoding = entry_names::NameEncoding::kAuto;
};
struct EntriesOut {
    std::string folder;              // made for this drag alone; removed when it comes to nothing
    std::vector<std::string> paths;  // each item's path below `folder`, in the order asked
};
// Extracts `names` with every check extraction makes and answers where each
// item is. Fails when an item is unsafe, or with the first entry's line when
// any entry fails; nothing is left then. Phase "extract".
Result<EntriesOut> entries_out(const EntriesOutArgs& args, OpContext& ctx);

// This process's private folder, made on first use: "vorla-open/<pid>-<random>"
// below $XDG_RUNTIME_DIR (else the user's cache folder), modes 0700, the
// parent checked to be a folder of this user's that nobody else can enter.
Result<std::string> private_folder();

// Removes `folder` when it lies below this process's private folder (a
// drag's files that no target took); anything else stays. Best effort.
void remove_private(const std::string& folder);

// Removes private folders: this process's own (at the window's close) and
// those of processes that no longer run (left by a crash; at start).
// Best effort.
void clean_private_folders(bool own);

// ---- editing an open archive ------------------------------------------------
// ZIP, .vl (plain and sealed) and tar (plain, gzip, bzip2, xz, zstd) are
// edited; any other format fails with "该格式的压缩包暂不支持编辑". Each
// edit writes the whole new archive beside the old one and moves it over
// it only once complete: after a failure or cancel the old archive is as it
// was, byte for byte. `stamp`, where given, is what archive_stamp answered
// when the archive was listed: a file changed since (or while the edit
// ran) is left alone with "压缩包在打开后已被其他程序修改，请重新打开后再编辑"
// (kind changed). Names are those arch_list gives (with `encoding`, as
// listed); a folder's name stands for everything below it, whether the
// archive stores the folder or only what is in it. Phase "edit" (and
// "pack" while files to add are packed); the answer is arch_create's
// record of the new archive. A name that is asked for and not there:
// "压缩包中不存在：{name}".
struct EditCommon {
    std::string path;
    std::optional<std::string> password;  // an encrypted archive's, where the edit needs it
    std::optional<std::string> stamp;
    entry_names::NameEncoding encoding = entry_names::NameEncoding::kAuto;
};

// Files and folders added below `prefix` (a folder inside the archive; none:
// the top), named and walked as packing names them; an entry of the same
// name is replaced. A ZIP with encrypted entries gets its new files as
// WinZip AES-256 with the password (checked first: "该压缩包已加密，请输入密码后再添加文件",
// "密码错误，无法向该压缩包添加文件"); a sealed .vl stays sealed with it.
struct AddArgs : EditCommon {
    std::vector<std::string> sources;
    std::optional<std::string> prefix;
};
Result<CreateResult> arch_add(const AddArgs& args, OpContext& ctx);

// Entries removed; a folder's name removes everything below it.
struct DeleteArgs : EditCommon {
    std::vector<std::string> names;
};
Result<CreateResult> arch_delete(const DeleteArgs& args, OpContext& ctx);

// One entry, or a folder with everything below it, given the name `to`
// (a whole path inside the archive). "压缩包中已有同名条目：{to}" where
// something else has it; "名称不可用：{to}" for a name unsafe to extract.
struct RenameArgs : EditCommon {
    std::string from;
    std::string to;
};
Result<CreateResult> arch_rename(const RenameArgs& args, OpContext& ctx);

// An empty folder `name` below `prefix`; "压缩包中已有同名条目：…" when
// the archive has an entry or a folder of that name.
struct NewFolderArgs : EditCommon {
    std::string name;
    std::optional<std::string> prefix;
};
Result<CreateResult> arch_new_folder(const NewFolderArgs& args, OpContext& ctx);

// What an edit compares to know the archive is the one that was listed:
// its device, inode, size and modification time, as one opaque text.
// "读取文件信息失败：…" when it cannot be looked at.
Result<std::string> archive_stamp(const std::string& path);

// Whether the archive at `path` can be edited here (by its kind and, for
// a tar, its compression); never fails.
bool archive_editable(const std::string& path);
struct ArchiveStamp {
    std::string stamp;
    bool editable = false;
};

// The files an archive is made of: the volumes of a set it starts
// ("x.7z.001", "x.7z.002", …), else the archive alone. Looks only at names
// on disk; never fails (a set it cannot make out is the path alone).
std::vector<std::string> archive_volumes(const std::string& path);

// The method a file's name would get; never fails, never touches the disk.
ClassInfo classify_file(const ClassifyArgs& args);

}  // namespace vl::engine
