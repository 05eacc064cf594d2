// The window shell on GTK 3 and WebKitGTK: one application window with one web
// view, the page set served from memory on its own secure scheme, page calls
// answered through one script message handler (engine commands on the command
// worker's thread), the native dialogs, dropped files and files handed over
// by later launches.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialog_options.hpp"
#include "app/keyring_calls.hpp"
#include "app/shell.hpp"
#include "app/worker.hpp"
#include "engine.hpp"
#include "base/messages.hpp"
#include "base/text.hpp"

namespace vl::app {

namespace {

// The name of the page's message handler: window.webkit.messageHandlers.vl.
constexpr const char* kHandlerName = "vl";

struct Shell {
    const ShellBuilder* builder = nullptr;
    const AppConfig* config = nullptr;
    std::string origin;  // "vorla://app/"
    UiLanguage language = UiLanguage::zh;  // the desktop's, told to the page in its address
    GtkApplication* app = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool page_loaded = false;
    int exit_status = 0;
    std::unique_ptr<CommandWorker> worker;  // jobs: one at a time, with progress and cancel
    std::unique_ptr<CommandWorker> looker;  // listings and checks, answered while a job runs
    std::unique_ptr<CommandWorker> keyring;  // the password book's calls, which wait on the session bus
    SavedPasswordRefs saved_refs;           // saved passwords that opened something, by reference
    // The job the page started last, until it answers: a page loaded anew
    // (after its web process died) finds it here and waits for its answer.
    struct Job {
        unsigned serial = 0;
        std::string command;
        nlohmann::json args;  // without the password
        std::optional<ProgressReport> last;
        std::vector<std::pair<WebKitScriptMessageReply*, JSCContext*>> waiters;
    };
    std::optional<Job> job;
    unsigned job_serial = 0;
    // The listing of the archive on the command line, started with the
    // program so that the page, once loaded, finds it made (prelist).
    struct Prelisting {
        nlohmann::json args;  // the call it answers: the page's first listing
        std::string stamp;    // the archive as it was when listing started
        std::optional<Reply> answer;
        std::optional<std::pair<WebKitScriptMessageReply*, JSCContext*>> waiter;
        guint expiry = 0;
    };
    std::optional<Prelisting> prelisting;
    // Big answers until the page fetches them (answer_call), by number.
    std::map<unsigned, std::string> held_answers;
    unsigned held_serial = 0;
    bool quitting = false;              // the user chose to cancel the running command and quit
    GtkWidget* close_question = nullptr;  // the "cancel and quit?" dialog while it is shown
    std::vector<std::string> waiting_files;  // handed over before the page was up
    bool drag_over = false;
    // Entries dragged out of the list, while the drag lasts: what to write
    // once a drop target asks for them, and what was written.
    struct DragOut {
        vl::engine::EntriesOutArgs args;
        std::optional<vl::engine::EntriesOut> written;
        bool failed = false;
        WebKitScriptMessageReply* reply = nullptr;  // the page's call, answered when the drag ends
        JSCContext* context = nullptr;
    };
    std::optional<DragOut> drag_out;
    // Files opened for the page, watched while the window is open: an
    // opened entry that the application changes goes back to the page.
    struct Watch;
    std::map<std::string, std::unique_ptr<Watch>> watches;
};

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

int fatal(Shell& shell, const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    shell.exit_status = 1;
    return 1;
}

// ---- the embedded page set -------------------------------------------------

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// The path below the page set's origin at which the page fetches a held
// answer: /.answer/N.
constexpr std::string_view kAnswerPath = "/.answer/";

void respond(WebKitURISchemeRequest* request, const Shell& shell, GBytes* bytes, std::string_view type) {
    GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    GPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), gint64(g_bytes_get_size(bytes))));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(shell.config->csp).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A held answer, once: its text goes to the page straight from the string
// it was written into, which is freed (and the freed memory handed back to
// the system) once the page has read it.
void serve_answer(WebKitURISchemeRequest* request, Shell& shell, std::string_view number) {
    unsigned id = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), id);
    const auto it = error == std::errc{} && end == number.data() + number.size() ? shell.held_answers.find(id)
                                                                                 : shell.held_answers.end();
    if (it == shell.held_answers.end()) return finish_with_error(request, "no such answer");
    auto* text = new std::string(std::move(it->second));
    shell.held_answers.erase(it);
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(), [](gpointer p) {
        delete static_cast<std::string*>(p);
        ::malloc_trim(0);
    }, text);
    respond(request, shell, bytes, "application/json; charset=utf-8");
    g_bytes_unref(bytes);
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);

    // Only the page set's own origin is served; "vorla://app" without a path
    // counts as its root.
    const std::string_view root = std::string_view(shell.origin).substr(0, shell.origin.size() - 1);
    if (!uri.starts_with(root) || (uri.size() > root.size() && uri[root.size()] != '/' && uri[root.size()] != '?'))
        return finish_with_error(request, "not part of the page set");
    const std::string_view path = uri.substr(root.size());
    if (path.starts_with(kAnswerPath)) return serve_answer(request, shell, path.substr(kAnswerPath.size()));

    const EmbeddedFile* file = resolve_request(shell.config->pages, path, shell.config->entry);
    if (file == nullptr) return finish_with_error(request, "not part of the page set");
    Result<Bytes> content = inflate_file(*file);
    if (!content) return finish_with_error(request, content.error().text);

    const std::string_view type = content_type_for(file->path, *content);
    auto* owned = new Bytes(std::move(*content));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
    respond(request, shell, bytes, type);
    g_bytes_unref(bytes);
}

// ---- the desktop's dark preference ---------------------------------------------

// The web view shows the page dark (prefers-color-scheme) when GTK's
// gtk-application-prefer-dark-theme is on or the theme is a dark variant.
// Desktops that say "dark" only through the newer colour-scheme setting
// (GNOME 42 and later) leave both alone for GTK 3 programs: that setting
// is followed here, live. An explicit choice in GTK's own settings wins.
void follow_color_scheme(GSettings* desktop, const char*, gpointer) {
    GtkSettings* gtk = gtk_settings_get_default();
    if (gtk == nullptr) return;
    char* scheme = g_settings_get_string(desktop, "color-scheme");
    const bool dark = scheme != nullptr && std::string_view(scheme) == "prefer-dark";
    g_free(scheme);
    g_object_set(gtk, "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
}

void watch_color_scheme() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (schema == nullptr) return;
    const bool has_key = g_settings_schema_has_key(schema, "color-scheme");
    g_settings_schema_unref(schema);
    if (!has_key) return;
    GtkSettings* gtk = gtk_settings_get_default();
    gboolean already = FALSE;
    if (gtk != nullptr) g_object_get(gtk, "gtk-application-prefer-dark-theme", &already, nullptr);
    if (already) return;
    GSettings* desktop = g_settings_new("org.gnome.desktop.interface");  // kept for the program's life
    follow_color_scheme(desktop, nullptr, nullptr);
    g_signal_connect(desktop, "changed::color-scheme", G_CALLBACK(follow_color_scheme), nullptr);
}

// The page to show (the job page in a job window) in the desktop's
// language: Chinese is the page's own, any other is asked for as English.
std::string page_uri(const Shell& shell) {
    const std::string page =
        shell.builder->job_json.empty() ? shell.config->entry_uri() : shell.config->origin() + "job.html";
    return shell.language == UiLanguage::zh ? page : page + "?lang=en";
}

// ---- page calls --------------------------------------------------------------

std::string to_text(JSCValue* value) {
    char* s = jsc_value_to_string(value);
    std::string out = s != nullptr ? s : "";
    g_free(s);
    return is_valid_utf8(out) ? out : utf8_lossy(out);
}

GPtr<JSCValue> member(JSCValue* object, const char* name) {
    return GPtr<JSCValue>(jsc_value_object_get_property(object, name));
}

// The value as JSON text; undefined and values JSON cannot hold become null.
std::string to_json(JSCValue* value) {
    char* s = jsc_value_to_json(value, 0);
    std::string out = s != nullptr ? s : "null";
    g_free(s);
    return out;
}

void reply_text(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    GPtr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
}

void reply_error(WebKitScriptMessageReply* reply, const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
}

// Answers from this size on are fetched by the page (serve_answer): the
// reply carries only their number. As a reply's value, the text of a
// 250,000-entry listing (9 MB) was copied into the window's script engine,
// serialised and copied again into the message, some 50 MB at once in the
// window process, and left to that engine's collector afterwards.
constexpr std::size_t kFetchedAnswer = 256 * 1024;

// The answer of a command to one waiting call.
void answer_call(Shell& shell, WebKitScriptMessageReply* reply, JSCContext* context, Reply answer) {
    if (answer.refused) {
        reply_error(reply, answer.text);
    } else if (answer.text.size() >= kFetchedAnswer) {
        const unsigned id = ++shell.held_serial;
        shell.held_answers.emplace(id, std::move(answer.text));
        GPtr<JSCValue> number(jsc_value_new_number(context, double(id)));
        webkit_script_message_reply_return_value(reply, number.get());
    } else {
        reply_text(reply, context, answer.text);
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
}

// ---- the listing made ahead -------------------------------------------------------

// An unclaimed listing made ahead is dropped after this long: the page asks
// for it within a second of its start, or not at all.
constexpr guint kPrelistingKeptMs = 30000;

// Drops the listing made ahead, unless a call waits for it (that call is
// answered when it ends).
void drop_prelisting(Shell& shell) {
    if (!shell.prelisting || shell.prelisting->waiter) return;
    if (shell.prelisting->expiry != 0) g_source_remove(shell.prelisting->expiry);
    shell.prelisting.reset();
}

// Lists the archive named on the command line while the web view loads the
// page: the page's first call, arch_list of it in columns without a
// password, then finds its answer made or on its way, instead of starting
// it 0.2 s after its own start.
void prelist(Shell& shell, const std::string& path) {
    if (!is_valid_utf8(path)) return;  // never handed to the page (send_files)
    auto stamp = vl::engine::archive_stamp(path);
    if (!stamp) return;  // not there: the page says so in its own time
    Shell::Prelisting p;
    p.args = {{"path", path}, {"password", nullptr}, {"columns", true}};
    p.stamp = std::move(*stamp);
    p.expiry = g_timeout_add(kPrelistingKeptMs, +[](gpointer data) -> gboolean {
        Shell& s = *static_cast<Shell*>(data);
        if (s.prelisting) s.prelisting->expiry = 0;
        drop_prelisting(s);
        return G_SOURCE_REMOVE;
    }, &shell);
    const std::string args = p.args.dump();
    shell.prelisting = std::move(p);
    shell.looker->submit("arch_list", args, [&shell](Reply answer) {
        if (!shell.prelisting) return;
        if (auto w = std::exchange(shell.prelisting->waiter, std::nullopt)) {
            drop_prelisting(shell);
            answer_call(shell, w->first, w->second, std::move(answer));
        } else {
            shell.prelisting->answer = std::move(answer);
        }
    });
}

// Whether the listing made ahead answers this call: the same arguments, and
// the archive unchanged since. The call is then answered (now or once the
// listing ends) and true returned; any other listing drops it.
bool answer_from_prelisting(Shell& shell, const std::string& command, const std::string& args_json,
                            WebKitScriptMessageReply* held, JSCContext* context) {
    if (!shell.prelisting || shell.prelisting->waiter || command != "arch_list") return false;
    const nlohmann::json args = nlohmann::json::parse(args_json, nullptr, false);
    auto stamp = vl::engine::archive_stamp(shell.prelisting->args["path"].get<std::string>());
    if (args != shell.prelisting->args || !stamp || *stamp != shell.prelisting->stamp) {
        drop_prelisting(shell);
        return false;
    }
    if (auto answer = std::exchange(shell.prelisting->answer, std::nullopt)) {
        drop_prelisting(shell);
        answer_call(shell, held, context, std::move(*answer));
    } else {
        shell.prelisting->waiter.emplace(held, context);
    }
    return true;
}

// What a job is doing, for a page that did not start it: its command, where
// it reads and writes, whether it had a password (never the password), and
// its last progress report. Only those few values are taken from the
// arguments: a list of names may run to megabytes.
Shell::Job start_job(Shell& shell, const std::string& command, JSCValue* args) {
    Shell::Job job;
    job.serial = ++shell.job_serial;
    job.command = command;
    job.args = nlohmann::json::object();
    if (!jsc_value_is_object(args)) return job;
    for (const char* key : {"path", "inPath", "outPath", "outDir"}) {
        GPtr<JSCValue> v = member(args, key);
        if (jsc_value_is_string(v.get())) job.args[key] = to_text(v.get());
    }
    GPtr<JSCValue> pw = member(args, "password");
    if (jsc_value_is_string(pw.get())) job.args["sealed"] = !to_text(pw.get()).empty();
    GPtr<JSCValue> saved = member(args, "savedPassword");
    if (jsc_value_is_string(saved.get())) job.args["sealed"] = true;
    return job;
}

// invoke: the engine's answer as JSON text, or the refusal as the error.
// Byte arrays lose their kind on the way from the page (they arrive as plain
// objects), so the host script marks a call made with bytes as {bytes: true}.
void handle_invoke(Shell& shell, JSCValue* message, WebKitScriptMessageReply* reply) {
    const ShellBuilder& b = *shell.builder;
    if (b.command_handler == nullptr || b.bytes_refusal == nullptr) return reply_error(reply, "no command handler");
    const std::string command = to_text(member(message, "cmd").get());
    GPtr<JSCValue> args = member(message, "args");
    GPtr<JSCValue> bytes = member(message, "bytes");
    const bool bytes_payload = jsc_value_to_boolean(bytes.get()) || jsc_value_is_array_buffer(args.get()) ||
                               jsc_value_is_typed_array(args.get());
    if (bytes_payload) {
        const Reply answer = b.bytes_refusal(command);
        return reply_error(reply, answer.text);
    }
    // The answer comes back on the UI thread; the reply and its context are
    // held until then.
    WebKitScriptMessageReply* held = webkit_script_message_reply_ref(reply);
    auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    std::string args_json = to_json(args.get());
    if (b.is_job != nullptr && !b.is_job(command)) {
        if (answer_from_prelisting(shell, command, args_json, held, context)) return;
        shell.looker->submit(command, std::move(args_json), [&shell, held, context](Reply answer) {
            answer_call(shell, held, context, std::move(answer));
        });
        return;
    }
    shell.job = start_job(shell, command, args.get());
    const unsigned serial = shell.job->serial;
    shell.worker->submit(command, std::move(args_json), [&shell, serial, held, context](Reply answer) {
        if (shell.job && shell.job->serial == serial) {
            for (auto& [waiter, waiter_context] : shell.job->waiters) answer_call(shell, waiter, waiter_context, answer);
            shell.job.reset();
        }
        answer_call(shell, held, context, std::move(answer));
    });
}

// job: the job that runs (or waits) now, as {command, args, progress}, or
// null. A page that loads while a job runs shows it from this.
void handle_job(const Shell& shell, JSCValue* message, WebKitScriptMessageReply* reply) {
    if (!shell.job) {
        GPtr<JSCValue> none(jsc_value_new_null(jsc_value_get_context(message)));
        webkit_script_message_reply_return_value(reply, none.get());
        return;
    }
    nlohmann::json out{{"command", shell.job->command}, {"args", shell.job->args}, {"progress", nullptr}};
    if (const auto& p = shell.job->last)
        out["progress"] = {{"phase", p->phase}, {"done", p->done}, {"total", p->total}, {"name", p->name}};
    reply_text(reply, jsc_value_get_context(message),
               out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// job-wait: answers with the running job's own answer once it ends (a
// refusal as the error), or at once with null when no job runs.
void handle_job_wait(Shell& shell, JSCValue* message, WebKitScriptMessageReply* reply) {
    if (!shell.job) {
        GPtr<JSCValue> none(jsc_value_new_null(jsc_value_get_context(message)));
        webkit_script_message_reply_return_value(reply, none.get());
        return;
    }
    shell.job->waiters.emplace_back(webkit_script_message_reply_ref(reply),
                                    JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
}

// copy: puts text on the clipboard.
void handle_copy(JSCValue* message, WebKitScriptMessageReply* reply) {
    const std::string text = to_text(member(message, "text").get());
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), gint(text.size()));
    GPtr<JSCValue> none(jsc_value_new_null(jsc_value_get_context(message)));
    webkit_script_message_reply_return_value(reply, none.get());
}

// cancel: asks the running command to stop; its own call answers "操作已取消".
void handle_cancel(const Shell& shell, JSCValue* message, WebKitScriptMessageReply* reply) {
    shell.worker->cancel_running();
    GPtr<JSCValue> none(jsc_value_new_null(jsc_value_get_context(message)));
    webkit_script_message_reply_return_value(reply, none.get());
}

// A native message box over the window that nobody waits for.
void show_message(const Shell& shell, const std::string& text) {
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(shell.window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                            GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), std::string(shell.config->window.title).c_str());
    gtk_window_set_modal(GTK_WINDOW(box), TRUE);
    g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(box);
}

// alert: a native message box that the page does not wait for.
void handle_alert(const Shell& shell, JSCValue* message, WebKitScriptMessageReply* reply) {
    show_message(shell, to_text(member(message, "text").get()));
    GPtr<JSCValue> none(jsc_value_new_null(jsc_value_get_context(message)));
    webkit_script_message_reply_return_value(reply, none.get());
}

bool on_wayland([[maybe_unused]] GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
    return display != nullptr && GDK_IS_WAYLAND_DISPLAY(display);
#else
    return false;
#endif
}

// What an application started for the user is launched with: the display's
// own context. Through it the application is told who asked for it (a
// startup notification on X11, an xdg-activation token on Wayland), so that
// its window comes up in front and focused; without one, a Wayland desktop
// that prevents focus stealing shows it behind this window, or only as a
// notice that it is ready.
GAppLaunchContext* launch_context(const Shell& shell) {
    GdkDisplay* display = shell.window != nullptr ? gtk_widget_get_display(shell.window) : gdk_display_get_default();
    if (display == nullptr) return nullptr;
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(display);
    // The page's call carries no event of its own: the toolkit then goes by
    // the user's last input (its time on X11, its serial on Wayland), which
    // is the click or key that asked.
    gdk_app_launch_context_set_timestamp(context, gtk_get_current_event_time());
    return G_APP_LAUNCH_CONTEXT(context);
}

// The startup id handed to the file manager with the folder to show: on
// Wayland an activation token, without which a desktop that prevents focus
// stealing leaves the file manager's window behind this one. Empty on X11,
// where an id starts a startup notification that only the file manager can
// end (one that ignores it leaves the busy pointer up for half a minute),
// and where the desktop gives no token.
std::string file_manager_startup_id(const Shell& shell) {
    if (shell.window == nullptr || !on_wayland(gtk_widget_get_display(shell.window))) return "";
    GPtr<GAppInfo> manager(g_app_info_get_default_for_type("inode/directory", FALSE));
    GPtr<GAppLaunchContext> launch(launch_context(shell));
    if (!manager || !launch) return "";
    char* id = g_app_launch_context_get_startup_notify_id(launch.get(), manager.get(), nullptr);
    std::string out = id != nullptr ? id : "";
    g_free(id);
    return out;
}

// reveal: shows the folder of `path` in the file manager, with the file
// selected where the file manager offers that (its D-Bus interface), else
// the folder alone through the desktop's default handler.
void handle_reveal(const Shell& shell, JSCValue* message, WebKitScriptMessageReply* reply) {
    const std::string path = to_text(member(message, "path").get());
    GPtr<GFile> file(g_file_new_for_path(path.c_str()));
    char* uri = g_file_get_uri(file.get());
    bool shown = false;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        const char* uris[] = {uri, nullptr};
        GVariant* answer = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, file_manager_startup_id(shell).c_str()), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
        if (answer != nullptr) {
            shown = true;
            g_variant_unref(answer);
        }
        g_object_unref(bus);
    }
    g_free(uri);
    GError* error = nullptr;
    if (!shown) {
        GPtr<GFile> parent(g_file_get_parent(file.get()));
        char* folder = g_file_get_uri(parent ? parent.get() : file.get());
        shown = gtk_show_uri_on_window(GTK_WINDOW(shell.window), folder, GDK_CURRENT_TIME, &error) != FALSE;
        g_free(folder);
    }
    if (!shown) {
        reply_error(reply, std::string("无法打开文件夹：") + (error != nullptr ? error->message : path));
        if (error != nullptr) g_error_free(error);
        return;
    }
    GPtr<JSCValue> none(jsc_value_new_null(jsc_value_get_context(message)));
    webkit_script_message_reply_return_value(reply, none.get());
}

// A file dialog waiting for the user; the page's call is answered when it closes.
struct PendingDialog {
    GtkFileChooserNative* chooser = nullptr;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    bool as_array = false;
    bool makes_folder = false;  // the folder mode with a name field, which creates the folder it names
    struct timespec opened{};   // when the dialog was shown
};

// A folder the dialog itself created, still empty, goes again: extraction
// makes its folder when it writes the first entry, so that a wrong password
// or a failure leaves no empty folder behind. A folder that was there before
// the dialog opened has an older birth (or, where the file system keeps no
// birth time, change) time and stays.
void unmake_new_empty_folder(const std::string& path, const struct timespec& opened) {
    struct statx sx{};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_CTIME, &sx) != 0) return;
    if (!S_ISDIR(sx.stx_mode)) return;
    const struct statx_timestamp made = (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime : sx.stx_ctime;
    const bool before = made.tv_sec < opened.tv_sec || (made.tv_sec == opened.tv_sec && made.tv_nsec < opened.tv_nsec);
    if (!before) (void)::rmdir(path.c_str());  // fails, and keeps it, unless it is empty
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* f = files; f != nullptr; f = f->next) paths.emplace_back(static_cast<const char*>(f->data));
        g_slist_free_full(files, g_free);
        if (pending->makes_folder && paths.size() == 1) unmake_new_empty_folder(paths[0], pending->opened);
    }
    const Result<std::string> answer = chosen_paths_json(paths, pending->as_array);
    if (answer) reply_text(pending->reply, pending->context, *answer);
    else reply_error(pending->reply, answer.error().text);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    g_object_unref(pending->chooser);
}

void handle_file_dialog(const Shell& shell, bool save, JSCValue* message, WebKitScriptMessageReply* reply) {
    const DialogRequest req = parse_dialog_options(save, to_json(member(message, "options").get()));
    // A proposed new folder needs the folder mode with a name field.
    const GtkFileChooserAction action = save                    ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : !req.new_folder.empty() ? GTK_FILE_CHOOSER_ACTION_CREATE_FOLDER
                                        : req.directory           ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title =
        !req.title.empty() ? req.title : std::string(default_dialog_title(req, shell.language));
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(shell.window), action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_local_only(fc, TRUE);
    gtk_file_chooser_set_select_multiple(fc, req.multiple);
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (!req.current_folder.empty()) gtk_file_chooser_set_current_folder(fc, req.current_folder.c_str());
        if (!req.current_name.empty()) gtk_file_chooser_set_current_name(fc, req.current_name.c_str());
    } else if (!req.current_folder.empty()) {
        gtk_file_chooser_set_current_folder(fc, req.current_folder.c_str());
    }
    if (!req.new_folder.empty()) gtk_file_chooser_set_current_name(fc, req.new_folder.c_str());
    if (!req.directory) {
        for (const FileFilter& f : req.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const std::string& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
            gtk_file_chooser_add_filter(fc, filter);
        }
    }

    auto* pending = new PendingDialog{chooser, webkit_script_message_reply_ref(reply),
                                      JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                      !save && req.multiple};
    pending->makes_folder = action == GTK_FILE_CHOOSER_ACTION_CREATE_FOLDER;
    // The clock file times are stamped with.
    ::clock_gettime(CLOCK_REALTIME_COARSE, &pending->opened);
    g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// ---- from the shell to the page -------------------------------------------

// Dispatches a CustomEvent named `name` on the page's window with `detail`.
// The detail is JSON text, which is also a valid script expression.
void page_event(const Shell& shell, const char* name, const nlohmann::json& detail) {
    if (shell.view == nullptr || !shell.page_loaded) return;
    const std::string script = std::string("window.dispatchEvent(new CustomEvent(") + nlohmann::json(name).dump() +
                               ", {detail: " + detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                               "}));";
    webkit_web_view_evaluate_javascript(shell.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void send_progress(const Shell& shell, const ProgressReport& p) {
    page_event(shell, "vl-progress", {{"phase", p.phase}, {"done", p.done}, {"total", p.total}, {"name", p.name}});
}

// Files for the page: from the command line or a later launch ("launch"), or
// dropped on the window ("drop", with the drop position in page pixels).
void send_files(Shell& shell, std::vector<std::string> paths, const char* source, int x = -1, int y = -1) {
    std::vector<std::string> readable;
    for (std::string& p : paths) {
        if (is_valid_utf8(p)) readable.push_back(std::move(p));
        else show_message(shell, std::string(msg::kUnreadablePath) + utf8_lossy(p));
    }
    if (readable.empty()) return;
    if (!shell.page_loaded) {
        for (std::string& p : readable) shell.waiting_files.push_back(std::move(p));
        return;
    }
    page_event(shell, "vl-files", {{"paths", readable}, {"source", source}, {"x", x}, {"y", y}});
}

// ---- drops -------------------------------------------------------------------

// A point of the window (the drop target) in the page's pixels. They differ
// where the toolkit draws the window's frame itself, as on Wayland: there
// the window's own coordinates include its shadow and title bar.
std::pair<int, int> page_point(const Shell& shell, int x, int y) {
    int px = x;
    int py = y;
    if (shell.view == nullptr ||
        !gtk_widget_translate_coordinates(shell.window, GTK_WIDGET(shell.view), x, y, &px, &py))
        return {x, y};
    return {px, py};
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    // Entries dragged out of this window are not dropped back into it.
    if (gtk_drag_get_source_widget(context) == shell.window) {
        gdk_drag_status(context, GdkDragAction(0), time);
        return TRUE;
    }
    shell.drag_over = true;
    const auto [px, py] = page_point(shell, x, y);
    page_event(shell, "vl-drag", {{"over", true}, {"x", px}, {"y", py}});
    return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    if (!shell.drag_over) return;
    shell.drag_over = false;
    page_event(shell, "vl-drag", {{"over", false}, {"x", -1}, {"y", -1}});
}

// Only files of this computer are taken: file:// URIs without a host (or
// naming this host). Anything else is refused with a message.
void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint, guint,
                           gpointer user) {
    Shell& shell = *static_cast<Shell*>(user);
    if (gtk_drag_get_source_widget(context) == shell.window) return;
    std::vector<std::string> paths;
    bool foreign = false;
    char** uris = gtk_selection_data_get_uris(data);
    for (char** u = uris; u != nullptr && *u != nullptr; ++u) {
        char* scheme = g_uri_parse_scheme(*u);
        const bool is_file = scheme != nullptr && g_ascii_strcasecmp(scheme, "file") == 0;
        g_free(scheme);
        char* host = nullptr;
        char* path = is_file ? g_filename_from_uri(*u, &host, nullptr) : nullptr;
        const bool local = path != nullptr && (host == nullptr || g_ascii_strcasecmp(host, "localhost") == 0 ||
                                               g_strcmp0(host, g_get_host_name()) == 0);
        if (local) paths.emplace_back(path);
        else foreign = true;
        g_free(host);
        g_free(path);
    }
    g_strfreev(uris);
    if (uris == nullptr) foreign = true;  // text or something else that is not a list of files
    if (foreign) show_message(shell, "只能拖入本机文件");
    const auto [px, py] = page_point(shell, x, y);
    if (!paths.empty()) send_files(shell, std::move(paths), "drop", px, py);
}

void accept_drops(Shell& shell) {
    // The window is the drop target; the view would otherwise open a dropped
    // file as a page.
    gtk_drag_dest_unset(GTK_WIDGET(shell.view));
    gtk_drag_dest_set(shell.window, GtkDestDefaults(GTK_DEST_DEFAULT_MOTION | GTK_DEST_DEFAULT_DROP), nullptr, 0,
                      GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(shell.window);
    g_signal_connect(shell.window, "drag-motion", G_CALLBACK(on_drag_motion), &shell);
    g_signal_connect(shell.window, "drag-leave", G_CALLBACK(on_drag_leave), &shell);
    g_signal_connect(shell.window, "drag-data-received", G_CALLBACK(on_drag_data_received), &shell);
}

// ---- closing while a command runs ---------------------------------------------

enum { kResponseQuit = 1, kResponseContinue = 2 };

void finish_quitting(Shell& shell) {
    if (shell.window != nullptr) gtk_widget_destroy(shell.window);
}

void on_close_answer(GtkDialog* dialog, gint response, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    shell.close_question = nullptr;
    if (response != kResponseQuit) return;
    shell.quitting = true;
    if (!shell.worker->busy()) return finish_quitting(shell);
    shell.worker->cancel_running();  // the window goes once the command has wound down
}

// Closing while idle is immediate; while a command runs the user is asked.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    if (!shell.worker || !shell.worker->busy()) return FALSE;
    if (shell.quitting || shell.close_question != nullptr) return TRUE;
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(shell.window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                            GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                            "正在处理文件，确定要取消并退出吗？");
    gtk_dialog_add_buttons(GTK_DIALOG(box), "继续", kResponseContinue, "取消任务并退出", kResponseQuit, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(box), kResponseContinue);
    gtk_window_set_title(GTK_WINDOW(box), std::string(shell.config->window.title).c_str());
    gtk_window_set_modal(GTK_WINDOW(box), TRUE);
    g_signal_connect(box, "response", G_CALLBACK(on_close_answer), &shell);
    shell.close_question = box;
    gtk_widget_show(box);
    return TRUE;
}

// Moves files to the desktop's trash (GIO): {paths}. Answers the paths that
// could not be moved, each with the reason, as "path: reason" lines; none
// when all went.
void handle_trash(JSCValue* message, WebKitScriptMessageReply* reply) {
    GPtr<JSCValue> list = member(message, "paths");
    nlohmann::json failed = nlohmann::json::array();
    if (list && jsc_value_is_array(list.get())) {
        GPtr<JSCValue> length(jsc_value_object_get_property(list.get(), "length"));
        const int n = jsc_value_to_int32(length.get());
        for (int i = 0; i < n; ++i) {
            GPtr<JSCValue> item(jsc_value_object_get_property_at_index(list.get(), guint(i)));
            const std::string path = to_text(item.get());
            GPtr<GFile> file(g_file_new_for_path(path.c_str()));
            GError* error = nullptr;
            if (!g_file_trash(file.get(), nullptr, &error)) {
                failed.push_back(path + ": " + (error != nullptr ? error->message : "?"));
                if (error != nullptr) g_error_free(error);
            }
        }
    }
    reply_text(reply, jsc_value_get_context(message), failed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// ---- opened entries that change ----------------------------------------------

// What a file looked like when last seen: a change is told only when this
// differs, so that an application that merely reads it (or writes a swap
// file beside it) asks nothing.
struct FileLook {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileLook&) const = default;
};

FileLook look_at(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return {true, st.st_ino, st.st_size, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Editors save in several steps (a temporary file renamed over the old one,
// or a truncate and some writes): the folder holding the file is watched,
// and the change is told once the folder has been quiet this long.
constexpr guint kSettleMs = 600;

struct Shell::Watch {
    Shell* shell = nullptr;
    std::string path;
    GPtr<GFileMonitor> monitor;
    guint timer = 0;
    FileLook seen;
    ~Watch() {
        if (timer != 0) g_source_remove(timer);
        if (monitor) {
            g_signal_handlers_disconnect_by_data(monitor.get(), this);
            g_file_monitor_cancel(monitor.get());
        }
    }
};

gboolean on_watch_settled(gpointer data) {
    auto& w = *static_cast<Shell::Watch*>(data);
    w.timer = 0;
    const FileLook now = look_at(w.path);
    // Gone (moved away, or between the steps of a save that has not ended):
    // nothing to tell until it is back.
    if (!now.exists || now == w.seen) return G_SOURCE_REMOVE;
    w.seen = now;
    page_event(*w.shell, "vl-opened-changed", {{"path", w.path}});
    return G_SOURCE_REMOVE;
}

void on_watch_event(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent, gpointer data) {
    auto& w = *static_cast<Shell::Watch*>(data);
    if (w.timer != 0) g_source_remove(w.timer);
    w.timer = g_timeout_add(kSettleMs, on_watch_settled, &w);
}

// Starts watching a private file just handed to an application; a file
// opened again keeps the watch it has.
void watch_opened(Shell& shell, const std::string& path) {
    if (shell.watches.contains(path)) return;
    auto w = std::make_unique<Shell::Watch>();
    w->shell = &shell;
    w->path = path;
    w->seen = look_at(path);
    char* parent = g_path_get_dirname(path.c_str());
    GPtr<GFile> folder(g_file_new_for_path(parent));
    g_free(parent);
    GError* error = nullptr;
    w->monitor.reset(g_file_monitor_directory(folder.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, &error));
    if (!w->monitor) {
        // The file still opens; only its changes go unnoticed.
        if (error != nullptr) g_error_free(error);
        return;
    }
    g_signal_connect(w->monitor.get(), "changed", G_CALLBACK(on_watch_event), w.get());
    shell.watches.emplace(path, std::move(w));
}

// The private file at `path` (written by entry_open), or nothing when the
// page names a file outside the private folder: the page cannot start
// programs on other files.
std::optional<std::string> private_file(const std::string& path) {
    const auto mine = vl::engine::private_folder();
    if (!mine || !path.starts_with(*mine + "/") || path.find("/../") != std::string::npos) return std::nullopt;
    return path;
}

// Opens a file entry_open wrote with the desktop's default application:
// {path}. Only files below this process's private folder are opened.
void handle_open_file(Shell& shell, JSCValue* message, WebKitScriptMessageReply* reply) {
    const std::string path = to_text(member(message, "path").get());
    if (!private_file(path)) {
        reply_error(reply, std::string(vl::msg::kCannotOpen) + path);
        return;
    }
    GPtr<GFile> file(g_file_new_for_path(path.c_str()));
    char* uri = g_file_get_uri(file.get());
    GError* error = nullptr;
    GPtr<GAppLaunchContext> launch(launch_context(shell));
    const bool opened = g_app_info_launch_default_for_uri(uri, launch.get(), &error) != FALSE;
    g_free(uri);
    if (!opened) {
        reply_error(reply, std::string(vl::msg::kCannotOpen) + (error != nullptr ? error->message : path));
        if (error != nullptr) g_error_free(error);
        return;
    }
    watch_opened(shell, path);
    reply_text(reply, jsc_value_get_context(message), "null");
}

// keyring: one call of the password book, {action, args}, answered as a
// command is (keyring_calls.hpp); it runs on the book's own lane, so that a
// keyring that is slow to answer holds up neither the window nor a job.
void handle_keyring(Shell& shell, JSCValue* message, WebKitScriptMessageReply* reply) {
    const std::string action = to_text(member(message, "action").get());
    GPtr<JSCValue> args = member(message, "args");
    WebKitScriptMessageReply* held = webkit_script_message_reply_ref(reply);
    auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    shell.keyring->submit(action, jsc_value_is_object(args.get()) ? to_json(args.get()) : "{}",
                          [&shell, held, context](Reply answer) { answer_call(shell, held, context, std::move(answer)); });
}

// recent: the archives this program opened, through the desktop's list of
// recent files (GtkRecentManager), so that they show there too.
//   {action: "list"}         [{path, name, exists}] newest first, this program's only
//   {action: "add", path}    puts the file at the top of the list
//   {action: "remove", path} takes it off the list
void handle_recent(const Shell& shell, JSCValue* message, WebKitScriptMessageReply* reply) {
    constexpr std::size_t kShown = 10;
    const std::string action = to_text(member(message, "action").get());
    GtkRecentManager* recent = gtk_recent_manager_get_default();
    const std::string app_name(shell.config->window.title);
    if (action == "add" || action == "remove") {
        const std::string path = to_text(member(message, "path").get());
        if (path.empty() || path[0] != '/') return reply_error(reply, "recent: not an absolute path");
        GPtr<GFile> file(g_file_new_for_path(path.c_str()));
        char* uri = g_file_get_uri(file.get());
        if (action == "add") {
            gboolean uncertain = FALSE;
            char* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
            char* mime = type != nullptr ? g_content_type_get_mime_type(type) : nullptr;
            GtkRecentData data{};
            data.mime_type = mime != nullptr ? mime : const_cast<char*>("application/octet-stream");
            data.app_name = const_cast<char*>(app_name.c_str());
            data.app_exec = const_cast<char*>("vorla %f");
            gtk_recent_manager_add_full(recent, uri, &data);
            g_free(mime);
            g_free(type);
        } else {
            gtk_recent_manager_remove_item(recent, uri, nullptr);
        }
        g_free(uri);
        return reply_text(reply, jsc_value_get_context(message), "null");
    }
    if (action != "list") return reply_error(reply, "unknown recent call " + action);
    struct Item {
        std::string path, name;
        bool exists;
        time_t when;
    };
    std::vector<Item> items;
    GList* all = gtk_recent_manager_get_items(recent);
    for (GList* l = all; l != nullptr; l = l->next) {
        auto* info = static_cast<GtkRecentInfo*>(l->data);
        if (gtk_recent_info_is_local(info) && gtk_recent_info_has_application(info, app_name.c_str())) {
            GPtr<GFile> file(g_file_new_for_uri(gtk_recent_info_get_uri(info)));
            char* path = g_file_get_path(file.get());
            if (path != nullptr && is_valid_utf8(path)) {
                time_t when = 0;
                gtk_recent_info_get_application_info(info, app_name.c_str(), nullptr, nullptr, &when);
                items.push_back(Item{path, gtk_recent_info_get_display_name(info),
                                     gtk_recent_info_exists(info) != FALSE, when});
            }
            g_free(path);
        }
        gtk_recent_info_unref(info);
    }
    g_list_free(all);
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.when > b.when; });
    if (items.size() > kShown) items.resize(kShown);
    nlohmann::json out = nlohmann::json::array();
    for (const Item& i : items) out.push_back({{"path", i.path}, {"name", i.name}, {"exists", i.exists}});
    reply_text(reply, jsc_value_get_context(message), out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A chooser waiting for the user: the file it is for and the page's call.
struct PendingChooser {
    Shell* shell = nullptr;
    std::string path;
    GPtr<GFile> file;
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
};

void on_app_chosen(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingChooser> pending(static_cast<PendingChooser*>(data));
    GPtr<GAppInfo> app(response == GTK_RESPONSE_OK ? gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog)) : nullptr);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    std::string answer = "null";
    if (app) {
        GList files{pending->file.get(), nullptr, nullptr};
        GError* error = nullptr;
        GPtr<GAppLaunchContext> launch(launch_context(*pending->shell));
        if (g_app_info_launch(app.get(), &files, launch.get(), &error)) {
            watch_opened(*pending->shell, pending->path);
            answer = nlohmann::json(g_app_info_get_id(app.get()) != nullptr ? g_app_info_get_id(app.get()) : "").dump();
        } else {
            reply_error(pending->reply, std::string(vl::msg::kCannotOpen) + (error != nullptr ? error->message : "?"));
            if (error != nullptr) g_error_free(error);
            webkit_script_message_reply_unref(pending->reply);
            g_object_unref(pending->context);
            return;
        }
    }
    reply_text(pending->reply, pending->context, answer);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
}

// 打开方式…: the desktop's application chooser for a file entry_open wrote,
// {path}; the chosen application opens it. Answers the application's id,
// or null when the user backed out.
void handle_open_with(Shell& shell, JSCValue* message, WebKitScriptMessageReply* reply) {
    const std::string path = to_text(member(message, "path").get());
    if (!private_file(path)) return reply_error(reply, std::string(vl::msg::kCannotOpen) + path);
    auto* pending = new PendingChooser;
    pending->shell = &shell;
    pending->path = path;
    pending->file.reset(g_file_new_for_path(path.c_str()));
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    GtkWidget* dialog = gtk_app_chooser_dialog_new(GTK_WINDOW(shell.window), GTK_DIALOG_MODAL, pending->file.get());
    gtk_window_set_title(GTK_WINDOW(dialog), "打开方式");
    g_signal_connect(dialog, "response", G_CALLBACK(on_app_chosen), pending);
    gtk_widget_show(dialog);
}

// ---- dragging entries out ------------------------------------------------------

// Answers the page's drag-out call: {dropped: whether a target took the files}.
void finish_drag_out(Shell& shell, bool dropped) {
    if (!shell.drag_out) return;
    Shell::DragOut& d = *shell.drag_out;
    // A drag that came to nothing leaves nothing behind.
    if (!dropped && d.written) vl::engine::remove_private(d.written->folder);
    if (d.reply != nullptr) {
        reply_text(d.reply, d.context, nlohmann::json{{"dropped", dropped}}.dump());
        webkit_script_message_reply_unref(d.reply);
        g_object_unref(d.context);
    }
    shell.drag_out.reset();
}

// The drop target asks for the files: they are written now, not when the
// drag starts, so that a drag dropped nowhere writes nothing.
void on_drag_out_data(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
    Shell& shell = *static_cast<Shell*>(user);
    if (!shell.drag_out || shell.drag_out->failed) return;
    Shell::DragOut& d = *shell.drag_out;
    if (!d.written) {
        OpContext none;
        auto out = vl::engine::entries_out(d.args, none);
        if (!out) {
            d.failed = true;
            show_message(shell, out.error().text);
            return;
        }
        d.written = std::move(*out);
    }
    std::vector<std::string> uris;
    for (const std::string& p : d.written->paths) {
        GPtr<GFile> file(g_file_new_for_path(p.c_str()));
        char* uri = g_file_get_uri(file.get());
        uris.emplace_back(uri);
        g_free(uri);
    }
    std::vector<gchar*> list;
    for (std::string& u : uris) list.push_back(u.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, list.data());
}

gboolean on_drag_out_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer user) {
    finish_drag_out(*static_cast<Shell*>(user), false);
    return FALSE;  // no animation back: the rows stay where they were
}

void on_drag_out_end(GtkWidget*, GdkDragContext*, gpointer user) {
    Shell& shell = *static_cast<Shell*>(user);
    if (!shell.drag_out) return;
    finish_drag_out(shell, shell.drag_out->written.has_value() && !shell.drag_out->failed);
}

std::vector<std::string> text_list(JSCValue* list) {
    std::vector<std::string> out;
    if (list == nullptr || !jsc_value_is_array(list)) return out;
    GPtr<JSCValue> length(jsc_value_object_get_property(list, "length"));
    const int n = jsc_value_to_int32(length.get());
    for (int i = 0; i < n; ++i) {
        GPtr<JSCValue> item(jsc_value_object_get_property_at_index(list, guint(i)));
        out.push_back(to_text(item.get()));
    }
    return out;
}

// drag-out {path, names, items, password?, encoding?}: starts a drag of
// the entries out of the window, offering text/uri-list (GTK's own drag
// source: X11 and Wayland alike). Answers {dropped} when the drag ends.
// A drag the page starts itself (HTML5, text/uri-list in its dataTransfer)
// also reaches file managers through this web view, but needs the files
// on disk before the drag begins; this one writes them only when a target
// asks. XDND direct save is not offered: Wayland has nothing like it and
// of the file managers only Thunar asks for it, while every one of them
// copies from a list of files.
void handle_drag_out(Shell& shell, JSCValue* message, WebKitScriptMessageReply* reply) {
    if (shell.drag_out) finish_drag_out(shell, false);
    Shell::DragOut d;
    d.args.path = to_text(member(message, "path").get());
    d.args.names = text_list(member(message, "names").get());
    d.args.items = text_list(member(message, "items").get());
    GPtr<JSCValue> pw = member(message, "password");
    if (jsc_value_is_string(pw.get())) d.args.password = to_text(pw.get());
    // A saved password the page knows only by its reference.
    GPtr<JSCValue> saved = member(message, "savedPassword");
    if (jsc_value_is_string(saved.get()))
        if (auto secret = shell.saved_refs.get(to_text(saved.get()))) d.args.password = std::move(*secret);
    GPtr<JSCValue> enc = member(message, "encoding");
    if (jsc_value_is_string(enc.get()))
        d.args.encoding = entry_names::name_encoding_from(to_text(enc.get())).value_or(entry_names::NameEncoding::kAuto);
    if (d.args.items.empty()) return reply_error(reply, "nothing to drag");
    d.reply = webkit_script_message_reply_ref(reply);
    d.context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    shell.drag_out = std::move(d);
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    GdkEvent* event = gtk_get_current_event();
    GdkDragContext* context =
        gtk_drag_begin_with_coordinates(shell.window, targets, GDK_ACTION_COPY, 1, event, -1, -1);
    if (event != nullptr) gdk_event_free(event);
    gtk_target_list_unref(targets);
    if (context == nullptr) return finish_drag_out(shell, false);
    gtk_drag_set_icon_name(context, "text-x-generic", 0, 0);
}

void accept_drags_out(Shell& shell) {
    g_signal_connect(shell.window, "drag-data-get", G_CALLBACK(on_drag_out_data), &shell);
    g_signal_connect(shell.window, "drag-failed", G_CALLBACK(on_drag_out_failed), &shell);
    g_signal_connect(shell.window, "drag-end", G_CALLBACK(on_drag_out_end), &shell);
}

// A job window's page asks for its job, and tells how it ended: `status`
// (a number) becomes the process's exit status.
void handle_launch_job(Shell& shell, JSCValue* message, WebKitScriptMessageReply* reply) {
    const auto status = member(message, "status");
    if (status && jsc_value_is_number(status.get())) shell.exit_status = jsc_value_to_int32(status.get());
    const std::string& job = shell.builder->job_json;
    reply_text(reply, jsc_value_get_context(message), job.empty() ? "null" : job);
}

// Every call of the host script arrives here, on the UI thread: an object
// {op, ...}. Each call is answered, now or when its dialog closes.
gboolean on_page_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    if (!jsc_value_is_object(message)) {
        reply_error(reply, "malformed host call");
        return TRUE;
    }
    const std::string op = to_text(member(message, "op").get());
    const bool dialogs = shell.builder->dialogs;
    if (op == "invoke") handle_invoke(shell, message, reply);
    else if (op == "cancel") handle_cancel(shell, message, reply);
    else if (op == "job") handle_job(shell, message, reply);
    else if (op == "job-wait") handle_job_wait(shell, message, reply);
    else if (op == "copy") handle_copy(message, reply);
    else if (op == "launch-job") handle_launch_job(shell, message, reply);
    else if (op == "trash") handle_trash(message, reply);
    else if (op == "keyring") handle_keyring(shell, message, reply);
    else if (dialogs && op == "recent") handle_recent(shell, message, reply);
    else if (dialogs && op == "open-file") handle_open_file(shell, message, reply);
    else if (dialogs && op == "open-with") handle_open_with(shell, message, reply);
    else if (dialogs && op == "drag-out") handle_drag_out(shell, message, reply);
    else if (dialogs && op == "reveal") handle_reveal(shell, message, reply);
    else if (dialogs && op == "alert") handle_alert(shell, message, reply);
    else if (dialogs && (op == "open" || op == "save")) handle_file_dialog(shell, op == "save", message, reply);
    else reply_error(reply, "unknown host operation " + op);
    return TRUE;
}

// ---- what the view may do ---------------------------------------------------

bool own_page(const Shell& shell, std::string_view uri) {
    const std::string_view root = std::string_view(shell.origin).substr(0, shell.origin.size() - 1);
    return uri.starts_with(shell.origin) || uri == root || uri == "about:blank";
}

// Only the page set may be shown: links to other origins, dropped files and
// new windows lead nowhere, and nothing is ever downloaded.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    const Shell& shell = *static_cast<Shell*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // The page is the program, not a document: reloading it or going
            // back would throw away what it shows, and a job running below it
            // would go on unseen. The shell itself only ever loads it anew.
            const WebKitNavigationType how = webkit_navigation_action_get_navigation_type(action);
            const bool user_move = how == WEBKIT_NAVIGATION_TYPE_RELOAD || how == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD;
            if (uri != nullptr && own_page(shell, uri) && !user_move) webkit_policy_decision_use(decision);
            else webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        default:
            return FALSE;
    }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    // A page loaded anew never asks for the answers held for the one before.
    if (event == WEBKIT_LOAD_STARTED) shell.held_answers.clear();
    if (event != WEBKIT_LOAD_FINISHED) return;
    shell.page_loaded = true;
    if (!shell.waiting_files.empty()) send_files(shell, std::exchange(shell.waiting_files, {}), "launch");
}

// A web process that dies before the page ever showed means the view cannot
// start; later the page is loaded again rather than leaving an empty window.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                             : "was terminated";
    if (!shell.page_loaded) {
        fatal(shell, std::string("the web view could not start: its web process ") + why);
        gtk_widget_destroy(shell.window);
        return;
    }
    // A page that brings its process down again before it finishes loading
    // ends the program instead of looping.
    std::fprintf(stderr, "the web process %s; loading the page again\n", why);
    shell.page_loaded = false;
    webkit_web_view_load_uri(view, page_uri(shell).c_str());
}

GtkWidget* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return GTK_WIDGET(static_cast<Shell*>(data)->view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const Shell& shell = *static_cast<Shell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(shell.config->product_name).c_str());
    webkit_application_info_set_version(info, 0, 1, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// ---- the window ------------------------------------------------------------------

GdkPixbuf* load_icon(const AppConfig& config) {
    if (config.icon == nullptr) return nullptr;
    const Result<Bytes> png = inflate_file(*config.icon);
    if (!png) return nullptr;
    GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return nullptr;
    const bool ok = gdk_pixbuf_loader_write(loader.get(), png->data(), png->size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    return pixbuf != nullptr ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

WebKitWebView* create_view(Shell& shell) {
    const AppConfig& config = *shell.config;
    // A regular (not private) browsing context: the web view keeps its own
    // data under the application identifier, as a system web view does.
    WebKitWebContext* context = webkit_web_context_new();
    if (context == nullptr) return nullptr;
    webkit_web_context_register_uri_scheme(context, std::string(config.scheme).c_str(), &serve_page_file, &shell,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(config.scheme).c_str());
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
    if (shell.builder->automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                     G_CALLBACK(on_page_call), &shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    // The page is flat HTML and CSS: painted on the processor it keeps a
    // steady frame rate everywhere, while composited through GL it stalls for
    // hundreds of milliseconds a frame wherever GL is software (virtual
    // machines, remote sessions, no driver), e.g. while a progress bar moves.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, "is-controlled-by-automation",
                                              gboolean(shell.builder->automation), nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    if (view == nullptr) return nullptr;

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
    // The web engine's own menu (Back, Reload, …) belongs to a browser; the
    // page shows its own where it has one.
    g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                          WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
    return view;
}


// A task from the command worker's thread, run on the UI thread.
gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The window's first size, but no larger than the monitor's work area (a
// small screen at 200 % has fewer logical pixels than the size asks for),
// and never below the minimum size. The size is the page's; the title bar
// comes on top of it, drawn by the toolkit (Wayland) or the window manager
// (X11). On Wayland the work area is the whole monitor: nothing tells a
// program where the desktop's panels are, so room is left for a usual one
// (GNOME's top bar is 32 pixels, a KDE panel 44).
void fit_default_size(GtkWindow* window, int width, int height, int min_width, int min_height) {
    constexpr int kTitleBar = 40;  // GTK's own is 37, a window manager's frame less
    constexpr int kPanel = 48;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor != nullptr) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        const int room = area.height - kTitleBar - (on_wayland(display) ? kPanel : 0);
        if (area.width > 0) width = std::max(min_width, std::min(width, area.width));
        if (area.height > 0) height = std::max(min_height, std::min(height, room));
    }
    gtk_window_set_default_size(window, width, height);
}

// The one window, made on the first activation or hand-over.
bool ensure_window(Shell& shell) {
    if (shell.window != nullptr) return true;
    const AppConfig& config = *shell.config;
    const WindowConfig& w = config.window;
    shell.window = gtk_application_window_new(shell.app);
    GtkWindow* window = GTK_WINDOW(shell.window);
    gtk_window_set_title(window, std::string(w.title).c_str());
    gtk_window_set_role(window, std::string(w.label).c_str());
    const bool job = !shell.builder->job_json.empty();
    GdkGeometry hints{};
    hints.min_width = job ? 420 : w.min_width;
    hints.min_height = job ? 300 : w.min_height;
    fit_default_size(window, job ? 560 : w.width, job ? 420 : w.height, hints.min_width, hints.min_height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, w.resizable);
    gtk_window_set_position(window, w.centred ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    if (GdkPixbuf* icon = load_icon(config)) {
        gtk_window_set_icon(window, icon);
        gtk_window_set_default_icon(icon);  // the dialogs carry it too
        g_object_unref(icon);
    }

    shell.view = create_view(shell);
    if (shell.view == nullptr) {
        gtk_widget_destroy(shell.window);
        shell.window = nullptr;
        fatal(shell, "cannot create the web view");
        return false;
    }
    gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
    if (job) {
        // The job page's 关闭 button (window.close()) closes the window as
        // its title bar would; a job window takes no dropped files.
        g_signal_connect(shell.view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                             Shell& s = *static_cast<Shell*>(data);
                             if (s.window != nullptr) gtk_window_close(GTK_WINDOW(s.window));
                         }),
                         &shell);
        // Its title tells how far the job is, in the task bar too.
        g_signal_connect(shell.view, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                             Shell& s = *static_cast<Shell*>(data);
                             const char* title = webkit_web_view_get_title(view);
                             if (s.window != nullptr && title != nullptr && *title != '\0')
                                 gtk_window_set_title(GTK_WINDOW(s.window), title);
                         }),
                         &shell);
    } else {
        accept_drops(shell);
        accept_drags_out(shell);
    }
    g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_delete_event), &shell);
    g_signal_connect(shell.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         Shell& s = *static_cast<Shell*>(data);
                         s.window = nullptr;
                         s.view = nullptr;
                         s.watches.clear();
                     }),
                     &shell);

    webkit_web_view_load_uri(shell.view, page_uri(shell).c_str());
    gtk_widget_show_all(shell.window);
    gtk_window_present(window);
    gtk_widget_grab_focus(GTK_WIDGET(shell.view));
    return true;
}

void on_activate(GApplication*, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    if (shell.window != nullptr) gtk_window_present(GTK_WINDOW(shell.window));
    else ensure_window(shell);
}

// Files from this launch's command line, or handed over by a later launch.
void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    const bool had_window = shell.window != nullptr;
    if (!ensure_window(shell)) return;
    if (had_window) gtk_window_present(GTK_WINDOW(shell.window));
    std::vector<std::string> paths;
    for (gint i = 0; i < count; ++i) {
        char* p = g_file_get_path(files[i]);
        if (p != nullptr) paths.emplace_back(p);
        g_free(p);
    }
    // Only the instance that shows them lists ahead: a later launch hands its
    // files over and ends.
    if (!had_window && !paths.empty() && shell.builder->job_json.empty()) prelist(shell, paths.front());
    send_files(shell, std::move(paths), "launch");
}

}  // namespace

int run_shell(const ShellBuilder& builder, const AppConfig& config) {
    Shell shell;
    shell.builder = &builder;
    shell.config = &config;
    shell.origin = config.origin();
    shell.language = ui_language();
    // Entries opened by a window that ended without closing (a crash) go now.
    vl::engine::clean_private_folders(false);
    // A job window that closes before its page says how the job went failed.
    if (!builder.job_json.empty()) shell.exit_status = 1;

    g_set_prgname(std::string(config.identifier).c_str());
    g_set_application_name(std::string(config.window.title).c_str());
    // The toolkit gets no arguments: the command line was read by main.
    if (!gtk_init_check(nullptr, nullptr)) return fatal(shell, "cannot open the window: no display is available");
    watch_color_scheme();

    // Test builds run side by side, each with a window of its own.
    // So do job windows: a job is never handed to another window.
    const bool alone = builder.automation || !builder.job_json.empty();
    const auto flags = GApplicationFlags(G_APPLICATION_HANDLES_OPEN |
                                         (alone ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS));
    shell.app = gtk_application_new(std::string(config.identifier).c_str(), flags);
    g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), &shell);
    g_signal_connect(shell.app, "open", G_CALLBACK(on_open), &shell);

    // A saved password the page holds only a reference to becomes the
    // password here, on the command's own thread, just before it runs.
    auto handler = [&builder, &shell](std::string_view command, std::string_view args, OpContext& ctx) {
        return builder.command_handler != nullptr
                   ? builder.command_handler(command, shell.saved_refs.substitute(args), ctx)
                   : Reply{true, "no command handler"};
    };
    auto post = [&shell](std::function<void()> task) {
        auto* owned = new std::function<void()>([&shell, task = std::move(task)] {
            task();
            if (shell.worker->busy()) return;
            // The job the close question was about has ended: the question
            // no longer holds, and the window goes as the user asked.
            if (shell.close_question != nullptr) {
                gtk_widget_destroy(shell.close_question);
                shell.close_question = nullptr;
                shell.quitting = true;
            }
            if (shell.quitting) finish_quitting(shell);
        });
        g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, owned, &delete_posted);
    };
    shell.worker = std::make_unique<CommandWorker>(handler, post, [&shell](const ProgressReport& p) {
        if (shell.job) shell.job->last = p;
        send_progress(shell, p);
    });
    // A look reports nothing: the page's bar belongs to the job.
    shell.looker = std::make_unique<CommandWorker>(handler, post, [](const ProgressReport&) {});
    shell.keyring = std::make_unique<CommandWorker>(
        [&shell](std::string_view action, std::string_view args, OpContext& ctx) {
            return keyring_call(action, args, shell.saved_refs, ctx);
        },
        post, [](const ProgressReport&) {});

    // GApplication reads the files from an argument vector; they are
    // absolute already, so none can pass for an option.
    std::vector<std::string> args{std::string(config.identifier)};
    for (const std::string& f : builder.files) args.push_back(f);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = g_application_run(G_APPLICATION(shell.app), int(args.size()), argv.data());
    drop_prelisting(shell);
    shell.watches.clear();  // before the folders they watch go
    shell.keyring.reset();
    shell.looker.reset();
    shell.worker.reset();  // cancels and joins anything still running
    vl::engine::clean_private_folders(true);
    g_object_unref(shell.app);
    return shell.exit_status != 0 ? shell.exit_status : status;
}

}  // namespace vl::app
