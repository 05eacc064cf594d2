#include "base/io/file_meta.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/io/fd.hpp"

namespace vl {

std::uint32_t process_umask() {
    // umask() can only be read by setting it, which would race with every
    // thread creating files; the kernel shows it in the status file.
    static const std::uint32_t mask = [] {
        std::uint32_t m = 022;
        if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, f))
                if (std::strncmp(line, "Umask:", 6) == 0) {
                    unsigned v = 0;
                    if (std::sscanf(line + 6, "%o", &v) == 1) m = v & 0777;
                    break;
                }
            std::fclose(f);
        }
        return m;
    }();
    return mask;
}

void apply_meta(int fd, const FileMeta& meta, std::uint32_t created) {
    if (fd < 0) return;
    if (meta.mode) {
        // Most modes stored (0644 for files, 0755 for folders) are what the
        // writers made already, and need no call.
        const std::uint32_t want = *meta.mode & 0777 & ~process_umask();
        if (want != (created & ~process_umask())) (void)::fchmod(fd, static_cast<mode_t>(want));
    }
    if (meta.mtime) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<std::time_t>(*meta.mtime), 0}};
        (void)::futimens(fd, times);
    }
}

}  // namespace vl
