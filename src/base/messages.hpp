// Every text a user can see from the engine, in one place. Texts are exact:
// the page, the tests and other callers compare them byte for byte. Names,
// paths and OS descriptions are joined in by the builders below; passwords,
// keys and file contents never are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vl::msg {

// ---- prefixes that an OS error (os_error) or a detail follows -------------
inline constexpr std::string_view kCannotOpen = "无法打开文件：";
inline constexpr std::string_view kStatFailed = "读取文件信息失败：";
inline constexpr std::string_view kReadFailed = "读取失败：";
inline constexpr std::string_view kWriteFailed = "写入失败：";
inline constexpr std::string_view kMkdirFailed = "创建目录失败：";
inline constexpr std::string_view kCompressFailed = "压缩失败：";
inline constexpr std::string_view kReadEntryFailed = "读取压缩包条目失败：";
inline constexpr std::string_view kNoSuchPath = "路径不存在：";
inline constexpr std::string_view kUnreadablePath = "所选路径含有无法识别的字符：";
inline constexpr std::string_view kInternalError = "内部错误：";
inline constexpr std::string_view kNotZip = "不是有效的 ZIP 压缩包：";

// ---- whole-command failures ---------------------------------------------
inline constexpr std::string_view kCancelled = "操作已取消";
inline constexpr std::string_view kOutOfMemoryCancelled = "内存不足，操作已取消";
inline constexpr std::string_view kOutOfMemory = "内存不足，无法完成操作";
inline constexpr std::string_view kNothingToPack = "没有可压缩的文件";

// .vl archives
inline constexpr std::string_view kNotArchive = "不是有效的 .vl 压缩包";
// An encrypted file (.vle) opened as an archive; the page offers the way there.
inline constexpr std::string_view kIsEncryptedFile = "这是加密文件，不是压缩包：请在「加密」面板解密";
inline constexpr std::string_view kNeedPassword = "该压缩包已加密，请输入密码";
inline constexpr std::string_view kPayloadDamaged = "压缩包内容损坏";
inline constexpr std::string_view kIndexDamaged = "压缩包索引损坏";
// The format's own limits; nothing this system packs can reach them in practice.
inline constexpr std::string_view kTooManyEntries = "文件数量超过压缩包上限（4294967295 个），无法打包";
inline constexpr std::string_view kNameTooLong = "文件路径过长（超过 65535 字节），无法放入压缩包";

// sealing and .vle files
inline constexpr std::string_view kSealFailed = "加密失败";
inline constexpr std::string_view kNotRecord = "不是有效的 .vle 加密文件";
// A .vl archive (sealed ones are often named .vle) opened for decrypting.
inline constexpr std::string_view kIsArchiveFile = "这是压缩包，不是加密文件：请在「解压」面板打开";
inline constexpr std::string_view kOpenFailed = "密码错误，或文件已损坏";
inline constexpr std::string_view kNoRandom = "无法获取安全随机数，加密失败";
inline constexpr std::string_view kNoKey = "无法生成密钥，操作失败";
// One sealed record carries at most 2^36 - 32 bytes (crypto/seal.hpp).
inline constexpr std::string_view kSealedTooLarge = "加密压缩包的内容不能超过 64 GiB，请分开打包或不设密码";

// ZIP packing: a file that grew past 4 GiB while it was read, after its
// entry was laid out without the ZIP64 fields; followed by the entry's name.
inline constexpr std::string_view kZipEntryGrew = "文件在打包过程中变大，无法写入 ZIP 压缩包：";
// A password for a format without encryption (tar and its compressed forms).
inline constexpr std::string_view kFormatNoPassword = "所选格式不支持密码";
// Volumes for a format whose reader here takes one file (.vl).
inline constexpr std::string_view kFormatNoVolumes = "所选格式不支持分卷";
inline constexpr std::string_view kTarFileShrank = "文件在打包过程中变小，无法写入 tar 压缩包：";

// 7z, RAR, tar, ISO, cpio, CAB and single compressed files
inline constexpr std::string_view kArcEncrypted = "加密的 7z/RAR 压缩包暂不支持";
inline constexpr std::string_view kArcUnknown = "无法识别的压缩包格式";
inline constexpr std::string_view kArcDamaged = "压缩包已损坏，无法读取";
std::string arc_missing_volume(std::string_view volume);  // 缺少分卷：{volume}
std::string arc_first_volume(std::string_view volume);    // 请从第一个分卷打开：{volume}
// 7z through the system's 7-Zip library (src/sevenz/)
inline constexpr std::string_view kNamesEncrypted = "该压缩包的文件名已加密，请输入密码：";
inline constexpr std::string_view kNamesWrongPassword = "密码错误，无法读取文件列表";
// An encrypted 7z on a machine without the library: what to install.
inline constexpr std::string_view kSevenZipLibraryMissing =
    "加密的 7z 压缩包需要 7-Zip 组件才能打开：请安装 p7zip-full（sudo apt install p7zip-full）";
std::string helper_died(std::string_view name);          // 解压组件意外退出：{name}

// "文件超过 500MB，桌面版当前版本建议单个文件不超过此大小" for a limit of 500 MiB.
std::string size_limit(std::uint64_t limit_bytes);

// Editing an open archive (arch_add, arch_delete, arch_rename, arch_new_folder)
inline constexpr std::string_view kArchiveChanged = "压缩包在打开后已被其他程序修改，请重新打开后再编辑";
inline constexpr std::string_view kEditUnsupported = "该格式的压缩包暂不支持编辑";
inline constexpr std::string_view kZipNotEditable = "该压缩包的结构无法编辑";
inline constexpr std::string_view kEditPasswordNeeded = "该压缩包已加密，请输入密码后再添加文件";
inline constexpr std::string_view kEditWrongPassword = "密码错误，无法向该压缩包添加文件";
std::string entry_exists(std::string_view name);     // 压缩包中已有同名条目：{name}
std::string bad_entry_name(std::string_view name);   // 名称不可用：{name}

// ---- labels ----------------------------------------------------------------
inline constexpr std::string_view kLabelStored = "仅打包（媒体/已压缩内容）";
inline constexpr std::string_view kLabelFast = "快速压缩";
inline constexpr std::string_view kLabelBest = "最佳压缩（文本类）";
inline constexpr std::string_view kLabelUnknown = "未知";
inline constexpr std::string_view kLabelFolder = "文件夹";
inline constexpr std::string_view kLabelZipEntry = "ZIP 条目";
// the formats read through src/arc/, each entry labelled with its format's
// method as far as the format tells it
inline constexpr std::string_view kLabel7z = "7z";
inline constexpr std::string_view kLabelRar = "RAR";
inline constexpr std::string_view kLabelRar5 = "RAR5";
inline constexpr std::string_view kLabelTar = "tar";
inline constexpr std::string_view kLabelGzip = "gzip";
inline constexpr std::string_view kLabelBzip2 = "bzip2";
inline constexpr std::string_view kLabelXz = "xz";
inline constexpr std::string_view kLabelLzma = "lzma";
inline constexpr std::string_view kLabelZstd = "zstd";
inline constexpr std::string_view kLabelLz4 = "lz4";
inline constexpr std::string_view kLabelIso = "ISO 9660";
inline constexpr std::string_view kLabelCpio = "cpio";
inline constexpr std::string_view kLabelCab = "CAB";

// ---- one line per failed entry of an extraction ----------------------------
std::string line_missing(std::string_view name);                 // 压缩包中不存在：{name}
std::string line_unsafe(std::string_view name);                  // 路径不安全，已跳过：{name}
std::string line_damaged(std::string_view name);                 // 数据损坏：{name}
std::string line_crc(std::string_view name);                     // 校验失败（文件可能损坏）：{name}
std::string line_unknown_method(std::string_view name);          // {name}：未知压缩算法
std::string line_decode(std::string_view name, std::string_view why);      // {name}：解压失败：{why}
std::string line_write(std::string_view name, std::string_view why);       // {name}：写入失败（{why}）
std::string line_zip_decode(std::string_view name, std::string_view why);  // {name}：解压失败（{why}）
std::string line_unreadable(std::string_view name, std::string_view why);  // {name}：无法读取（{why}）
std::string line_unsupported_type(std::string_view name);        // {name}：不支持的条目类型，已跳过

// ZIP entries refused one by one
std::string line_zip_method(std::string_view name, std::string_view method);  // {name}：不支持的压缩方式（{method}）
std::string line_zip_encryption(std::string_view name);          // {name}：不支持的加密方式
std::string line_need_password(std::string_view name);           // {name}：需要密码
std::string line_wrong_password(std::string_view name);          // {name}：密码错误
std::string line_overlap(std::string_view name);                 // {name}：与其他条目的数据重叠，已拒绝
std::string line_link_outside(std::string_view name);            // {name}：链接指向解压目录之外，已跳过

// Hard links and damage that ends a walk
std::string line_link_copied(std::string_view name, std::string_view target);   // {name}：已写为“{target}”的副本（未建立硬链接）
std::string line_link_target_missing(std::string_view name, std::string_view target);  // {name}：硬链接的目标不在压缩包中：{target}
std::string line_damaged_after(std::string_view name);           // {name}：数据损坏，之后的条目无法读取

// The name of a ZIP compression method, as a label and in line_zip_method;
// none for a method without a name here (the line then gives its number).
std::optional<std::string_view> zip_method_name(std::uint16_t method);
// The label of a ZIP entry whose method does not decode here: "Deflate64（不支持）".
std::string_view zip_unsupported_label(std::uint16_t method);
// The password book (the desktop's keyring, reached by the window's shell):
// not there, locked, or a call of it that failed (the keyring's own reason follows).
inline constexpr std::string_view kKeyringUnavailable = "密码本不可用：没有找到系统密钥环，或密钥环已锁定";
inline constexpr std::string_view kKeyringFailed = "密码本操作失败：";
inline constexpr std::string_view kKeyringEmptyPassword = "密码不能为空";

// arch_list and arch_extract refuse an `encoding` they do not know.
inline constexpr std::string_view kUnknownEncoding =
    "不支持的文件名编码，可选：auto、utf-8、gbk、big5、shift_jis、euc-kr、cp437、cp866、windows-1252";

}  // namespace vl::msg
