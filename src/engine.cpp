#include "engine.hpp"

#include "base/text.hpp"
#include "crypto/vle.hpp"
#include "vl/classify.hpp"
#include "vl/create.hpp"
#include "vl/extract.hpp"
#include "zip/zip_archive.hpp"

namespace vl::engine {

ArchiveKind archive_kind(std::string_view path) {
    // Fully lower-cased, so that any spelling of the extension counts.
    return to_lower_full(path).ends_with(".zip") ? ArchiveKind::kZip : ArchiveKind::kVl;
}

Result<CreateResult> arch_create(const CreateArgs& args, OpContext& ctx) {
    return vl::arch_create(args.sources, args.out_path, args.password, ctx, args.level);
}

Result<std::vector<ArchEntry>> arch_list(const ListArgs& args) {
    if (archive_kind(args.path) == ArchiveKind::kZip) return zip_list(args.path);
    return vl_list(args.path, args.password);
}

Result<ExtractResult> arch_extract(const ExtractArgs& args, OpContext& ctx) {
    if (archive_kind(args.path) == ArchiveKind::kZip) return zip_extract(args.path, args.names, args.out_dir, ctx);
    return vl_extract(args.path, args.names, args.out_dir, args.password, ctx);
}

Result<void> vle_encrypt(const CryptArgs& args, OpContext& ctx) {
    return vl::vle_encrypt(args.in_path, args.out_path, args.password, ctx);
}

Result<void> vle_decrypt(const CryptArgs& args, OpContext& ctx) {
    return vl::vle_decrypt(args.in_path, args.out_path, args.password, ctx);
}

ClassInfo classify_file(const ClassifyArgs& args) { return vl::classify_file(args.path); }

}  // namespace vl::engine
