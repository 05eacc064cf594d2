// An archive's output: one file, or a set of volumes cut from one byte
// stream ("x.zip.001", "x.zip.002", … each `volume_size` bytes but the
// last), as other archivers cut and join them. Either way what is on disk
// after commit() is the whole new output, and before it the old one: a
// failure or a cancel leaves no volume behind, and an earlier set of the
// same name is never half replaced.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/io/write.hpp"
#include "base/progress.hpp"
#include "base/result.hpp"

namespace vl {

// The name of volume `n` (from 1) of the set for `out_path`:
// out_path + ".001"; numbers past 999 take as many digits as they need.
std::string volume_name(const std::string& out_path, std::size_t n);

class VolumeWriter {
public:
    // volume_size 0: the one file out_path; else the set of volume_name()s.
    // Nothing is created before the first write. Folders missing above
    // out_path are made then ("创建目录失败：").
    VolumeWriter(std::string out_path, std::uint64_t volume_size);
    VolumeWriter(VolumeWriter&&) noexcept = default;
    VolumeWriter(const VolumeWriter&) = delete;
    VolumeWriter& operator=(const VolumeWriter&) = delete;

    // Writes at `offset` of the whole output, across volumes where the bytes
    // span several ("写入失败："). Bytes never written read as zeros.
    Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
    Result<void> append(std::span<const std::uint8_t> data) { return write_at(size_, data); }
    std::uint64_t size() const { return size_; }

    // Flushes every volume, then gives each its name ("写入失败："). A set
    // replaces an older set of the name whole: the older volumes are set
    // aside first, brought back if any new one cannot take its name, and
    // removed once all have; older volumes past the new set's last number
    // go too. An output nothing was written to is one empty file (or
    // volume). Answers the first file's path.
    Result<std::string> commit();

    // Whether the file (device, inode) is one of the output's own, so that
    // a walk of the folder it is written into can pass it over.
    bool holds(std::uint64_t dev, std::uint64_t ino) const;
    // (device, inode) of each file written so far, for a caller that asks
    // holds() of them while another thread writes.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> file_ids() const;

    // The volumes' names as commit() gives them.
    std::vector<std::string> names() const;

private:
    Result<TempFile*> volume(std::size_t index);
    std::string out_path_;
    std::uint64_t volume_size_;
    std::vector<TempFile> parts_;
    std::uint64_t size_ = 0;
};

// The file at `whole` cut into the set of volume_size volumes for out_path,
// for an archive written whole before it is cut: its bytes copied in steps
// of the cancel interval, then the set committed. Progress: phase "volumes",
// bytes copied. Failures: "读取失败：" + OS error, the writer's, "操作已取消";
// after one nothing of the new set is left. Answers the first volume's path
// and the number of volumes. `whole` is left as it is.
Result<std::pair<std::string, std::uint64_t>> cut_file(const std::string& whole, const std::string& out_path,
                                                       std::uint64_t volume_size, OpContext& ctx);

}  // namespace vl
