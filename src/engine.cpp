#include "engine.hpp"

#include "base/entry_names.hpp"
#include "base/text.hpp"
#include "crypto/vle.hpp"
#include "vl/classify.hpp"
#include "vl/create.hpp"
#include "vl/extract.hpp"
#include "vl/format.hpp"
#include "zip/zip_archive.hpp"

namespace vl::engine {

ArchiveKind archive_kind(std::string_view path) {
    // Fully lower-cased, so that any spelling of the extension counts.
    return to_lower_full(path).ends_with(".zip") ? ArchiveKind::kZip : ArchiveKind::kVl;
}

Result<CreateResult> arch_create(const CreateArgs& args, OpContext& ctx) {
    return vl::arch_create(args.sources, args.out_path, args.password, ctx);
}

Result<std::vector<ArchEntry>> arch_list(const ListArgs& args) {
    if (archive_kind(args.path) == ArchiveKind::kZip) return zip_list(args.path);
    return vl_list(args.path, args.password);
}

Result<ExtractResult> arch_extract(const ExtractArgs& args, OpContext& ctx) {
    if (archive_kind(args.path) == ArchiveKind::kZip)
        return zip_extract(args.path, args.names, args.out_dir, ctx, args.on_conflict);
    return vl_extract(args.path, args.names, args.out_dir, args.password, ctx, args.on_conflict);
}

Result<std::vector<std::string>> extract_conflicts(const ConflictArgs& args, OpContext& ctx) {
    const bool vl_rule = archive_kind(args.path) == ArchiveKind::kVl;
    // The relative target extraction would write, or nothing for a name it
    // refuses or does not write.
    const auto target_of = [&](const std::string& n) -> std::optional<std::string> {
        if (vl_rule) return safe_entry_name(n);
        if (zipnames::is_dangerous_name(n) || zipnames::is_directory_name(n)) return std::nullopt;
        return zipnames::relative_target(n);
    };
    TargetLookup lookup(args.out_dir);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.names.size(); ++i) {
        if (i % 4096 == 0 && ctx.cancelled()) return cancelled_failure();
        const auto t = target_of(args.names[i]);
        if (t && lookup.exists(*t)) out.push_back(args.names[i]);
    }
    return out;
}

Result<void> vle_encrypt(const CryptArgs& args, OpContext& ctx) {
    return vl::vle_encrypt(args.in_path, args.out_path, args.password, ctx);
}

Result<void> vle_decrypt(const CryptArgs& args, OpContext& ctx) {
    return vl::vle_decrypt(args.in_path, args.out_path, args.password, ctx);
}

ClassInfo classify_file(const ClassifyArgs& args) { return vl::classify_file(args.path); }

}  // namespace vl::engine
