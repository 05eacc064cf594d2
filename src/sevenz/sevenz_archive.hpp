// 7z archives (and ZIP archives with Deflate64 entries) read through the
// system's 7-Zip format library, which runs in a confined helper process
// (vorla-7z-helper, sevenz/protocol.hpp). The engine keeps every write:
// entries come over the helper's pipe into the one extraction pipeline.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/edit_plan.hpp"
#include "base/io/conflict.hpp"
#include "base/io/write.hpp"
#include "base/progress.hpp"
#include "base/records.hpp"
#include "base/result.hpp"
#include "pack/classify.hpp"
#include "unpack/extract.hpp"
#include "unpack/reader.hpp"

namespace vl::sevenz {

// Which of the library's formats the helper opens.
enum class Format : std::uint8_t { sevenzip, zip };

// The archive as the helper reads it: its volumes in order and where it
// starts in the first (after a stub).
struct Source {
    std::vector<std::string> volumes;
    std::uint64_t start = 0;
    Format format = Format::sevenzip;
};

// Whether the helper and the library are both on this machine: the helper
// beside the running program (or in ../libexec/vorla/, or as
// $VORLA_7Z_HELPER names it), the library at /usr/lib/p7zip/7z.so (or as
// $VORLA_7Z_LIBRARY names it).
bool available();

// One ArchEntry per entry in archive order, folders with a trailing "/".
// Fails with "无法打开文件：…", "压缩包已损坏，无法读取",
// "该压缩包的文件名已加密，请输入密码：" (names encrypted, no password;
// kind names_encrypted), "密码错误，无法读取文件列表" (kind wrong_password),
// "缺少分卷：…", or "解压组件意外退出：{archive}" when the helper dies.
Result<std::vector<ArchEntry>> list(const Source& src, const std::optional<std::string>& password);

// The archive walked once through the helper. An encrypted entry without a
// password fails with "{name}：需要密码", with a wrong one "{name}：密码错误";
// a helper that dies mid-entry fails the entry with
// "解压组件意外退出：{name}" and the walk with the archive's name.
// Cancelling ends the helper at once.
Result<std::unique_ptr<unpack::WalkReader>> open_walk(const Source& src, const std::optional<std::string>& password,
                                                      OpContext& ctx);

// arch_extract (and, with Output::discard, arch_test) through the one
// pipeline (unpack/extract.hpp).
Result<ExtractResult> extract(const Source& src, const std::vector<std::string>& names, const std::string& out_dir,
                              const std::optional<std::string>& password, OpContext& ctx, OnConflict on_conflict,
                              unpack::Output output = unpack::Output::write);

// arch_test in one start of the helper, with no listing first
// (unpack::test_every_entry): the library tests every entry itself, and
// only a symbolic link's target crosses the pipe. Fails as open_walk().
Result<ExtractResult> test(const Source& src, const std::optional<std::string>& password, OpContext& ctx);

// check_password: names encrypted, the listing decides; else the smallest
// encrypted file is decoded whole (and thrown away). No encrypted entry:
// needed is false.
Result<PasswordCheck> check_password(const Source& src, const std::string& password, OpContext& ctx);

// arch_create in 7z form: the sources collected as for the other formats
// (files, and empty folders as entries of their own), compressed by the
// library with LZMA2 on every processor in solid blocks, at -mx1 (fast),
// -mx5 (normal) or -mx9 (smallest); with a password AES-256, and the names
// too when encrypt_names. The helper writes only into a file without a
// name (or a temporary file) made here, which takes out_path when complete:
// after any failure or cancel nothing appears and an existing out_path
// stays. The engine reads every source and hands the bytes over. Progress:
// phase "pack", bytes of the files.
Result<CreateResult> create(const std::vector<std::string>& sources, const std::string& out_path,
                            const std::optional<std::string>& password, bool encrypt_names, Level level,
                            OpContext& ctx);

// An edit of a 7z (one file, not a volume set), written into `out` by the
// library's own update: items that stay are copied as stored (a renamed
// one too), except the rest of a solid block that loses an item, which the
// library packs again; new files (the sources, walked as packing walks
// them, below `prefix`) follow in a block of their own. An archive with
// anything encrypted needs its password, checked first: new files are
// encrypted with it, and names stay encrypted where they were. Fails with
// the listing's failures, the plan's, "压缩包中已有同名条目：…",
// "该压缩包已加密，请输入密码" / "密码错误，或文件已损坏" (adding:
// "该压缩包已加密，请输入密码后再添加文件" / "密码错误，无法向该压缩包添加文件"),
// the walk's, read errors, the helper's end and "操作已取消". Phase "edit",
// bytes of the files added.
struct EditSource {
    Source archive;
    std::optional<std::string> password;
    std::vector<std::string> sources;
    std::string prefix;  // "" or "a/b"
    bool adding = false;  // files are added (not a new folder): the password messages say so
};
Result<CreateResult> edit(const EditSource& src, EditPlan& plan, TempFile& out, OpContext& ctx);

}  // namespace vl::sevenz
