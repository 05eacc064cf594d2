// vorla-cli: the engine's commands for people at a terminal and for scripts.
//
//   vorla-cli x ARCHIVE… [-o DIR] [--plain [--overwrite|--skip|--rename]]
//   vorla-cli l ARCHIVE [--json]
//   vorla-cli a OUT SOURCE… [--format FORMAT] [--volume-size SIZE] [--level fast|normal|smallest]
//   vorla-cli t ARCHIVE…
// with -p (ask for the password without echo) or --password-fd N (read it
// from descriptor N) where one is needed, and --encoding for names stored
// without a mark. A password is never taken from the argument list, where
// every user of the machine could read it.
//
// A separate program from the window's: it links no GUI library, so it
// starts at once and runs where there is no display (over ssh, in scripts),
// and `vorla FILE…` keeps meaning "open these files", whatever they are
// called.
//
// Exit status: 0 everything done; 1 some entries failed (or the command was
// cancelled); 2 a usage error; 3 an archive or source could not be opened
// at all, or the destination folder could not be made.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/local_zone.hpp"
#include "app/ui_language.hpp"
#include "base/entry_names.hpp"
#include "base/io/tree.hpp"
#include "engine.hpp"

namespace {

namespace eng = vl::engine;

// The numeric order matters: run_extract() keeps the worst result of several archives with
// std::max, so an archive that cannot be opened (3) outranks failed entries (1).
constexpr int kOk = 0, kSomeFailed = 1, kUsage = 2, kCannotOpen = 3;

// ---- the user's language: Chinese unless the locale names another ----------

bool g_english = false;

// Must run before the first call of T(), which reads the flag each time.
void pick_language() { g_english = vl::app::ui_language() == vl::app::UiLanguage::en; }

// One text in both languages; the engine's own messages stay as they are.
std::string_view T(std::string_view zh, std::string_view en) { return g_english ? en : zh; }

// ---- cancelling: the first SIGINT or SIGTERM asks the engine to stop --------

std::atomic<bool> g_cancel{false};

// Only sets a flag, as little else is allowed inside a signal handler. Relaxed order is enough
// because no other data is handed over with it.
extern "C" void on_stop_signal(int) { g_cancel.store(true, std::memory_order_relaxed); }

void catch_stop_signals() {
    struct sigaction sa{};
    sa.sa_handler = &on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND restores the default action after the first signal, so a second one of the same
    // kind ends the program even if the engine has not stopped yet. SA_RESTART resumes an
    // interrupted read, so the password loops do not take a signal for the end of input.
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

// ---- output ------------------------------------------------------------------

void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void err(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

// Counts in 1024s, with one decimal below 10 and none from there on: 1536 gives "1.5 KB", 10240
// gives "10 KB".
std::string human_size(std::uint64_t n) {
    static const char* units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    if (n < 1024) return std::to_string(n) + " B";
    double v = double(n);
    int u = 0;
    // The bound on `u` keeps it at the last unit, so the largest sizes stay in PB with more
    // digits.
    while (v >= 1024 && u < 5) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return buf;
}

// A one-line bar on standard error while a command runs, drawn only when
// that is a terminal: piped or redirected output stays clean.
class Bar {
public:
    // Decided once: when standard error is no terminal, draw() and clear() write nothing.
    Bar() : on_(::isatty(STDERR_FILENO) == 1) {}
    // Wipes a bar still on screen when the command function returns.
    ~Bar() { clear(); }

    void draw(const vl::Progress& p) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        // Time runs from the first report, not from construction, so a password prompt before it
        // does not lower the rate.
        if (!started_) {
            started_ = true;
            start_ = now;
        }
        const double secs = std::chrono::duration<double>(now - start_).count();
        // A total of 0 means there is nothing to divide by; the bar then shows 0%.
        const int pct = p.total ? int(p.done * 100 / p.total) : 0;
        int width = 80;
        // Asked again at each draw, so a resized window is followed. A failed query or a width of
        // 20 columns or less leaves the 80 assumed above.
        if (winsize ws{}; ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) width = ws.ws_col;
        // A quarter of the width, kept within 10 to 30 cells: 80 columns give 20 cells, 200 give
        // 30.
        const int cells = std::min(30, std::max(10, width / 4));
        // The carriage return redraws over the previous bar, and the padding holds the percentage
        // at three places so the bracket does not move.
        std::string line = "\r" + std::string(pct < 10 ? "  " : pct < 100 ? " " : "") + std::to_string(pct) + "% [";
        const int full = p.total ? int(p.done * std::uint64_t(cells) / p.total) : 0;
        line += std::string(std::size_t(full), '#') + std::string(std::size_t(cells - full), ' ') + "] ";
        line += human_size(p.done);
        // The wait avoids a wild rate from the first moments, and a division by zero on the very
        // first draw, where `secs` is 0.
        if (secs > 0.5) line += "  " + human_size(std::uint64_t(double(p.done) / secs)) + "/s";
        // The test on `done` guards the division, and total > done keeps the unsigned subtraction
        // from wrapping.
        if (secs > 2 && p.done > 0 && p.total > p.done) {
            // Assumes the average speed so far holds: 25 of 100 bytes after 10 seconds leaves 10 *
            // 75 / 25 = 30 seconds, shown as 0:30.
            const auto left = std::uint64_t(secs * double(p.total - p.done) / double(p.done));
            line += "  " + std::string(T("剩余 ", "ETA ")) + std::to_string(left / 60) + ":" +
                    (left % 60 < 10 ? "0" : "") + std::to_string(left % 60);
        }
        // The name as far as the line has room, counted in code points.
        std::size_t room = std::size_t(std::max(0, width - 1 - int(line.size())));
        if (room > 4 && !p.name.empty()) {
            std::string name = "  ";
            std::size_t cps = 0;
            for (std::size_t i = 0; i < p.name.size() && cps + 2 < room / 2; ++i) {
                name += p.name[i];
                if ((std::uint8_t(p.name[i]) & 0xC0) != 0x80) ++cps;
            }
            line += name;
        }
        // Erases to the end of the line, or the tail of a longer previous bar would stay visible.
        line += "\x1b[K";
        err(line);
        drawn_ = true;
    }
    // Call this before printing anything else, so that the text starts on an empty line. Repeated
    // calls do nothing until the next draw().
    void clear() {
        if (on_ && drawn_) err("\r\x1b[K");
        drawn_ = false;
    }

private:
    bool on_;
    bool drawn_ = false;
    bool started_ = false;
    std::chrono::steady_clock::time_point start_;
};

// ---- passwords ---------------------------------------------------------------

// How this run gets a password: never, by asking on the terminal, or from a
// descriptor.
struct PasswordSource {
    bool ask = false;
    // A negative number means no descriptor was given; 0 is valid and reads from standard input.
    int fd = -1;
    std::optional<std::string> known;  // read once, used for every archive
};

// Reads one line from the terminal with echo off; nothing when there is no
// terminal or the user ends the input.
std::optional<std::string> ask_tty(std::string_view prompt) {
    // Opens the controlling terminal itself, so a password can be typed while the standard streams
    // are redirected.
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return std::nullopt;
    termios old{};
    const bool term = ::tcgetattr(tty, &old) == 0;
    if (term) {
        // Changes a copy; `old` must stay as read, since it is what gets put back at the end.
        termios quiet = old;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // With echo off, the newline alone is still shown, so the next output does not continue on
        // the prompt's line.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    (void)!::write(tty, prompt.data(), prompt.size());
    std::string line;
    char c;
    // Tells an empty line (Enter alone, which returns an empty string) from input that ended
    // before a single byte (which returns nothing).
    bool got = false;
    while (::read(tty, &c, 1) == 1) {
        got = true;
        if (c == '\n' || c == '\r') break;
        line += c;
    }
    // Has to come before the close and every return below, otherwise the user's shell would be
    // left without echo.
    if (term) ::tcsetattr(tty, TCSAFLUSH, &old);
    ::close(tty);
    if (!got) return std::nullopt;
    return line;
}

std::optional<std::string> read_fd_line(int fd) {
    std::string line;
    char c;
    ssize_t n;
    bool got = false;
    // One byte at a time on purpose: a buffered read could swallow data after the newline that
    // belongs to a later reader of the same descriptor.
    while ((n = ::read(fd, &c, 1)) == 1) {
        got = true;
        if (c == '\n') break;
        line += c;
    }
    // Nothing at all was read. An empty line is different and gives an empty string.
    if (!got) return std::nullopt;
    // Drops the carriage return of a CRLF line end, which would otherwise become part of the
    // password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Looks at standard input, though the prompt itself goes to /dev/tty: a script with redirected
// input is not stopped by a question it did not ask for with -p.
bool interactive() { return ::isatty(STDIN_FILENO) == 1; }

// The password for one archive: the one read already, from the descriptor,
// or asked (with -p, or when the archive turns out to need one and there is
// a terminal to ask on).
std::optional<std::string> password_for(PasswordSource& src, std::string_view archive, bool needed, bool again) {
    // A descriptor takes precedence and the terminal is never asked. Its line is read on first use
    // and kept, because it cannot be read a second time for the next archive.
    if (src.fd >= 0) {
        if (!src.known) src.known = read_fd_line(src.fd);
        // `again` says the password was wrong, and the descriptor has no other to offer, so the
        // caller has to give up.
        return again ? std::nullopt : src.known;
    }
    // Lets one typed password serve several archives; only a rejected one leads to a new question.
    if (src.known && !again) return src.known;
    // With -p the question always comes; without it, only for an archive that needs a password and
    // with a terminal on standard input.
    if (!src.ask && !(needed && interactive())) return std::nullopt;
    const std::string prompt = std::string(again ? T("密码错误，请重新输入", "Wrong password, try again")
                                                 : T("请输入密码", "Password")) +
                               " (" + std::string(archive) + "): ";
    auto typed = ask_tty(prompt);
    // Remembered before anyone has checked it. entry_password() therefore clears it again when it
    // proves wrong.
    if (typed) src.known = typed;
    return typed;
}

// ---- arguments -----------------------------------------------------------------

struct Options {
    std::string command;
    std::vector<std::string> operands;
    // Empty means the current folder; run_extract() puts "." in its place.
    std::string out_dir;
    bool plain = false;
    // Skipping is this program's default, unlike the JSON argument of the same type in args.cpp,
    // which defaults to overwriting.
    vl::OnConflict on_conflict = vl::OnConflict::kSkip;
    bool json = false;
    // Empty unless --format was given; run_create() then goes by the output name.
    std::string format;
    // 0 stands for no --volume-size; the user cannot type it, since byte_count() refuses 0.
    std::uint64_t volume_size = 0;
    vl::Level level = vl::Level::kNormal;
    PasswordSource password;
    vl::entry_names::NameEncoding encoding = vl::entry_names::NameEncoding::kAuto;
    bool help = false;
};

// An empty or unknown command falls through to the general help at the end, which main() relies on
// after a usage error.
std::string usage_of(std::string_view command) {
    if (command == "x")
        return std::string(T("用法：vorla-cli x 压缩包… [-o 目录] [--plain [--overwrite|--skip|--rename]]\n"
                             "                    [-p | --password-fd N] [--encoding 编码]\n"
                             "解压每个压缩包。默认“智能”放置：只有一个顶层文件夹或文件时直接放进目标目录，\n"
                             "否则放进以压缩包命名的新文件夹；名称已被占用时用「名称 (2)」。\n"
                             "  -o 目录       目标目录（默认：当前目录）\n"
                             "  --plain       直接解压到目标目录，不建文件夹；已存在的文件默认跳过\n"
                             "  --overwrite / --skip / --rename   与 --plain 同用：覆盖、跳过或改名保留两者\n",
                             "usage: vorla-cli x ARCHIVE… [-o DIR] [--plain [--overwrite|--skip|--rename]]\n"
                             "                   [-p | --password-fd N] [--encoding ENC]\n"
                             "Extracts each archive. Smart by default: a single top-level folder or file goes\n"
                             "straight into DIR, anything else into a new folder named after the archive;\n"
                             "a name already taken becomes \"name (2)\".\n"
                             "  -o DIR        where to extract (default: the current folder)\n"
                             "  --plain       straight into DIR, no folder made; existing files are skipped\n"
                             "  --overwrite / --skip / --rename   with --plain: replace, skip or keep both\n"));
    if (command == "l")
        return std::string(T("用法：vorla-cli l 压缩包 [--json] [-p | --password-fd N] [--encoding 编码]\n"
                             "列出压缩包中的条目；--json 输出 JSON 数组。\n",
                             "usage: vorla-cli l ARCHIVE [--json] [-p | --password-fd N] [--encoding ENC]\n"
                             "Lists the entries of an archive; --json prints a JSON array.\n"));
    if (command == "a")
        return std::string(T("用法：vorla-cli a 输出文件 来源… [--format 格式] [--volume-size 大小]\n"
                             "                    [--level fast|normal|smallest] [-p | --password-fd N]\n"
                             "把文件和文件夹打包成 .vl、.zip、.7z、.tar、.tar.gz、.tar.xz 或 .tar.zst\n"
                             "（按输出文件名决定，或用 --format）。\n"
                             "--volume-size 把压缩包分成 输出文件.001、.002… 每卷这么大（如 100M、1G；K/M/G 按 1024）。\n"
                             "-p 会要求输入两次密码：.vl 整包加密，.zip 使用 AES-256，.7z 使用 AES-256 并加密文件名；\n"
                             "tar 不支持密码。\n",
                             "usage: vorla-cli a OUT SOURCE… [--format FORMAT] [--volume-size SIZE]\n"
                             "                   [--level fast|normal|smallest] [-p | --password-fd N]\n"
                             "Packs files and folders into a .vl, .zip, .7z, .tar, .tar.gz, .tar.xz or .tar.zst\n"
                             "archive (by OUT's name, or --format).\n"
                             "--volume-size cuts it into OUT.001, OUT.002, … of SIZE each (e.g. 100M, 1G;\n"
                             "K/M/G count in 1024s).\n"
                             "-p asks for a password twice: .vl archives are sealed, .zip entries use AES-256,\n"
                             ".7z archives AES-256 with their names encrypted; tar takes none.\n"));
    if (command == "t")
        return std::string(T("用法：vorla-cli t 压缩包… [-p | --password-fd N] [--encoding 编码]\n"
                             "检查每个压缩包的每个条目能否完整解出（逐个解码并校验，不写任何文件）。\n",
                             "usage: vorla-cli t ARCHIVE… [-p | --password-fd N] [--encoding ENC]\n"
                             "Tests that every entry of each archive comes out whole (each is decoded and\n"
                             "checked; nothing is written).\n"));
    return std::string(T("用法：vorla-cli 命令 [选项] 参数…\n"
                         "  x  解压      l  列出      a  打包      t  测试\n"
                         "每个命令都有 --help。密码只从终端（-p，不回显）或文件描述符（--password-fd N）读取。\n"
                         "退出码：0 全部成功；1 有条目失败或已取消；2 用法错误；3 无法打开压缩包或来源，或无法建立目标文件夹。\n",
                         "usage: vorla-cli COMMAND [OPTIONS] ARGS…\n"
                         "  x  extract    l  list    a  create    t  test\n"
                         "Each command has --help. Passwords are read from the terminal (-p, no echo) or\n"
                         "from a file descriptor (--password-fd N), never from the command line.\n"
                         "Exit status: 0 all good; 1 some entries failed or cancelled; 2 usage;\n"
                         "3 an archive or source could not be opened, or the destination folder not made.\n"));
}

// The formats --format takes: "vl, zip, tar, …".
std::string format_list() {
    std::string s;
    for (const eng::PackFormatInfo& f : eng::pack_formats()) s += (s.empty() ? "" : ", ") + std::string(f.name);
    return s;
}

// "1048576", "100K", "100M", "4G" (in 1024s); 0 and anything else: none.
std::optional<std::uint64_t> byte_count(std::string_view v) {
    std::uint64_t n = 0;
    std::size_t i = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        // Checked before the multiplication, so that n * 10 + 9 always fits. The price is that the
        // last few values below 2^64 are refused too.
        if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
        n = n * 10 + std::uint64_t(v[i] - '0');
    }
    // No digits at all, as in "M" or an empty string.
    if (i == 0) return std::nullopt;
    unsigned shift = 0;
    // Exactly one character may follow the digits, so "100M" passes and "100MB" does not.
    if (i + 1 == v.size()) {
        const char u = v[i];
        // 64 marks an unknown suffix. It is tested before any shift happens, since shifting a
        // 64-bit value by 64 is undefined.
        shift = u == 'k' || u == 'K' ? 10 : u == 'm' || u == 'M' ? 20 : u == 'g' || u == 'G' ? 30 : 64;
        if (shift == 64) return std::nullopt;
    } else if (i != v.size()) {
        return std::nullopt;
    }
    // Compares against the limit shifted down, so no bits are lost on the way up: "100M" gives 100
    // << 20 = 104857600, while 17179869184G would be 2^64 and is refused.
    if (n == 0 || n > (UINT64_MAX >> shift)) return std::nullopt;
    return n << shift;
}

// Parses argv; a usage error is returned as its text.
std::optional<std::string> parse(int argc, char** argv, Options& o) {
    // Returning nothing means success here; a string is the error to show.
    if (argc < 2) return std::string(T("缺少命令", "missing command"));
    o.command = argv[1];
    if (o.command == "--help" || o.command == "-h" || o.command == "help") {
        o.help = true;
        // An empty command makes usage_of() choose the general help.
        o.command.clear();
        return std::nullopt;
    }
    // Settled before the options, because most of them are tied to a command: --json after x ends
    // up as an unknown option.
    if (o.command != "x" && o.command != "l" && o.command != "a" && o.command != "t")
        return std::string(T("未知命令：", "unknown command: ")) + o.command;
    bool options_done = false;
    // Needed beside `on_conflict`, whose default equals --skip: the value alone would not show
    // that the user gave a flag.
    bool conflict_given = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Takes the next argument and moves `i` past it, so the loop does not see it as an option.
        // The value may itself begin with a dash: "-o -x" names the folder "-x".
        const auto value = [&](std::string_view name) -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            (void)name;
            return std::string(argv[++i]);
        };
        // The empty test has to precede a[0]. A lone "-" is an operand, and so is everything after
        // "--", which is how a file whose name starts with a dash can be given.
        if (options_done || a.empty() || a[0] != '-' || a == "-") {
            o.operands.emplace_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "-o" && o.command == "x") {
            auto v = value(a);
            if (!v) return std::string(T("-o 需要一个目录", "-o needs a folder"));
            o.out_dir = *v;
        } else if (a.starts_with("-o") && a.size() > 2 && o.command == "x") {
            // The joined form: "-oout" names the folder "out".
            o.out_dir = std::string(a.substr(2));
        } else if (a == "--plain" && o.command == "x") {
            o.plain = true;
        } else if ((a == "--overwrite" || a == "--skip" || a == "--rename") && o.command == "x") {
            o.on_conflict = a == "--overwrite" ? vl::OnConflict::kOverwrite
                            : a == "--skip"    ? vl::OnConflict::kSkip
                                               : vl::OnConflict::kRename;
            conflict_given = true;
        } else if (a == "--json" && o.command == "l") {
            o.json = true;
        } else if (a == "--format" && o.command == "a") {
            auto v = value(a);
            // A missing value and an unknown format get the same answer, the list of accepted
            // names.
            if (!v || !eng::pack_format_from(*v))
                return std::string(T("--format 只能是 ", "--format is one of ")) + format_list();
            o.format = *v;
        } else if (a == "--volume-size" && o.command == "a") {
            auto v = value(a);
            const auto size = v ? byte_count(*v) : std::nullopt;
            if (!size) return std::string(T("--volume-size 需要一个大小，如 100M", "--volume-size needs a size, e.g. 100M"));
            o.volume_size = *size;
        } else if (a == "--level" && o.command == "a") {
            auto v = value(a);
            if (!v) return std::string(T("--level 需要一个值", "--level needs a value"));
            if (*v == "fast") o.level = vl::Level::kFast;
            else if (*v == "normal") o.level = vl::Level::kNormal;
            else if (*v == "smallest") o.level = vl::Level::kSmallest;
            else return std::string(T("--level 只能是 fast、normal 或 smallest", "--level is fast, normal or smallest"));
        } else if (a == "-p" || a == "--password") {
            o.password.ask = true;
        } else if (a == "--password-fd") {
            auto v = value(a);
            char* end = nullptr;
            const long fd = v ? std::strtol(v->c_str(), &end, 10) : -1;
            // The order of the tests matters: `end` is still null when no value was given. The end
            // test refuses "3x", and the upper bound keeps the number well inside an int.
            if (!v || v->empty() || *end != '\0' || fd < 0 || fd > 1 << 20)
                return std::string(T("--password-fd 需要一个文件描述符编号", "--password-fd needs a descriptor number"));
            o.password.fd = int(fd);
        } else if (a == "--encoding" && o.command != "a") {
            // Not offered for a, where the command test sends it to the unknown options.
            auto v = value(a);
            auto enc = v ? vl::entry_names::name_encoding_from(*v) : std::nullopt;
            if (!enc) return std::string(T("不支持的文件名编码", "unknown name encoding"));
            o.encoding = *enc;
        } else if (a.starts_with("--password=") || (a.starts_with("-p") && a.size() > 2)) {
            // Comes before the unknown-option branch, which repeats the argument on screen and
            // would show the password there.
            return std::string(T("密码不能写在命令行里（其他用户可以看到）：请用 -p 或 --password-fd",
                                 "a password on the command line is visible to other users: use -p or --password-fd"));
        } else {
            return std::string(T("未知选项：", "unknown option: ")) + std::string(a);
        }
    }
    // Help skips the checks below, so "x --help" needs no archive. A bad option met in the loop
    // has already been reported by then.
    if (o.help) return std::nullopt;
    // Without --plain extraction is smart and takes a new name where one is occupied, so these
    // flags would have no say.
    if (conflict_given && !o.plain)
        return std::string(T("--overwrite/--skip/--rename 只与 --plain 同用", "--overwrite/--skip/--rename go with --plain"));
    if (o.password.ask && o.password.fd >= 0)
        return std::string(T("-p 与 --password-fd 只能选一个", "-p and --password-fd exclude each other"));
    // Creating needs the output and at least one source. run_list() and run_create() index the
    // operands without checking, relying on this.
    const std::size_t need = o.command == "a" ? 2 : 1;
    if (o.operands.size() < need) return std::string(T("缺少参数", "missing arguments"));
    if (o.command == "l" && o.operands.size() != 1) return std::string(T("l 只列一个压缩包", "l lists one archive"));
    return std::nullopt;
}

// ---- the commands ----------------------------------------------------------------

bool cannot_open(const vl::Failure& f) {
    using K = vl::FailureKind;
    // Every other kind counts as not opened, a wrong password among them.
    return f.kind != K::cancelled && f.kind != K::out_of_memory;
}

// Lists `path`, asking for a password while the listing says one is needed
// or wrong (three tries on a terminal). `password` gets the one that opened.
vl::Result<std::vector<vl::ArchEntry>> list_with_password(const std::string& path, Options& o,
                                                           std::optional<std::string>& password) {
    // With -p or a descriptor the password is fetched before the first listing; otherwise the
    // archive is tried without one. `password` is always assigned, so a value left from an earlier
    // use cannot linger.
    password = o.password.ask || o.password.fd >= 0 ? password_for(o.password, path, true, false) : std::nullopt;
    // Leaves only through the returns: at most four listings, the first and three after a new
    // password.
    for (int tries = 0;; ++tries) {
        eng::ListArgs args{path, password, o.encoding};
        auto listed = eng::arch_list(args);
        if (listed) return listed;
        const auto kind = listed.error().kind;
        // Failures a password cannot cure go straight back to the caller.
        if (!vl::asks_password(kind) || tries == 3)
            return listed;
        // Asks with the "wrong password" wording only if one was really tried.
        auto next = password_for(o.password, path, true, kind == vl::FailureKind::wrong_password && password);
        // No password to be had: the listing's own failure is returned, which says why.
        if (!next) return listed;
        password = next;
    }
}

// For archives whose entries are encrypted one by one (ZIP): a password that
// opens them, asked and checked before anything is written.
std::optional<std::string> entry_password(const std::string& path, Options& o, std::optional<std::string> password) {
    // A password that already opened the listing is tried first; one is asked for only when there
    // is none.
    for (int tries = 0; tries < 3; ++tries) {
        if (!password) password = password_for(o.password, path, true, tries > 0);
        if (!password) return std::nullopt;
        vl::OpContext quiet;
        auto check = eng::check_password({path, *password, o.encoding}, quiet);
        // Only a check that ran and found the password wrong leads to another try. If the check
        // itself fails or no password is needed, the current one is handed on.
        if (!check || check->right || !check->needed) return password;
        password.reset();
        // Asking a descriptor again would bring nothing new.
        if (o.password.fd >= 0) break;
        // Forgotten so that the next archive on the command line does not start with the rejected
        // password.
        o.password.known.reset();
        err(std::string(T("密码错误", "Wrong password")) + "\n");
    }
    // None was right. run_extract() still goes on, without a password, and reports what the engine
    // answers.
    return std::nullopt;
}

// Leaves out the entries the listing marks as dangerous; run_extract() works out how many from the
// difference in size.
std::vector<std::string> names_of(const std::vector<vl::ArchEntry>& entries) {
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const auto& e : entries)
        if (!e.danger) names.push_back(e.name);
    return names;
}

void print_lines(const vl::ExtractResult& r) {
    for (const auto& line : r.errors) err("  " + line + "\n");
}

// The parts for failed and skipped appear only when not zero: "3 written, 1 failed".
std::string counts(const vl::ExtractResult& r) {
    std::string s = std::string(T("成功 ", "")) + std::to_string(r.ok) + std::string(T(" 个", " written"));
    if (r.failed) s += std::string(T("，失败 ", ", ")) + std::to_string(r.failed) + std::string(T(" 个", " failed"));
    if (r.skipped)
        s += std::string(T("，已跳过 ", ", ")) + std::to_string(r.skipped) +
             std::string(T(" 个（已存在）", " skipped (already there)"));
    return s;
}

// Serves both x and t. An archive that fails does not stop the ones after it, while cancelling
// ends the whole run; the status only ever rises.
int run_extract(Options& o, bool test) {
    int status = kOk;
    Bar bar;
    std::string parent = o.out_dir.empty() ? "." : o.out_dir;
    for (const std::string& path : o.operands) {
        if (g_cancel.load()) break;
        std::optional<std::string> password;
        auto listed = list_with_password(path, o, password);
        if (!listed) {
            err(path + ": " + listed.error().text + "\n");
            status = std::max(status, cannot_open(listed.error()) ? kCannotOpen : kSomeFailed);
            continue;
        }
        bool encrypted = false;
        // One encrypted entry is enough to need a password, and the same one is used for the whole
        // archive.
        for (const auto& e : *listed) encrypted = encrypted || e.encrypted;
        if (encrypted) password = entry_password(path, o, password);

        eng::ExtractArgs args;
        args.path = path;
        args.names = names_of(*listed);
        args.password = password;
        args.encoding = o.encoding;
        args.out_dir = parent;
        // `on_conflict` still has its default when smart is set, since parse() refuses the
        // conflict flags without --plain.
        args.smart = !o.plain;
        args.on_conflict = o.on_conflict;
        // A test takes every name, unsafe ones too: its lines say so.
        const std::size_t dangerous = test ? 0 : listed->size() - args.names.size();
        // The context refers to `bar` and `g_cancel`, which both outlive it. The flag is how a
        // signal reaches the running engine call.
        vl::OpContext ctx([&](const vl::Progress& p) { bar.draw(p); }, &g_cancel,
                          std::chrono::milliseconds(100));
        auto r = test ? eng::arch_test(eng::TestArgs{path, password, o.encoding}, ctx) : eng::arch_extract(args, ctx);
        bar.clear();
        if (!r) {
            err(path + ": " + r.error().text + "\n");
            status = std::max(status, r.error().kind == vl::FailureKind::cancelled ? kSomeFailed
                                      : cannot_open(r.error())                   ? kCannotOpen
                                                                                 : kSomeFailed);
            // The user asked to stop, so the remaining archives are not touched.
            if (r.error().kind == vl::FailureKind::cancelled) break;
            continue;
        }
        // The engine never received these names and cannot have counted them. With 10 entries
        // listed and 2 dangerous, 8 names go in and 2 are added here, which also makes the exit
        // status 1.
        for (std::size_t i = 0; i < dangerous; ++i) ++r->failed;
        if (test) {
            out(path + ": " + std::string(r->failed ? T("有错误", "errors found") : T("完好", "OK")) + " (" +
                counts(*r) + ")\n");
        } else {
            // The engine's own answer comes first, since smart placement may have made or renamed
            // a folder; otherwise the folder asked for is shown.
            const std::string where = r->placed.empty() ? args.out_dir : r->placed;
            out(path + " → " + where + " (" + counts(*r) + ")\n");
        }
        print_lines(*r);
        if (dangerous)
            err("  " + std::to_string(dangerous) +
                std::string(T(" 个条目路径不安全，已跳过", " entries with unsafe paths were skipped")) + "\n");
        if (r->failed) status = std::max(status, kSomeFailed);
    }
    return status;
}

int run_list(Options& o) {
    const std::string& path = o.operands[0];
    std::optional<std::string> password;
    auto listed = list_with_password(path, o, password);
    if (!listed) {
        err(path + ": " + listed.error().text + "\n");
        return cannot_open(listed.error()) ? kCannotOpen : kSomeFailed;
    }
    // Prints the array alone, without the totals line, so that scripts can parse the whole output.
    if (o.json) {
        nlohmann::json a = nlohmann::json::array();
        for (const auto& e : *listed) {
            a.push_back({{"name", e.name},
                         {"size", e.original_size},
                         {"method", std::string(e.algo_label)},
                         {"folder", vl::entry_names::is_directory_name(e.name)},
                         {"encrypted", e.encrypted},
                         {"unsafe", e.danger}});
        }
        // Entry names may not be valid UTF-8; replace substitutes the bad bytes where dump() would
        // otherwise throw.
        out(a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
        return kOk;
    }
    std::uint64_t files = 0, folders = 0, total = 0;
    std::string text;
    for (const auto& e : *listed) {
        const bool folder = vl::entry_names::is_directory_name(e.name);
        folder ? ++folders : ++files;
        total += e.original_size;
        char size[32];
        // The temporary string behind c_str() lives until the end of this full expression, so the
        // pointer is good for the call.
        std::snprintf(size, sizeof size, "%10s", folder ? "-" : human_size(e.original_size).c_str());
        text += size;
        text += "  ";
        // Two narrow columns before the name: "*" for an encrypted entry, "!" for one with an
        // unsafe path.
        text += e.encrypted ? "*" : " ";
        text += e.danger ? "!" : " ";
        text += " ";
        text += e.name;
        text += "\n";
    }
    out(text);
    out(std::string(T("共 ", "")) + std::to_string(files) + std::string(T(" 个文件，", " files, ")) +
        std::to_string(folders) + std::string(T(" 个文件夹，合计 ", " folders, ")) + human_size(total) + "\n");
    return kOk;
}

int run_create(Options& o) {
    const std::string out_path = o.operands[0];
    eng::CreateArgs args;
    args.out_path = out_path;
    // The first operand is the output, the rest are sources; parse() has made sure there is at
    // least one.
    args.sources.assign(o.operands.begin() + 1, o.operands.end());
    args.level = o.level;
    args.volume_size = o.volume_size;
    std::string fmt = o.format;
    if (fmt.empty()) {
        std::string lower;
        // Lower-cases ASCII letters only, so the bytes of UTF-8 names pass unchanged. The copy
        // serves the comparison; the file keeps the name as typed.
        for (char c : out_path) lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        // The longest name that ends the file's name: "x.tar.gz" is tar.gz, not gz.
        for (const eng::PackFormatInfo& f : eng::pack_formats())
            if (lower.ends_with("." + std::string(f.name)) && f.name.size() > fmt.size()) fmt = f.name;
        // The short endings are not format names themselves, so they are translated by hand.
        if (lower.ends_with(".tgz")) fmt = "tar.gz";
        else if (lower.ends_with(".txz")) fmt = "tar.xz";
        else if (lower.ends_with(".tzst")) fmt = "tar.zst";
        if (fmt.empty()) {
            err(std::string(T("无法从文件名判断格式，请用 --format ", "cannot tell the format from the name, use --format ")) +
                format_list() + ": " + out_path + "\n");
            return kUsage;
        }
    }
    // Dereferenced without a test: `fmt` was checked by parse(), comes from the format table or is
    // one of the three tar names set above.
    args.format = *eng::pack_format_from(fmt);
    if (o.password.fd >= 0) {
        args.password = read_fd_line(o.password.fd);
        // An empty password is refused, not taken as a wish for no encryption.
        if (!args.password || args.password->empty()) {
            err(std::string(T("没有读到密码", "no password was read")) + "\n");
            return kUsage;
        }
    } else if (o.password.ask) {
        auto first = ask_tty(std::string(T("设置密码：", "New password: ")));
        // There is no archive yet to test a password against, so typing it twice is the only guard
        // against a slip. The second question is left out when the first got no answer.
        auto second = first ? ask_tty(std::string(T("再输入一次：", "Repeat it: "))) : std::nullopt;
        if (!first || !second || first->empty()) {
            err(std::string(T("没有读到密码", "no password was read")) + "\n");
            return kUsage;
        }
        if (*first != *second) {
            err(std::string(T("两次输入的密码不一致", "the passwords differ")) + "\n");
            return kUsage;
        }
        args.password = first;
    }
    Bar bar;
    vl::OpContext ctx([&](const vl::Progress& p) { bar.draw(p); }, &g_cancel, std::chrono::milliseconds(100));
    auto r = eng::arch_create(args, ctx);
    bar.clear();
    if (!r) {
        err(out_path + ": " + r.error().text + "\n");
        const auto k = r.error().kind;
        // Narrower than cannot_open(): only a missing path or a refused access counts as 3, any
        // other failure as 1.
        return k == vl::FailureKind::not_found || k == vl::FailureKind::permission ? kCannotOpen : kSomeFailed;
    }
    out(r->out_path + ": " + std::to_string(r->count) + std::string(T(" 个文件，", " files, ")) +
        human_size(r->total_original) + " → " + human_size(r->total_compressed) +
        (r->volumes > 1 ? std::string(T("，", ", ")) + std::to_string(r->volumes) + std::string(T(" 个分卷", " volumes"))
                        : std::string()) +
        (r->encrypted ? std::string(T("，已加密", ", encrypted")) : std::string()) + "\n");
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    vl::app::pin_local_time_zone();
    // Before parse(), whose error texts are already chosen by language.
    pick_language();
    Options o;
    if (auto bad = parse(argc, argv, o)) {
        err("vorla-cli: " + *bad + "\n");
        err(usage_of(o.command));
        return kUsage;
    }
    if (o.help) {
        out(usage_of(o.command));
        return kOk;
    }
    // Installed only now, so that during parsing and help a signal simply ends the program.
    catch_stop_signals();
    if (o.command == "x") return run_extract(o, false);
    if (o.command == "t") return run_extract(o, true);
    if (o.command == "l") return run_list(o);
    // parse() lets only four commands through, so what remains is a.
    return run_create(o);
}
