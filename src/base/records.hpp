// The result records that the commands hand to the bridge. The bridge owns
// their JSON shape (key names and order); these are plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vl {

// data of arch_create
struct CreateResult {
    std::string out_path;  // outPath exactly as received; of a volume set, its first volume ("x.zip.001")
    std::uint64_t count = 0;
    std::uint64_t total_original = 0;
    std::uint64_t total_compressed = 0;  // size of the data region
    bool encrypted = false;
    std::uint64_t volumes = 1;  // files written: 1, or the volumes of a set
};

// one element of the data of arch_list (the small fields last, where they
// share one word: a listing may hold millions of these)
struct ArchEntry {
    std::string name;
    std::uint64_t original_size = 0;
    std::uint64_t compressed_size = 0;
    std::string_view algo_label;  // one of the fixed labels: no copy per entry
    std::uint8_t algo = 0;
    bool store = false;
    bool danger = false;
    bool encrypted = false;  // a ZIP entry that needs a password; in the JSON only when set
};

// Where a listing hands its entries, one by one in archive order, so that a
// listing of millions need not hold them all (the bridge writes each into
// the answer as it comes).
class ArchEntrySink {
public:
    virtual ~ArchEntrySink() = default;
    // About how many entries follow (room to make, never a promise).
    virtual void expect(std::size_t entries) = 0;
    virtual void add(const ArchEntry& e) = 0;
    // Forget every entry added so far: the listing starts over.
    virtual void restart() = 0;
    // Damage ended the listing: the entries added are those read before
    // it, and `line` says where it is.
    virtual void mark_damaged(std::string_view line) { (void)line; }
};

// The sink that keeps the entries.
class ArchEntryList final : public ArchEntrySink {
public:
    void expect(std::size_t n) override { entries.reserve(n); }
    void add(const ArchEntry& e) override { entries.push_back(e); }
    void restart() override {
        entries.clear();
        damaged.clear();
    }
    void mark_damaged(std::string_view line) override { damaged = line; }
    std::vector<ArchEntry> entries;
    std::string damaged;  // empty: the listing reached the archive's end
};

// data of arch_extract, for .vl and ZIP archives alike
struct ExtractResult {
    std::uint64_t ok = 0;      // entries written
    std::uint64_t failed = 0;  // requested names refused or failed
    std::uint64_t skipped = 0;  // left alone: their target existed (onConflict "skip")
    std::vector<std::string> errors;  // one line per failure, in request order
    // The entries refused for a wrong password, in request order: with
    // another password they may yet open. `line` indexes `errors`.
    struct WrongPassword {
        std::string name;
        std::size_t line = 0;
    };
    std::vector<WrongPassword> wrong_password;
    // A smart extraction's result: the folder or file that now holds what
    // was written (empty when nothing was), and the folder to extract more
    // of the same archive into plainly so that it lands beside it (empty
    // when none does: a top-level folder that had to take another name).
    std::string placed;
    std::string again_dir;
};

// data of check_password
struct PasswordCheck {
    bool right = false;   // the password opens the archive or file (true where none is needed)
    bool needed = false;  // a password is needed at all
};

// data of classify_file
struct ClassInfo {
    std::string name;
    std::uint8_t algo = 1;
    std::string label;
    bool store = false;
};

}  // namespace vl
