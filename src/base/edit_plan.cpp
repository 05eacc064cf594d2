/*
 * Turns the requested removals, the rename and the taken-over names into one answer per stored
 * name. Requests and stored names are compared without trailing slashes, so "docs" and "docs/" are
 * the same entry. The requests must be in place before the first map_checked call, which records
 * matches and outcomes as it answers; check_all_matched reads those records, so it means something
 * only after the last stored name.
 */
#include "base/edit_plan.hpp"

#include "base/entry_names.hpp"
#include "base/messages.hpp"

namespace vl {
namespace {

std::string_view without_slash(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// Whether `name` is `base` or lies below it.
bool at_or_below(std::string_view name, std::string_view base) {
    if (!name.starts_with(base)) return false;
    // The slash test keeps "docs2/a" from counting as below "docs".
    return name.size() == base.size() || name[base.size()] == '/';
}

}  // namespace

void EditPlan::remove(std::string_view name) {
    std::string n(without_slash(name));
    // A name asked for twice is queued once, so it is checked once.
    if (removed_.insert(n).second) removed_order_.push_back(std::move(n));
}

void EditPlan::rename(std::string_view from, std::string_view to) {
    from_ = without_slash(from);
    to_ = without_slash(to);
}

void EditPlan::replace(std::string_view name) { replaced_.insert(std::string(without_slash(name))); }

bool EditPlan::is_rename_source(std::string_view name) const {
    return !from_.empty() && at_or_below(without_slash(name), from_);
}

std::optional<std::string> EditPlan::map(std::string_view name) const {
    const std::string_view bare = without_slash(name);
    // The name and each folder above it: a removed folder takes what is below.
    for (std::size_t cut = bare.size();;) {
        if (removed_.contains(std::string(bare.substr(0, cut)))) return std::nullopt;
        // For "a/b/c" the cuts are 5, 3 and 1, testing "a/b/c", "a/b" and "a".
        const std::size_t slash = bare.rfind('/', cut - 1);
        if (slash == std::string_view::npos || slash == 0) break;
        cut = slash;
    }
    std::string out(name);
    // Cutting from the unstripped name keeps a folder's slash: with "docs" to "papers", "docs/"
    // becomes "papers/". Replacements are then tested against the new name, removals above against
    // the old one.
    if (is_rename_source(name)) out = to_ + std::string(name.substr(from_.size()));
    if (replaced_.contains(std::string(without_slash(out)))) return std::nullopt;
    return out;
}

std::optional<std::string> EditPlan::map_checked(std::string_view name) {
    auto mapped = map_matching(name);
    if (mapped) {
        if (*mapped == name)
            staying_.insert(std::string(without_slash(name)));
        else
            renamed_to_.push_back(std::string(without_slash(*mapped)));
    }
    return mapped;
}

std::optional<std::string> EditPlan::map_matching(std::string_view name) {
    const std::string_view bare = without_slash(name);
    if (bare.empty()) return map(name);
    for (std::size_t cut = bare.size();;) {
        const std::string part(bare.substr(0, cut));
        // No early exit on a match: removing both "docs" and "docs/a" marks both as seen from
        // "docs/a/b".
        if (removed_.contains(part)) matched_.insert(part);
        const std::size_t slash = bare.rfind('/', cut - 1);
        if (slash == std::string_view::npos || slash == 0) break;
        cut = slash;
    }
    if (is_rename_source(name)) from_seen_ = true;
    return map(name);
}

Result<void> EditPlan::check_all_matched() const {
    for (const auto& r : removed_order_)
        if (!matched_.contains(r)) return fail(FailureKind::not_found, msg::line_missing(r));
    if (!from_.empty() && !from_seen_) return fail(FailureKind::not_found, msg::line_missing(from_));
    // Removed and replaced entries never enter staying_, so a move onto their names passes.
    for (const auto& to : renamed_to_)
        if (staying_.contains(to)) return fail(FailureKind::exists, msg::entry_exists(to));
    return {};
}

std::optional<std::string> edit_name(std::string_view name) { return entry_names::safe_entry_name(name); }

}  // namespace vl
