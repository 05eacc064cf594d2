/*
 * Builds the user-visible messages that contain a variable part, and maps ZIP method numbers to
 * display text. The message builders put fixed wording around the caller's names and reasons
 * through one concatenation helper, while the size message formats a number itself. The two method
 * lookups scan one constant table and differ in the column they return and in their answer for a
 * number that is not listed.
 */
#include "base/messages.hpp"

namespace vl::msg {
namespace {

// Unused trailing pieces default to empty views and add nothing, so one helper serves messages of
// two to four pieces. The lengths are summed first so that the appends fit in a single
// reservation. The result owns its bytes and does not depend on the arguments after return.
std::string join(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
    std::string s;
    s.reserve(a.size() + b.size() + c.size() + d.size());
    s.append(a).append(b).append(c).append(d);
    return s;
}

}  // namespace

std::string size_limit(std::uint64_t limit_bytes) {
    // Integer division rounds down to whole MiB: 524288000 bytes gives 500MB, 1.5 MiB gives 1MB,
    // and anything below 1 MiB gives 0MB.
    return "文件超过 " + std::to_string(limit_bytes / (1024 * 1024)) + "MB，桌面版当前版本建议单个文件不超过此大小";
}

std::string entry_exists(std::string_view name) { return join("压缩包中已有同名条目：", name); }
std::string bad_entry_name(std::string_view name) { return join("名称不可用：", name); }
std::string helper_died(std::string_view name) { return join("解压组件意外退出：", name); }
std::string line_missing(std::string_view name) { return join("压缩包中不存在：", name); }
std::string line_unsafe(std::string_view name) { return join("路径不安全，已跳过：", name); }
std::string line_damaged(std::string_view name) { return join("数据损坏：", name); }
std::string line_crc(std::string_view name) { return join("校验失败（文件可能损坏）：", name); }
std::string line_unknown_method(std::string_view name) { return join(name, "：未知压缩算法"); }
std::string line_decode(std::string_view name, std::string_view why) { return join(name, "：解压失败：", why); }
std::string line_write(std::string_view name, std::string_view why) { return join(name, "：写入失败（", why, "）"); }
std::string line_zip_decode(std::string_view name, std::string_view why) { return join(name, "：解压失败（", why, "）"); }
std::string line_unreadable(std::string_view name, std::string_view why) { return join(name, "：无法读取（", why, "）"); }

std::string line_unsupported_type(std::string_view name) { return join(name, "：不支持的条目类型，已跳过"); }
std::string line_zip_method(std::string_view name, std::string_view method) {
    return join(name, "：不支持的压缩方式（", method, "）");
}
std::string line_zip_encryption(std::string_view name) { return join(name, "：不支持的加密方式"); }
std::string line_need_password(std::string_view name) { return join(name, "：需要密码"); }
std::string line_wrong_password(std::string_view name) { return join(name, "：密码错误"); }
std::string line_overlap(std::string_view name) { return join(name, "：与其他条目的数据重叠，已拒绝"); }
std::string line_link_outside(std::string_view name) { return join(name, "：链接指向解压目录之外，已跳过"); }
std::string line_link_copied(std::string_view name, std::string_view target) {
    // Uses all four pieces that join accepts; the last one closes the quotation around the target.
    return join(name, "：已写为“", target, "”的副本（未建立硬链接）");
}
std::string line_link_target_missing(std::string_view name, std::string_view target) {
    return join(name, "：硬链接的目标不在压缩包中：", target);
}
std::string line_damaged_after(std::string_view name) { return join(name, "：数据损坏，之后的条目无法读取"); }

namespace {

struct MethodName {
    std::uint16_t method;
    std::string_view name;
    // Shown for an entry; it repeats the name and adds the 不支持 suffix where the method is not
    // decoded, so a change in decoding support must be made here too.
    std::string_view label;
};
// Methods other tools write that nothing here decodes, and the ones that do.
constexpr MethodName kZipMethods[] = {
    {0, "Store", "Store"},
    {1, "Shrink", "Shrink（不支持）"},
    {2, "Reduce", "Reduce（不支持）"},
    {3, "Reduce", "Reduce（不支持）"},
    {4, "Reduce", "Reduce（不支持）"},
    {5, "Reduce", "Reduce（不支持）"},
    {6, "Implode", "Implode（不支持）"},
    {8, "Deflate", "Deflate"},
    {9, "Deflate64", "Deflate64（不支持）"},
    {10, "PKWARE DCL Implode", "PKWARE DCL Implode（不支持）"},
    {12, "BZip2", "BZip2"},
    {14, "LZMA", "LZMA"},
    {18, "IBM TERSE", "IBM TERSE（不支持）"},
    {19, "IBM LZ77", "IBM LZ77（不支持）"},
    {93, "Zstandard", "Zstandard"},
    {94, "MP3", "MP3（不支持）"},
    {95, "XZ", "XZ"},
    {96, "JPEG", "JPEG（不支持）"},
    {97, "WavPack", "WavPack（不支持）"},
    {98, "PPMd", "PPMd"},
};

}  // namespace

// Numbers 2 to 5 all return "Reduce", while an unlisted one such as 7 returns nullopt. The view
// refers to a string literal and stays valid for the whole run.
std::optional<std::string_view> zip_method_name(std::uint16_t method) {
    for (const MethodName& m : kZipMethods)
        if (m.method == method) return m.name;
    return std::nullopt;
}

// The suffix comes from the table, not from this function: 9 gives "Deflate64（不支持）", but 8 gives
// plain "Deflate". An unlisted number gets the generic text, so the result is never empty.
std::string_view zip_unsupported_label(std::uint16_t method) {
    for (const MethodName& m : kZipMethods)
        if (m.method == method) return m.label;
    return "未知压缩方式（不支持）";
}

std::string arc_missing_volume(std::string_view volume) { return join("缺少分卷：", volume); }
std::string arc_first_volume(std::string_view volume) { return join("请从第一个分卷打开：", volume); }

}  // namespace vl::msg
