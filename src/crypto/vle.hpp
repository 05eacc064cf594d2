// vle_encrypt and vle_decrypt: one file sealed into one record, and back.
#pragma once

#include <string>

#include "base/progress.hpp"
#include "base/result.hpp"

namespace vl {

// Seals the whole content of in_path into one record (see seal.hpp) at
// out_path, streaming through a fixed buffer, so files of any size up to the
// sealing limit work in bounded memory. The record is written to a fresh
// temporary file beside out_path and moved over out_path at the end; in_path
// may equal out_path. Messages: "读取失败："
// + OS error (also for a folder), "加密失败" (too large), "无法获取安全随机数，
// 加密失败", "创建目录失败：", "写入失败：" + OS error. After any failure
// out_path is unchanged and no temporary file remains (created parent folders
// do remain).
// Progress: phase "encrypt", bytes of the input read (its reported size as
// the total), every 8 MiB; cancelling ("操作已取消") is seen every 8 MiB and
// leaves no output and no temporary file.
Result<void> vle_encrypt(const std::string& in_path, const std::string& out_path, const std::string& password,
                         OpContext& ctx);

// Opens the record in in_path and writes its content to out_path. The whole
// file is verified first without writing anything; a second pass decrypts
// into the temporary file and checks the tag again (the input may have
// changed meanwhile) before the move. Messages: "读取失败：" + OS error,
// "不是有效的 .vle 加密文件", "密码错误，或文件已损坏", "创建目录失败：",
// "写入失败：" + OS error. Failures leave out_path as it was and no temporary
// file; a wrong password or damaged file creates nothing at all.
// Progress: phase "decrypt", bytes of content deciphered (twice the content
// when a verifying pass goes first), every 8 MiB; cancelling ("操作已取消")
// is seen every 8 MiB and leaves no output and no temporary file.
Result<void> vle_decrypt(const std::string& in_path, const std::string& out_path, const std::string& password,
                         OpContext& ctx);

// Whether `password` opens the record in in_path: the whole file is read and
// its tag checked (the header holds nothing that checks a key sooner),
// nothing is written. False for a wrong password or a damaged file, which
// cannot be told apart. Messages as vle_decrypt's before its first pass.
// Progress: phase "check", bytes of content deciphered, every 8 MiB;
// cancelling ("操作已取消") is seen every 8 MiB.
Result<bool> vle_check(const std::string& in_path, const std::string& password, OpContext& ctx);

// The same two without progress or cancelling.
inline Result<void> vle_encrypt(const std::string& in_path, const std::string& out_path, const std::string& password) {
    OpContext none;
    return vle_encrypt(in_path, out_path, password, none);
}
inline Result<void> vle_decrypt(const std::string& in_path, const std::string& out_path, const std::string& password) {
    OpContext none;
    return vle_decrypt(in_path, out_path, password, none);
}

}  // namespace vl
