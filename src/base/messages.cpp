#include "base/messages.hpp"

namespace vl::msg {
namespace {

std::string join(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
    std::string s;
    s.reserve(a.size() + b.size() + c.size() + d.size());
    s.append(a).append(b).append(c).append(d);
    return s;
}

}  // namespace

std::string size_limit(std::uint64_t limit_bytes) {
    return "文件超过 " + std::to_string(limit_bytes / (1024 * 1024)) + "MB，桌面版当前版本建议单个文件不超过此大小";
}

std::string line_missing(std::string_view name) { return join("压缩包中不存在：", name); }
std::string line_unsafe(std::string_view name) { return join("路径不安全，已跳过：", name); }
std::string line_damaged(std::string_view name) { return join("数据损坏：", name); }
std::string line_crc(std::string_view name) { return join("校验失败（文件可能损坏）：", name); }
std::string line_unknown_method(std::string_view name) { return join(name, "：未知压缩算法"); }
std::string line_decode(std::string_view name, std::string_view why) { return join(name, "：解压失败：", why); }
std::string line_write(std::string_view name, std::string_view why) { return join(name, "：写入失败（", why, "）"); }
std::string line_zip_decode(std::string_view name, std::string_view why) { return join(name, "：解压失败（", why, "）"); }
std::string line_unreadable(std::string_view name, std::string_view why) { return join(name, "：无法读取（", why, "）"); }
std::string line_zip_encrypted(std::string_view name) {
    return join(name, "：加密的 ZIP 条目暂不支持，请先用网页版或其他工具解密");
}

std::string line_unsupported_type(std::string_view name) { return join(name, "：不支持的条目类型，已跳过"); }
std::string line_symlink(std::string_view name) { return join(name, "：符号链接暂不支持，已跳过"); }
std::string arc_missing_volume(std::string_view volume) { return join("缺少分卷：", volume); }
std::string arc_first_volume(std::string_view volume) { return join("请从第一个分卷打开：", volume); }

}  // namespace vl::msg
