/*
 * Turns a command name and a JSON argument object into a Reply holding JSON text or an error
 * message. run_command looks the name up in kCommands and calls that row's function, which decodes
 * the arguments through one of the ArgField tables, calls the engine and turns the result into
 * JSON, using the write overloads here for several result types. The Reply's flag is true when the
 * name is unknown or the arguments are refused, with plain text in the second field; a failure
 * reported by the engine comes back with the flag false, as JSON. Decoding empties the argument
 * tree, so a row reads its extra arguments first.
 */
#include "app/commands.hpp"

#include <algorithm>
#include <exception>
#include <new>

#include <nlohmann/json.hpp>

#include "app/args.hpp"
#include "app/json_out.hpp"
#include "base/messages.hpp"
#include "engine.hpp"

namespace vl::app {
namespace {

using json = nlohmann::json;
namespace eng = vl::engine;

// RFC 4648 base64 with padding, for bytes the page takes as a data: URL.
std::string base64(std::span<const std::uint8_t> in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of three bytes becomes four characters, so 4 bytes give (4 + 2) / 3 * 4 =
    // 8.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // i never passes in.size(), so the unsigned subtraction cannot wrap; writing i + 3 <=
    // in.size() would read the same but could overflow in theory.
    for (; in.size() - i >= 3; i += 3) {
        const std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
        // Takes the 24 bits six at a time from the top: the bytes of "Man" give 19, 22, 5, 46,
        // which is "TWFu".
        for (const int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    // One or two bytes may be left over, and padding brings the last group to four characters;
    // with nothing left, as for empty input, neither branch runs.
    if (in.size() - i == 1) {
        // The missing low bits are zero. "M" (0x4D) gives 19 and 16, so "TQ==". The top index
        // needs no mask, since v stays below 2^24.
        const std::uint32_t v = std::uint32_t(in[i]) << 16;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (in.size() - i == 2) {
        // Sixteen bits fill two whole characters and four bits of a third: "Ma" gives "TWE=".
        const std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
}

// Keys in the order they are decoded: the first bad one is the one refused.
const ArgField<eng::CreateArgs> kCreateArgs[] = {
    {"sources", &eng::CreateArgs::sources},
    {"outPath", &eng::CreateArgs::out_path},
    {"password", &eng::CreateArgs::password},
    {"level", &eng::CreateArgs::level},
    {"format", &eng::CreateArgs::format},
    {"encryptNames", &eng::CreateArgs::encrypt_names},
    {"volumeSize", &eng::CreateArgs::volume_size},
};
const ArgField<eng::ListArgs> kListArgs[] = {
    {"path", &eng::ListArgs::path},
    {"password", &eng::ListArgs::password},
    {"encoding", &eng::ListArgs::encoding},
};
// `names` may be sent as anything when `all` is true, because read_all puts an empty array in its
// place before this table is applied.
const ArgField<eng::ExtractArgs> kExtractArgs[] = {
    {"path", &eng::ExtractArgs::path},
    {"names", &eng::ExtractArgs::names},
    {"outDir", &eng::ExtractArgs::out_dir},
    {"password", &eng::ExtractArgs::password},
    {"onConflict", &eng::ExtractArgs::on_conflict},
    {"encoding", &eng::ExtractArgs::encoding},
    {"smart", &eng::ExtractArgs::smart},
    {"ownFolder", &eng::ExtractArgs::own_folder},
};
const ArgField<eng::TestArgs> kTestArgs[] = {
    {"path", &eng::TestArgs::path},
    {"password", &eng::TestArgs::password},
    {"encoding", &eng::TestArgs::encoding},
};
// Shared by entry_open and entry_peek, so a row added here changes what both accept.
const ArgField<eng::EntryOpenArgs> kEntryOpenArgs[] = {
    {"path", &eng::EntryOpenArgs::path},
    {"name", &eng::EntryOpenArgs::name},
    {"password", &eng::EntryOpenArgs::password},
    {"encoding", &eng::EntryOpenArgs::encoding},
};
// This edit and the delete, rename and new folder ones below carry a `stamp`, the value the
// archive_stamp command hands out.
const ArgField<eng::AddArgs> kAddArgs[] = {
    {"path", &eng::AddArgs::path},         {"sources", &eng::AddArgs::sources},
    {"prefix", &eng::AddArgs::prefix},     {"password", &eng::AddArgs::password},
    {"stamp", &eng::AddArgs::stamp},       {"encoding", &eng::AddArgs::encoding},
};
const ArgField<eng::DeleteArgs> kDeleteArgs[] = {
    {"path", &eng::DeleteArgs::path},      {"names", &eng::DeleteArgs::names},
    {"password", &eng::DeleteArgs::password}, {"stamp", &eng::DeleteArgs::stamp},
    {"encoding", &eng::DeleteArgs::encoding},
};
const ArgField<eng::RenameArgs> kRenameArgs[] = {
    {"path", &eng::RenameArgs::path},      {"from", &eng::RenameArgs::from},
    {"to", &eng::RenameArgs::to},          {"password", &eng::RenameArgs::password},
    {"stamp", &eng::RenameArgs::stamp},    {"encoding", &eng::RenameArgs::encoding},
};
const ArgField<eng::NewFolderArgs> kNewFolderArgs[] = {
    {"path", &eng::NewFolderArgs::path},   {"name", &eng::NewFolderArgs::name},
    {"prefix", &eng::NewFolderArgs::prefix}, {"password", &eng::NewFolderArgs::password},
    {"stamp", &eng::NewFolderArgs::stamp}, {"encoding", &eng::NewFolderArgs::encoding},
};
// Declared here for the commands whose engine calls take a bare path, archive_stamp and
// archive_volumes, so that they decode through the same path as the rest.
struct VolumesArgs {
    std::string path;
};
const ArgField<VolumesArgs> kVolumesArgs[] = {
    {"path", &VolumesArgs::path},
};
// Has no password or encoding; the extract_destination row reads those two itself when it must
// list the archive.
const ArgField<eng::DestinationArgs> kDestinationArgs[] = {
    {"path", &eng::DestinationArgs::path},
    {"names", &eng::DestinationArgs::names},
    {"parent", &eng::DestinationArgs::parent},
};
const ArgField<eng::ConflictArgs> kConflictArgs[] = {
    {"path", &eng::ConflictArgs::path},
    {"names", &eng::ConflictArgs::names},
    {"outDir", &eng::ConflictArgs::out_dir},
};
// One table for both vle_encrypt and vle_decrypt.
const ArgField<eng::CryptArgs> kCryptArgs[] = {
    {"inPath", &eng::CryptArgs::in_path},
    {"outPath", &eng::CryptArgs::out_path},
    {"password", &eng::CryptArgs::password},
};
const ArgField<eng::CheckPasswordArgs> kCheckPasswordArgs[] = {
    {"path", &eng::CheckPasswordArgs::path},
    {"password", &eng::CheckPasswordArgs::password},
    {"encoding", &eng::CheckPasswordArgs::encoding},
};
const ArgField<eng::ClassifyArgs> kClassifyArgs[] = {
    {"path", &eng::ClassifyArgs::path},
};
const ArgField<eng::PathStatsArgs> kPathStatsArgs[] = {
    {"paths", &eng::PathStatsArgs::paths},
};

}  // namespace

// The data of path_stats: [{path, dir, size, files, stored}], size null for
// a path that could not be looked at. Found by the answer template through
// its argument's type, hence outside the unnamed namespace.
void write(JsonOut& j, const std::vector<eng::PathStat>& stats) {
    j.open('[');
    for (const auto& s : stats) {
        j.open('{');
        j.key("path").str(s.path);
        j.key("dir").boolean(s.dir);
        // Only the size depends on `found`; `files` and `stored` are written either way, so each
        // object has the same keys.
        if (s.found)
            j.key("size").num(s.size);
        else
            j.key("size").null();
        j.key("files").num(s.files);
        j.key("stored").num(s.stored);
        j.close('}');
    }
    j.close(']');
}

// The data of archive_stamp.
void write(JsonOut& j, const eng::ArchiveStamp& s) {
    j.open('{');
    j.key("stamp").str(s.stamp);
    j.key("editable").boolean(s.editable);
    j.close('}');
}

// The data of entry_open: the written file's path.
void write(JsonOut& j, const std::string& path) { j.str(path); }

// The data of entry_peek: {kind: "image"|"text"|"other", size, mtime, type,
// data (the image's bytes in base64), text, encoding, truncated}.
void write(JsonOut& j, const eng::EntryPeek& p) {
    using Kind = eng::EntryPeek::Kind;
    j.open('{');
    j.key("kind").str(p.kind == Kind::image ? "image" : p.kind == Kind::text ? "text" : "other");
    j.key("size").num(p.size);
    // An unknown time is written as null. A known one is raised to at least 0 before the cast,
    // since -5 as an unsigned 64-bit number would come out as 18446744073709551611.
    if (p.mtime)
        j.key("mtime").num(std::uint64_t(std::max<std::int64_t>(0, *p.mtime)));
    else
        j.key("mtime").null();
    // Keys that belong to another kind are left out, not written as null: an "other" entry has
    // just kind, size and mtime.
    if (p.kind == Kind::image) {
        j.key("type").str(p.type);
        // Raw image bytes need not be valid UTF-8, which JSON text requires, hence the encoding.
        j.key("data").str(base64(p.bytes));
    }
    if (p.kind == Kind::text) {
        j.key("text").str(p.text);
        j.key("encoding").str(p.encoding);
        j.key("truncated").boolean(p.truncated);
    }
    j.close('}');
}

// The data of extract_destination: {how: "here"|"top"|"folder", path}.
void write(JsonOut& j, const eng::Destination& d) {
    using How = eng::SmartShape::How;
    j.open('{');
    // Any value besides here and top is reported as "folder".
    j.key("how").str(d.how == How::here ? "here" : d.how == How::top ? "top" : "folder");
    j.key("path").str(d.path);
    // A flag of its own, taken from d.folder and not derived from `how`.
    j.key("folder").boolean(d.folder);
    j.close('}');
}

namespace {

// `all: true` in place of `names`: every entry the listing shows unlocked,
// as the window's 全部解压 means it. A list of 250,000 names sent by the page
// was copied into a value of the page, of the window and of this bridge
// before the engine saw one, and held the page up for 0.4 s; the engine
// lists such an archive again in a tenth of that.
Result<std::vector<std::string>> unlocked_names(const std::string& path, const std::optional<std::string>& password,
                                                entry_names::NameEncoding encoding) {
    class Names final : public ArchEntrySink {
    public:
        // The announced count is only a hint. The reservation stops at 4,194,304 names, so a huge
        // count cannot claim memory up front, and a longer list still fits because the vector
        // grows.
        void expect(std::size_t n) override { names.reserve(std::min(n, std::size_t{1} << 22)); }
        void add(const ArchEntry& e) override {
            // Entries marked as dangerous are dropped here, so `all` does not pass their names on
            // to the command.
            if (!e.danger) names.push_back(e.name);
        }
        // Forgets what the listing had reported so far; otherwise entries sent again after a
        // restart would appear twice.
        void restart() override { names.clear(); }
        std::vector<std::string> names;
    } sink;
    // The fields are filled by position, so this order has to match that of ListArgs.
    if (auto r = eng::arch_list(eng::ListArgs{path, password, encoding}, sink); !r) return fail(std::move(r).error());
    // The explicit move matters: sink.names is a member, not a plain local, so returning it
    // without the move would copy the whole list.
    return std::move(sink.names);
}

// Reads `all` (absent or null: false); with it, `names` counts as given, empty.
Result<bool> read_all(json& args, std::string_view name) {
    // Must run before decode_then, both because the replaced `names` has to be seen by the decoder
    // and because args is empty afterwards.
    bool all = false;
    if (auto r = read_arg(args, name, "all", all); !r) return fail(std::move(r).error());
    // Overwrites whatever was sent: {"all": true, "names": ["a"]} decodes with no names, and a
    // missing `names` is not refused.
    if (all) args["names"] = json::array();  // read_arg saw an object
    return all;
}

// Decodes into A, then answers with what `body` makes of it. The tree of
// `args` goes before the command runs: for a request of 250,000 names it
// holds several times what the decoded names do.
template <class A, std::size_t N, class Body>
Reply decode_then(json& args, std::string_view name, const ArgField<A> (&fields)[N], Body&& body) {
    // A and N are deduced from the table passed in, so the table alone decides which struct the
    // body receives.
    auto decoded = decode_args<A>(args, name, std::span<const ArgField<A>>(fields));
    if (!decoded) return Reply{true, std::move(decoded).error().text};
    // The temporary takes over the tree and frees it at the end of this statement, leaving the
    // caller's args null. Nothing after this point, body included, can read an argument from it.
    json().swap(args);
    return Reply{false, body(*decoded)};
}

// Each row gives the name, the key of the first argument decoded, whether the command is a job,
// and the function to run. The key comes from element 0 of the argument table, so reordering a
// table changes it here too. Names have to be unique, since the lookup stops at the first match.
const Command kCommands[] = {
    {"arch_create", kCreateArgs[0].key, true,
     [](json& a, std::string_view n, OpContext& ctx) {
         return decode_then(a, n, kCreateArgs, [&](const auto& args) { return answer(eng::arch_create(args, ctx)); });
     }},
    {"arch_list", kListArgs[0].key, false,
     [](json& a, std::string_view n, OpContext&) {
         // `columns: true` asks for the listing column by column.
         bool by_column = false;
         // Read ahead of decode_then because `columns` is not in kListArgs and the tree is gone
         // once the body runs.
         if (auto r = read_arg(a, n, "columns", by_column); !r) return Reply{true, std::move(r).error().text};
         return decode_then(a, n, kListArgs, [&](const auto& args) {
             // Wraps the engine call so that the chosen answer function supplies the sink and
             // starts the listing itself; no list of entries is collected here.
             auto list = [&](ArchEntrySink& sink) { return eng::arch_list(args, sink); };
             return by_column ? list_columns_answer(list) : list_answer(list);
         });
     }},
    {"arch_extract", kExtractArgs[0].key, true,
     [](json& a, std::string_view n, OpContext& ctx) {
         // `all` is captured by reference in the body below, which is sound because decode_then
         // calls the body before it returns.
         auto all = read_all(a, n);
         if (!all) return Reply{true, std::move(all).error().text};
         return decode_then(a, n, kExtractArgs, [&](const auto& args) {
             if (!*all) return answer(eng::arch_extract(args, ctx));
             // Lists with the same password and encoding that the extraction will use, so the
             // names are spelled as the extraction decodes them.
             auto names = unlocked_names(args.path, args.password, args.encoding);
             if (!names) return failure(names.error());
             // args is const, so the names go into a copy. The copy is cheap, as args.names is
             // empty whenever `all` is set.
             eng::ExtractArgs every = args;
             every.names = std::move(*names);
             return answer(eng::arch_extract(every, ctx));
         });
     }},
    {"arch_test", kTestArgs[0].key, true,
     [](json& a, std::string_view n, OpContext& ctx) {
         return decode_then(a, n, kTestArgs, [&](const auto& args) { return answer(eng::arch_test(args, ctx)); });
     }},
    {"extract_conflicts", kConflictArgs[0].key, false,
     [](json& a, std::string_view n, OpContext& ctx) {
         return decode_then(a, n, kConflictArgs,
                            [&](const auto& args) { return answer(eng::extract_conflicts(args, ctx)); });
     }},
    // With `all`, also the listing's `password` and `encoding`.
    {"extract_destination", kDestinationArgs[0].key, false,
     [](json& a, std::string_view n, OpContext&) {
         auto all = read_all(a, n);
         if (!all) return Reply{true, std::move(all).error().text};
         // Stay at no password and automatic encoding unless `all` is set; without it nothing is
         // listed and neither key is read.
         std::optional<std::string> password;
         entry_names::NameEncoding encoding = entry_names::NameEncoding::kAuto;
         if (*all) {
             if (auto r = read_arg(a, n, "password", password); !r) return Reply{true, std::move(r).error().text};
             if (auto r = read_arg(a, n, "encoding", encoding); !r) return Reply{true, std::move(r).error().text};
         }
         return decode_then(a, n, kDestinationArgs, [&](const auto& args) {
             // The engine's value goes straight to success; in this command the steps that can
             // report an error are reading the arguments and the listing made for `all`.
             if (!*all) return success(eng::extract_destination(args));
             auto names = unlocked_names(args.path, password, encoding);
             if (!names) return failure(names.error());
             eng::DestinationArgs every = args;
             every.names = std::move(*names);
             return success(eng::extract_destination(every));
         });
     }},
    {"entry_open", kEntryOpenArgs[0].key, true,
     [](json& a, std::string_view n, OpContext& ctx) {
         return decode_then(a, n, kEntryOpenArgs, [&](const auto& args) { return answer(eng::entry_open(args, ctx)); });
     }},
    {"arch_add", kAddArgs[0].key, true,
     [](json& a, std::string_view n, OpContext& ctx) {
         return decode_then(a, n, kAddArgs, [&](const auto& args) { return answer(eng::arch_add(args, ctx)); });
     }},
    {"arch_delete", kDeleteArgs[0].key, true,
     [](json& a, std::string_view n, OpContext& ctx) {
         return decode_then(a, n, kDeleteArgs, [&](const auto& args) { return answer(eng::arch_delete(args, ctx)); });
     }},
    {"arch_rename", kRenameArgs[0].key, true,
     [](json& a, std::string_view n, OpContext& ctx) {
         return decode_then(a, n, kRenameArgs, [&](const auto& args) { return answer(eng::arch_rename(args, ctx)); });
     }},
    {"arch_new_folder", kNewFolderArgs[0].key, true,
     [](json& a, std::string_view n, OpContext& ctx) {
         return decode_then(a, n, kNewFolderArgs,
                            [&](const auto& args) { return answer(eng::arch_new_folder(args, ctx)); });
     }},
    // {stamp, editable}: what an edit later compares, and whether one is offered.
    {"archive_stamp", kVolumesArgs[0].key, false,
     [](json& a, std::string_view n, OpContext&) {
         return decode_then(a, n, kVolumesArgs, [&](const auto& args) {
             // The stamp is taken first, and if that fails the failure is the answer and
             // archive_editable is not asked.
             auto st = eng::archive_stamp(args.path);
             if (!st) return failure(std::move(st).error());
             return success(eng::ArchiveStamp{*st, eng::archive_editable(args.path)});
         });
     }},
    // Not a job: the quick view looks while an extraction runs.
    {"entry_peek", kEntryOpenArgs[0].key, false,
     [](json& a, std::string_view n, OpContext& ctx) {
         // Decodes the same arguments as entry_open but answers with the content itself, through
         // the EntryPeek overload of write.
         return decode_then(a, n, kEntryOpenArgs, [&](const auto& args) { return answer(eng::entry_peek(args, ctx)); });
     }},
    {"archive_volumes", kVolumesArgs[0].key, false,
     [](json& a, std::string_view n, OpContext&) {
         return decode_then(a, n, kVolumesArgs,
                            [&](const auto& args) { return success(eng::archive_volumes(args.path)); });
     }},
    {"vle_encrypt", kCryptArgs[0].key, true,
     [](json& a, std::string_view n, OpContext& ctx) {
         return decode_then(a, n, kCryptArgs, [&](const auto& args) { return answer(eng::vle_encrypt(args, ctx)); });
     }},
    {"vle_decrypt", kCryptArgs[0].key, true,
     [](json& a, std::string_view n, OpContext& ctx) {
         return decode_then(a, n, kCryptArgs, [&](const auto& args) { return answer(eng::vle_decrypt(args, ctx)); });
     }},
    {"check_password", kCheckPasswordArgs[0].key, false,
     [](json& a, std::string_view n, OpContext& ctx) {
         return decode_then(a, n, kCheckPasswordArgs,
                            [&](const auto& args) { return answer(eng::check_password(args, ctx)); });
     }},
    {"classify_file", kClassifyArgs[0].key, false,
     [](json& a, std::string_view n, OpContext&) {
         return decode_then(a, n, kClassifyArgs, [&](const auto& args) { return success(eng::classify_file(args)); });
     }},
    {"path_stats", kPathStatsArgs[0].key, false,
     [](json& a, std::string_view n, OpContext& ctx) {
         return decode_then(a, n, kPathStatsArgs, [&](const auto& args) { return answer(eng::path_stats(args, ctx)); });
     }},
};

}  // namespace

// Sets the flag to true, as for refused arguments, so the caller gets plain text and not a JSON
// failure.
Reply not_found(std::string_view command) { return Reply{true, "Command " + std::string(command) + " not found"}; }

// Compares names exactly, one row after another. The pointer leads into a static table, so it
// stays valid for the whole run and must not be freed; an unknown name gives null, which callers
// have to check.
const Command* find_command(std::string_view name) {
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

// Uses up args: once the arguments have decoded, the caller's tree is null, whether the command
// then succeeds, fails or throws. To run a command again, the arguments must be built anew.
Reply run_command(std::string_view command, json& args, OpContext& ctx) {
    // Standard exceptions from decoding, the engine or building the answer end here and become
    // JSON failures with the flag false, the same form as failures the engine returns.
    try {
        const Command* cmd = find_command(command);
        if (cmd == nullptr) return not_found(command);
        // Passes the table's own name, which equals the requested one, for use in messages about
        // arguments.
        return cmd->run(args, cmd->name, ctx);
    } catch (const std::bad_alloc&) {
        // This handler has to come first, because bad_alloc derives from std::exception and would
        // otherwise be reported as an internal error. Unwinding has already destroyed the decoded
        // arguments by now, which leaves memory for the reply.
        return Reply{false, failure(Failure{FailureKind::out_of_memory, 0, std::string(msg::kOutOfMemoryCancelled)})};
    } catch (const std::exception& e) {
        // The exception's own text is appended to the fixed message, so the cause reaches whoever
        // reads the reply.
        return Reply{false, failure(Failure{FailureKind::internal, 0, std::string(msg::kInternalError) + e.what()})};
    }
}

}  // namespace vl::app
