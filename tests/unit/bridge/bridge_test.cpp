// The command table: refusal texts, the three argument kinds, the envelope,
// and the headless driver's contract.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge.hpp"
#include "app/json_out.hpp"
#include "zip/zip_archive.hpp"
#include "support/support.hpp"

namespace {

using nlohmann::json;

// Takes the arguments as raw JSON text rather than a json value, so a test can also send text that
// does not parse or is not an object. It runs the command in process and passes no context; the
// cancellation test calls dispatch_command itself for that.
vl::Reply call(std::string_view cmd, std::string_view args) { return vl::dispatch_command(cmd, args); }

// One call that must be turned away before the command's body runs. The refusal is compared as a
// whole string, so backticks, quotes and the order of the listed variants are part of what callers
// may rely on.
struct RefusalCase {
    const char* command;
    const char* args;
    const char* refusal;
};

TEST(Bridge, Refusals) {
    const RefusalCase cases[] = {
        {"zip_create", "{}", "Command zip_create not found"},
        {"Classify_file", "{}", "Command Classify_file not found"},
        {"arch_extract", R"({"path":"a.vl","outDir":"o"})",
         "invalid args `names` for command `arch_extract`: command arch_extract missing required key names"},
        {"vle_encrypt", R"({"inPath":"a","outPath":"b","password":null})",
         "invalid args `password` for command `vle_encrypt`: invalid type: null, expected a string"},
        {"arch_create", R"({"sources":["a",1],"outPath":"x"})",
         "invalid args `sources` for command `arch_create`: invalid type: integer `1`, expected a string"},
        {"arch_create", R"({"sources":"a","outPath":"x"})",
         "invalid args `sources` for command `arch_create`: invalid type: string \"a\", expected a sequence"},
        {"arch_create", R"({"sources":[],"outpath":"x"})",
         "invalid args `outPath` for command `arch_create`: command arch_create missing required key outPath"},
        {"arch_list", R"({"path":"a.vl","password":5})",
         "invalid args `password` for command `arch_list`: invalid type: integer `5`, expected a string"},
        {"arch_list", R"({"path":true})",
         "invalid args `path` for command `arch_list`: invalid type: boolean `true`, expected a string"},
        {"classify_file", "[1,2]",
         "invalid args `path` for command `classify_file`: command classify_file missing required key path"},
        {"classify_file", R"({"path":{}})",
         "invalid args `path` for command `classify_file`: invalid type: map, expected a string"},
        {"arch_extract", R"({"path":"a.vl","names":[],"outDir":"o","onConflict":"keep"})",
         "invalid args `onConflict` for command `arch_extract`: unknown variant `keep`, expected one of "
         "`overwrite`, `skip`, `rename`"},
        {"arch_extract", R"({"path":"a.vl","names":[],"outDir":"o","onConflict":1})",
         "invalid args `onConflict` for command `arch_extract`: invalid type: integer `1`, expected a string"},
        {"extract_conflicts", R"({"path":"a.zip","names":["a"]})",
         "invalid args `outDir` for command `extract_conflicts`: command extract_conflicts missing required key "
         "outDir"},
        // Keys are decoded in table order: the first bad one is reported.
        {"vle_decrypt", R"({"outPath":1})",
         "invalid args `inPath` for command `vle_decrypt`: command vle_decrypt missing required key inPath"},
        {"arch_create", R"({"sources":["a"],"outPath":"x","level":"best"})",
         "invalid args `level` for command `arch_create`: unknown variant `best`, expected one of `fast`, `normal`, "
         "`smallest`"},
        {"arch_create", R"({"sources":["a"],"outPath":"x","level":9})",
         "invalid args `level` for command `arch_create`: invalid type: integer `9`, expected a string"},
        {"arch_create", R"({"sources":["a"],"outPath":"x","format":"rar"})",
         "invalid args `format` for command `arch_create`: unknown variant `rar`, expected one of `vl`, `zip`, `7z`, `tar`, `tar.gz`, `tar.xz`, `tar.zst`"},
        {"arch_list", R"({"path":"a.zip","columns":"yes"})",
         "invalid args `columns` for command `arch_list`: invalid type: string \"yes\", expected a boolean"},
        {"arch_extract", R"({"path":"a.zip","all":1,"outDir":"o"})",
         "invalid args `all` for command `arch_extract`: invalid type: integer `1`, expected a boolean"},
        {"extract_destination", R"({"path":"a.zip","all":true,"parent":"p","password":7})",
         "invalid args `password` for command `extract_destination`: invalid type: integer `7`, expected a string"},
        {"arch_create", R"({"sources":["a"],"outPath":"x","format":true})",
         "invalid args `format` for command `arch_create`: invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) {
        const auto r = call(c.command, c.args);
        EXPECT_TRUE(r.refused) << c.command << " " << c.args;
        EXPECT_EQ(r.text, c.refusal);
    }
}

TEST(Bridge, BytesPayloadRefusal) {
    // A bytes payload has no keys to decode, so the refusal is built from the command name alone
    // and names one key, inPath here. An unknown command still gets the not-found text instead.
    EXPECT_EQ(vl::refuse_bytes_payload("vle_encrypt").text,
              "invalid args `inPath` for command `vle_encrypt`: command vle_encrypt expected a value for key inPath "
              "but the IPC call used a bytes payload");
    EXPECT_EQ(vl::refuse_bytes_payload("nope").text, "Command nope not found");
    EXPECT_TRUE(vl::refuse_bytes_payload("arch_list").refused);
}

TEST(Bridge, ClassifyFileAnswer) {
    // The doubled backslashes are JSON escapes inside a raw string, so the command sees single
    // ones. The expected name shows that a backslash separates folders whatever the platform, that
    // the upper-case extension is recognised, and that the unknown key "extra" is ignored.
    const auto r = call("classify_file", R"({"path":"C:\\Users\\a\\Desktop\\Report.PDF","extra":1})");
    EXPECT_FALSE(r.refused);
    EXPECT_EQ(r.text,
              R"({"ok":true,"msg":"","data":{"name":"Report.PDF","algo":2,"label":"最佳压缩（文本类）","store":false}})");
}

TEST(Bridge, EmptyPasswordIsAPasswordAndNullIsNone) {
    // Both decode; neither is a refusal. (What the body does with them is
    // covered with the archive commands.)
    for (const char* args : {R"({"path":"/nonexistent/x.vl"})", R"({"path":"/nonexistent/x.vl","password":null})",
                             R"({"path":"/nonexistent/x.vl","password":""})"}) {
        // The archive does not exist, so arguments that decode lead to a failure from the body:
        // refused is false while "ok" is false. Had null or the empty string been rejected while
        // decoding, refused would be true.
        const auto r = call("arch_list", args);
        EXPECT_FALSE(r.refused) << args;
        // The parsed value is const, and the library's const operator[] requires the key to exist;
        // it does not insert a null for a missing one.
        const auto j = json::parse(r.text);
        EXPECT_FALSE(j["ok"].get<bool>());
        EXPECT_TRUE(j["data"].is_null());
        EXPECT_FALSE(j["msg"].get<std::string>().empty());
    }
}

TEST(Bridge, InvalidJsonTextIsRefused) {
    // Text that does not parse has no key to blame, so the refusal names the command only. Just
    // the prefix is compared, since what follows describes the parse error.
    const auto r = call("arch_list", "{not json");
    EXPECT_TRUE(r.refused);
    EXPECT_TRUE(r.text.starts_with("invalid args for command `arch_list`: ")) << r.text;
    // The command is looked up before its arguments are parsed: with both wrong, the unknown name
    // is what gets reported.
    EXPECT_EQ(call("nope", "{bad").text, "Command nope not found");
}

TEST(VlInvoke, AnswersRefusalsAndStdin) {
    auto r = vltest::invoke("classify_file", R"({"path":"C:\\Users\\a\\Desktop\\Report.PDF"})");
    // The exit code carries the refused flag out of the process: 0 for an answer, 3 for a refusal.
    // The text on standard output is the same one the in-process calls return.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              R"({"ok":true,"msg":"","data":{"name":"Report.PDF","algo":2,"label":"最佳压缩（文本类）","store":false}})");
    r = vltest::invoke("zip_create", "{}");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "Command zip_create not found");
    r = vltest::invoke("classify_file", "not json at all");
    EXPECT_EQ(r.exit_code, 3);
    // Argument given on the command line, and the {} default.
    r = vltest::run_shell(std::string("'") + VL_INVOKE_PATH + "' classify_file '{\"path\":\"x.mp4\"}'");
    EXPECT_EQ(r.out, R"({"ok":true,"msg":"","data":{"name":"x.mp4","algo":0,"label":"仅打包（媒体/已压缩内容）","store":true}})");
    r = vltest::run_shell(std::string("'") + VL_INVOKE_PATH + "' classify_file");
    // With no argument the driver takes {}, which parses, so the refusal concerns the missing key
    // and not invalid JSON.
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "invalid args `path` for command `classify_file`: command classify_file missing required key path");
}

}  // namespace

namespace {

// Answers are written by hand; they must be byte-identical to what the JSON
// library writes for the same value in compact form.
TEST(Bridge, AnswersMatchTheJsonLibrarysCompactForm) {
    // The names cover the escaping cases: quote and backslash, control characters with a short
    // escape (\t, \n) and without one (\x01, \x1f), \x7f, which JSON does not require to be
    // escaped, text outside ASCII, a character beyond U+FFFF, and a path ending in a slash.
    const char* names[] = {"plain.txt", "q\"uote\\back.md", "ctl\x01\x1f\x7f\t\n\r\b\f.bin", "中文 名.mp4",
                           "\xF0\x9F\x98\x80.zip", "/dir/"};
    for (const char* name : names) {
        const json args = {{"path", std::string("/x/") + name}};
        const auto r = vl::dispatch_command("classify_file", args.dump());
        ASSERT_FALSE(r.refused);
        // Parsing and dumping again gives the library's spelling of the same value. It has to be
        // ordered_json: plain json sorts keys, so "ok","msg","data" would come back as
        // "data","msg","ok" and the comparison would fail.
        EXPECT_EQ(r.text, nlohmann::ordered_json::parse(r.text).dump()) << name;
    }
    const auto r = call("vle_decrypt", R"({"inPath":"/nonexistent\n\"x","outPath":"o","password":"p"})");
    EXPECT_EQ(r.text, nlohmann::ordered_json::parse(r.text).dump());
    // The raw string needs the delimiter x because the message ends in `2)"`, and `)"` would close
    // a plain raw string there. A failure carries "code" between "msg" and "data", a member the
    // successful answers above do not have.
    EXPECT_EQ(r.text, R"x({"ok":false,"msg":"读取失败：No such file or directory (os error 2)","code":"not_found","data":null})x");
}

// The conflict question and the choice through the bridge: the names that
// exist come back as a list, and a skipping extraction reports its count
// under "skipped" (absent from other answers, whose shape stays).
TEST(Bridge, ConflictQuestionAndSkipChoice) {
    vltest::TempDir dir;
    vltest::write_file(dir.path() / "src/a.txt", "new");
    vltest::write_file(dir.path() / "src/b.txt", "new");
    const json made = {{"sources", {dir.str("src/a.txt"), dir.str("src/b.txt")}}, {"outPath", dir.str("x.vl")}};
    // The first 11 characters are exactly {"ok":true, and the rest is left unchecked. This is an
    // ASSERT because the steps below all read the archive made here.
    ASSERT_EQ(call("arch_create", made.dump()).text.substr(0, 11), R"({"ok":true,)");
    vltest::write_file(dir.path() / "out/b.txt", "old");
    json args = {{"path", dir.str("x.vl")}, {"names", {"a.txt", "b.txt"}}, {"outDir", dir.str("out")}};
    // Only b.txt exists in the output folder at this point, so it alone is listed. The question
    // must be asked before the extraction below, which creates a.txt there as well.
    EXPECT_EQ(call("extract_conflicts", args.dump()).text, R"({"ok":true,"msg":"","data":["b.txt"]})");
    args["onConflict"] = "skip";
    // a.txt is written and counts under "ok"; b.txt is left alone and counts under "skipped", not
    // under "failed".
    EXPECT_EQ(call("arch_extract", args.dump()).text,
              R"({"ok":true,"msg":"","data":{"errors":[],"failed":0,"ok":1,"skipped":1}})");
    EXPECT_EQ(vltest::read_file(dir.path() / "out/b.txt"), "old");
    args["onConflict"] = nullptr;  // null: the default, overwrite
    // Both files exist by now, a.txt from the skipping run, and both are overwritten, hence 2
    // under "ok". With nothing skipped the "skipped" member is left out, not written as 0.
    EXPECT_EQ(call("arch_extract", args.dump()).text, R"({"ok":true,"msg":"","data":{"errors":[],"failed":0,"ok":2}})");
    EXPECT_EQ(vltest::read_file(dir.path() / "out/b.txt"), "new");
}

// `all: true` is the same call as naming every entry the listing shows
// unlocked: the same destination, the same answer and the same files, for
// a ZIP with unsafe names made by Python's zipfile, one listed as GBK and a
// sealed .vl whose names only the password reveals. Names given beside it
// are ignored.
TEST(Bridge, AllStandsForEveryUnlockedEntry) {
    const auto zips = vltest::fixture("zips", "tests/unit/zip/make_zips.py");
    vltest::TempDir dir;
    vltest::write_file(dir.path() / "src/a.txt", "a");
    vltest::write_file(dir.path() / "src/sub/b.txt", "b");
    const json made = {{"sources", {dir.str("src/a.txt"), dir.str("src/sub")}}, {"outPath", dir.str("sealed.vl")},
                       {"password", "pw"}};
    ASSERT_EQ(call("arch_create", made.dump()).text.substr(0, 11), R"({"ok":true,)");
    vltest::write_file(dir.path() / "parent/taken", "");
    const json cases[] = {
        {{"path", (zips / "danger.zip").string()}},
        {{"path", (zips / "names.zip").string()}, {"encoding", "gbk"}},
        {{"path", dir.str("sealed.vl")}, {"password", "pw"}},
    };
    int n = 0;
    std::size_t locked = 0;
    for (const json& base : cases) {
        SCOPED_TRACE(base.dump());
        const json listed = json::parse(call("arch_list", base.dump()).text);
        ASSERT_TRUE(listed["ok"].get<bool>());
        json names = json::array();
        for (const auto& e : listed["data"])
            if (!e["danger"].get<bool>()) names.push_back(e["name"]);
        locked += listed["data"].size() - names.size();

        json by_name = base, every = base;
        by_name["names"] = names;
        every["all"] = true;
        every["names"] = {"not/in/it.txt"};
        by_name["parent"] = every["parent"] = dir.str("parent");
        EXPECT_EQ(call("extract_destination", every.dump()).text, call("extract_destination", by_name.dump()).text);

        const std::string a = dir.str("a" + std::to_string(n)), b = dir.str("b" + std::to_string(n++));
        by_name["outDir"] = a;
        every["outDir"] = b;
        const std::string by_name_answer = call("arch_extract", by_name.dump()).text;
        EXPECT_EQ(by_name_answer.substr(0, 11), R"({"ok":true,)");
        EXPECT_EQ(call("arch_extract", every.dump()).text, by_name_answer);
        EXPECT_EQ(vltest::files_and_links(b), vltest::files_and_links(a));
        EXPECT_FALSE(vltest::files_and_links(a).empty());
    }
    EXPECT_GT(locked, 0u);  // the unsafe names were left out, not merely absent
    // The listing's failure is the answer's.
    const json missing = {{"path", dir.str("none.zip")}, {"all", true}, {"outDir", dir.str("x")}};
    EXPECT_EQ(json::parse(call("arch_extract", missing.dump()).text)["code"], "not_found");
}

}  // namespace

namespace {

// A cancelled context reaches every long command through the bridge: each
// answers the fixed failure before doing anything; the short ones ignore it.
TEST(Bridge, CancelledContextAnswersCancelled) {
    vltest::TempDir dir;
    vltest::write_file(dir.path() / "in.txt", "content");
    const std::string in = dir.str("in.txt");
    std::atomic<bool> cancel{true};
    int reports = 0;
    // The context is given a pointer to the flag, and its callback refers to the counter, so both
    // are declared before it and outlive it. The flag is already set when the first command
    // starts.
    vl::OpContext ctx([&](const vl::Progress&) { ++reports; }, &cancel);
    // The archives to extract do not exist and in.txt is not an encrypted file. Without an early
    // check for cancellation these calls would report those problems instead of the cancelled
    // answer. arch_extract appears twice to cover both archive extensions.
    const std::pair<const char*, json> calls[] = {
        {"arch_create", {{"sources", {in}}, {"outPath", dir.str("o.vl")}}},
        {"arch_extract", {{"path", dir.str("o.zip")}, {"names", {"a"}}, {"outDir", dir.str("x")}}},
        {"arch_extract", {{"path", dir.str("o.vl")}, {"names", {"a"}}, {"outDir", dir.str("x")}}},
        {"vle_encrypt", {{"inPath", in}, {"outPath", dir.str("o.vle")}, {"password", "p"}}},
        {"vle_decrypt", {{"inPath", in}, {"outPath", dir.str("o.bin")}, {"password", "p"}}},
    };
    for (const auto& [command, args] : calls) {
        const auto r = vl::dispatch_command(command, args.dump(), ctx);
        EXPECT_FALSE(r.refused);
        EXPECT_EQ(r.text, R"({"ok":false,"msg":"操作已取消","code":"cancelled","data":null})") << command;
    }
    // No progress may be reported either: the commands stop before their first report.
    EXPECT_EQ(reports, 0);
    // Nothing was made: the folder holds its one input.
    EXPECT_EQ(std::distance(vltest::fs::directory_iterator(dir.path()), vltest::fs::directory_iterator()), 1);
    // A refusal stays a refusal, and classifying is not a long command.
    EXPECT_TRUE(vl::dispatch_command("arch_create", "{}", ctx).refused);
    EXPECT_TRUE(vl::dispatch_command("classify_file", R"({"path":"a.txt"})", ctx).text.starts_with(R"({"ok":true,)"));
}

}  // namespace

namespace {

// Sets only what the listing tests vary or compare; the remaining fields keep the defaults of
// ArchEntry.
vl::ArchEntry entry(std::string name, std::uint64_t size) {
    vl::ArchEntry e;
    e.name = std::move(name);
    e.original_size = size;
    e.algo = 1;
    e.algo_label = "ZIP 条目";
    return e;
}

// The listing answer is written while the archive is read: entries handed
// over before a restart are gone from it, and a failure after some entries
// answers the failure alone.
// What the window reads of a listing, from either form of the answer: per
// entry its name, size, label and the three flags; a failure as it is.
json page_view(const std::string& answer) {
    json a = json::parse(answer);
    // A failure is returned whole, so comparing two views also compares the message and code of a
    // failed listing.
    if (!a["ok"].get<bool>()) return a;
    json rows = json::array();
    const json& d = a["data"];
    // An array is the form with one object per entry; otherwise the data is an object of parallel
    // columns, where index i in each column belongs to the same entry.
    if (d.is_array()) {
        // "encrypted" may be absent from an entry and then counts as false; the other members are
        // expected to be there.
        for (const json& e : d)
            rows.push_back({e["name"], e["original_size"], e["algo_label"], e["danger"], e.value("encrypted", false),
                            e["store"]});
        return rows;
    }
    EXPECT_EQ(d["count"].get<std::size_t>(), d["names"].size());
    // "labels" is not among the columns checked for length: it is a table of texts that "label"
    // points into by index, so its size need not match the number of entries.
    for (const char* column : {"sizes", "label", "flags"}) EXPECT_EQ(d[column].size(), d["names"].size()) << column;
    for (std::size_t i = 0; i < d["names"].size(); ++i) {
        // Bit 1 is danger, 2 is encrypted and 4 is store, so 7 sets all three and 5 means danger
        // and store without encryption.
        const unsigned flags = d["flags"][i].get<unsigned>();
        // at() throws on an index past the end of the table, so a wrong label index fails the test
        // instead of reading out of range.
        rows.push_back({d["names"][i], d["sizes"][i], d["labels"].at(d["label"][i].get<std::size_t>()),
                        (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0});
    }
    return rows;
}

TEST(Bridge, ListAnswerKeepsOnlyTheLastListing) {
    vl::ArchEntry odd = entry("../x.bin", 4);
    odd.algo_label = "仅存储";
    odd.danger = odd.encrypted = odd.store = true;
    // The entry with its own label and all three flags set stands between two plain ones, so a
    // column shifted by one place would show up in the comparison.
    const std::vector<vl::ArchEntry> kept = {entry("b.txt", 2), odd, entry("c/d.txt", 3)};
    struct Case {
        const char* what;
        // Stands in for the archive reader. It is run twice per case, once for each form of the
        // answer, so it must hand over the same entries both times.
        std::function<vl::Result<void>(vl::ArchEntrySink&)> list;
        std::string expected;
    } cases[] = {
        {"listed", [&](vl::ArchEntrySink& s) -> vl::Result<void> {
             // Announces two entries but adds three: the expected number is only a hint, and must
             // neither cut the listing short nor end up as its count.
             s.expect(2);
             for (const auto& e : kept) s.add(e);
             return {};
         }, vl::app::success(kept)},
        {"restarted", [&](vl::ArchEntrySink& s) -> vl::Result<void> {
             s.expect(1);
             s.add(entry("stale.txt", 1));
             s.restart();
             s.expect(2);
             for (const auto& e : kept) s.add(e);
             return {};
         }, vl::app::success(kept)},
        {"restarted to nothing", [&](vl::ArchEntrySink& s) -> vl::Result<void> {
             // Adds without announcing a number first, which is allowed. After the restart nothing
             // follows, and the answer must be a successful empty list, not a failure.
             s.add(entry("stale.txt", 1));
             s.restart();
             return {};
         }, vl::app::success(std::vector<vl::ArchEntry>{})},
        {"failed late", [&](vl::ArchEntrySink& s) -> vl::Result<void> {
             // The entries are already written when the failure comes, so the answer has to drop
             // them; none of them may appear beside the message.
             for (const auto& e : kept) s.add(e);
             return vl::fail("读取压缩包条目失败：x");
         }, vl::app::failure(vl::Failure{vl::FailureKind::other, 0, "读取压缩包条目失败：x"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = vl::app::list_answer(c.list);
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(text, nlohmann::ordered_json::parse(text).dump());
        const std::string columns = vl::app::list_columns_answer(c.list);
        EXPECT_EQ(columns, nlohmann::ordered_json::parse(columns).dump());
        // The columns have no expected text of their own; they are held to the per-entry answer,
        // whose exact text was checked above.
        EXPECT_EQ(page_view(columns), page_view(text));
    }
}

// Through the command: the streamed answer of every crafted ZIP, sound,
// damaged or odd, is the answer of the whole listing read through libzip.
TEST(Bridge, ZipListingAnswersAsTheWholeListing) {
    const auto dir = vltest::fixture("zips", "tests/unit/zip/make_zips.py");
    int checked = 0;
    for (const auto& f : vltest::fs::directory_iterator(dir)) {
        if (f.path().extension() != ".zip") continue;
        // Both encodings run on the same archive, since the names read from it can depend on the
        // choice. Automatic detection is requested by leaving "encoding" out, which also tests the
        // default.
        for (const auto enc : {vl::entry_names::NameEncoding::kAuto, vl::entry_names::NameEncoding::kGbk}) {
            SCOPED_TRACE(f.path().string());
            const auto whole = vl::zip_list_through_reader(f.path().string(), enc);
            // Damaged archives are expected to fail, and then the streamed answer must give the
            // very same failure as the whole listing.
            const std::string expected = whole ? vl::app::success(*whole) : vl::app::failure(whole.error());
            json args = {{"path", f.path().string()}};
            if (enc == vl::entry_names::NameEncoding::kGbk) args["encoding"] = "gbk";
            EXPECT_EQ(call("arch_list", args.dump()).text, expected);
            args["columns"] = true;
            EXPECT_EQ(page_view(call("arch_list", args.dump()).text), page_view(expected));
            ++checked;
        }
    }
    // Guards against passing with an empty fixture folder. Each archive counts twice, once per
    // encoding, so at least 20 of them are needed.
    EXPECT_GE(checked, 40);
}

}  // namespace
