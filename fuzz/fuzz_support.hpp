// Helpers shared by the fuzz targets: property checks that abort (so both
// libFuzzer and the replay driver report them), and a private sandbox folder
// for targets that write files.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

namespace vlfuzz {

namespace fs = std::filesystem;

[[noreturn]] inline void violated(const char* what, const char* file, int line) {
    std::fprintf(stderr, "property violated at %s:%d: %s\n", file, line, what);
    std::abort();
}

#define VL_CHECK(cond) \
    do {               \
        if (!(cond)) ::vlfuzz::violated(#cond, __FILE__, __LINE__); \
    } while (0)

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string_view text_of(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A folder of this process under the system's temporary folder, made once and
// removed at exit. Work happens `depth` folders below it, so a path that
// escapes the work folder by up to `depth` levels still lands inside the
// sandbox, where escaped() finds it.
class Sandbox {
public:
    explicit Sandbox(int depth = 6) {
        std::string tmpl = (fs::temp_directory_path() / "vlfuzz-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        root_ = tmpl;
        work_ = root_;
        for (int i = 0; i < depth; ++i) work_ /= "d" + std::to_string(i);
        work_ /= "work";
        fs::create_directories(work_);
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const fs::path& work() const { return work_; }

    // Empties the work folder (the folder itself stays: it may be the
    // process's working folder).
    void reset() const {
        std::error_code ec;
        for (auto it = fs::directory_iterator(work_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code rm;
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, rm);
            fs::remove_all(it->path(), rm);
        }
    }

    // True when anything exists in the sandbox outside the work folder, other
    // than the folders leading to it.
    bool escaped() const {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const fs::path& p = it->path();
            if (p == work_) {
                it.disable_recursion_pending();
                continue;
            }
            // Allowed: the folders d0, d0/d1, … that lead to the work folder.
            const auto down = p.lexically_relative(root_);
            const auto way = work_.lexically_relative(root_);
            const bool on_way = std::mismatch(down.begin(), down.end(), way.begin(), way.end()).first == down.end();
            if (!on_way) return true;
        }
        return false;
    }

private:
    fs::path root_, work_;
};

inline void write_bytes(const fs::path& p, std::span<const std::uint8_t> data) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

}  // namespace vlfuzz
