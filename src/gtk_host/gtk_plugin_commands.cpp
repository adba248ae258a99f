// The framework plug-in commands a front end calls, served on GTK. Each runs on the main thread
// (where the bridge delivers calls) and answers once through the call's reply.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "core/runtime.h"
#include "gtk_host/bridge_message.h"
#include "gtk_host/gtk_app.h"
#include "gtk_host/gtk_open_url.h"
#include "gtk_host/gtk_plugin_support.h"
#include "gtk_host/gtk_window.h"
#include "logging/logging.h"
#include "platform/opener.h"
#include "platform/paths.h"
#include "updater/updater.h"

namespace quarn::host::gtk {
namespace {

namespace fs = std::filesystem;

// A missing or non-text path argument becomes "", which the filesystem helpers treat as an empty
// path.
std::string path_arg(const Args& args, std::string_view key = "path") { return text_arg(args, key).value_or(""); }

Result<Json> log_from_page(const Args& args) {
    int level = args.value("level", 3);
    std::string message = text_arg(args, "message").value_or("");
    // Levels map as 1 or below to Trace, 2 to Debug, 3 (also the default) to Info, 4 to Warn and
    // anything higher to Error; e.g. 0 gives Trace and 7 gives Error.
    auto lvl = level <= 1   ? logging::Level::Trace
               : level == 2 ? logging::Level::Debug
               : level == 3 ? logging::Level::Info
               : level == 4 ? logging::Level::Warn
                            : logging::Level::Error;
    logging::log(lvl, "webview", "{}", message);
    return nullptr;
}

// Replaces this process with a fresh start of the program and arguments: the program's file as
// it is now, which an installed update has replaced.
Result<Json> restart_process() {
    // /proc/self/cmdline holds the arguments separated by NUL bytes, argv[0] included, so they are
    // reused as they are.
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    if (args.empty()) return fail("cannot read this program's arguments");
    std::vector<char*> argv;
    // The argv pointers point into args, which stays alive until execv has either replaced the
    // process or returned.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    auto program = TRY(updater::running_program_path());
    execv(program.c_str(), argv.data());
    // execv returns only when it fails, and then errno's text is the answer.
    return fail(last_os_error_text());
}

Result<Json> path_command(const AppHandle& app, std::string_view name, const Args& args) {
    if (name == "basename") {
        fs::path path = path_arg(args);
        std::string base = path.filename().string();
        // The suffix is removed only when it matches: "/a/b.txt" with ext ".txt" gives "b".
        if (auto ext = text_arg(args, "ext"); ext && base.ends_with(*ext)) base.resize(base.size() - ext->size());
        return base;
    }
    if (name == "dirname") return fs::path(path_arg(args)).parent_path().string();
    if (name == "extname") {
        auto ext = fs::path(path_arg(args)).extension().string();
        if (ext.empty()) return fail("no extension");
        // The leading dot is dropped: "x.tar.gz" gives "gz".
        return ext.substr(1);
    }
    if (name == "is_absolute") return fs::path(path_arg(args)).is_absolute();
    if (name == "normalize") return fs::path(path_arg(args)).lexically_normal().string();
    if (name == "join" || name == "resolve") {
        // resolve starts from the current folder, join from nothing. Non-text parts are skipped,
        // an absolute part replaces what came before, and the result is normalised: join ["a",
        // "../b"] gives "b".
        fs::path joined = name == "resolve" ? fs::current_path() : fs::path();
        for (const auto& part : args.value("paths", Args::array()))
            if (part.is_string()) joined /= part.get<std::string>();
        return joined.lexically_normal().string();
    }
    if (name == "resolve_directory") {
        // The directory number defaults to 0, and an empty path leaves the base folder as it is.
        auto base = TRY(base_directory(app, args.value("directory", 0)));
        if (auto sub = text_arg(args, "path"); sub && !sub->empty()) base /= *sub;
        return base.string();
    }
    return fail("unknown path command");
}

Result<Json> app_command(std::string_view name) {
    if (name == "version") return std::string(config::kAppVersion);
    if (name == "name") return std::string(config::kProductName);
    if (name == "identifier") return std::string(platform::kAppIdentifier);
    if (name == "toolkit_version") return fmt::format("webkitgtk-{}.{}.{}", webkit_get_major_version(),
                                                       webkit_get_minor_version(), webkit_get_micro_version());
    if (name == "supports_multiple_windows") return true;
    // Every other name answers null.
    return nullptr;  // bundle_type (not bundled), register_listener, remove_listener
}

Result<Json> event_command(const AppHandle& app, std::string_view name, const Args& args) {
    static std::atomic<std::uint64_t> next_listener{1};
    // Listener ids start at 1 and rise across all windows. Unlisten does nothing, so the ids only
    // serve as handles the page keeps.
    if (name == "listen") return next_listener++;
    if (name == "unlisten") return nullptr;
    auto event = text_arg(args, "event");
    if (!event || event->empty()) return fail("event name must not be empty");
    Json payload = args.value("payload", Args());
    // Only "emit" goes to every window; any other name sends to one target.
    if (name == "emit") {
        app.emit(*event, payload);
        return nullptr;
    }
    const Json target = args.value("target", Args());
    // The target is either a label text or an object with a "label" member; when neither is
    // present the label is empty.
    std::string label = target.is_string() ? target.get<std::string>() : target.value("label", std::string());
    app.emit_to(label, *event, payload);
    return nullptr;
}

Result<Json> opener_command(std::string_view name, const Args& args) {
    if (name == "open_url") {
        std::string url = text_arg(args, "url").value_or("");
        // The URL is checked against the opener scope before anything is launched; a missing url
        // is checked as "".
        if (!opener_allows(url)) return fail(fmt::format("Not allowed to open url {}", url));
        TRY(open_url_outside(url));
        return nullptr;
    }
    // Any other opener command reveals paths: "path" first, then the texts in "paths", stopping at
    // the first failure.
    std::vector<std::string> paths;
    if (auto one = text_arg(args, "path")) paths.push_back(*one);
    for (const auto& p : args.value("paths", Args::array()))
        if (p.is_string()) paths.push_back(p.get<std::string>());
    if (paths.empty()) return fail("no path to reveal");
    auto opener = platform::make_desktop_opener();
    for (const auto& path : paths) TRY(opener->reveal(path));
    return nullptr;
}

using Handler = std::function<Result<Json>(const AppHandle&, const std::string& caller, const Args& args)>;

void bind_plugin(shell::Registry& registry, const AppSlot& app, const std::string& key, Handler handler) {
    registry.bind_plugin_command(key, [app, handler = std::move(handler)](shell::Call call) {
        static const Args kNoArgs = Args::object();
        // Calls that arrive before start-up has filled the slot are rejected instead of being
        // handled.
        if (!app->has_value()) return call.reply.reject("the application is still starting");
        // A body that is not an argument object, such as raw bytes, is handled as an empty object.
        const Args* args = std::get_if<Args>(&call.body);
        // The caller is the calling window's label, or empty when the call has none.
        call.reply.settle(handler(**app, call.window_label.value_or(""), args ? *args : kNoArgs));
    });
}

}  // namespace

void bind_plugin_commands(shell::Registry& registry, AppSlot app) {
    std::set<std::string> bound;
    // Only commands the access rules allow get a handler, so a command without a grant is never
    // bound here.
    for (const auto& [key, grants] : config::access_authority().rules.allowed_commands) {
        auto bar = key.find('|');
        // Keys look like "plugin:<plugin>|<name>"; 7 is the length of "plugin:", so
        // "plugin:window|close" gives plugin "window" and name "close".
        if (!key.starts_with("plugin:") || bar == std::string::npos) continue;
        std::string plugin = key.substr(7, bar - 7);
        std::string name = key.substr(bar + 1);
        Handler handler;
        if (plugin == "window") {
            // Window and webview commands act on the "label" argument when it is given, and
            // otherwise on the calling window.
            handler = [name](const AppHandle& a, const std::string& caller, const Args& args) {
                return window_command(a, name, text_arg(args, "label").value_or(caller), args);
            };
        } else if (plugin == "webview") {
            handler = [name](const AppHandle& a, const std::string& caller, const Args& args) {
                return webview_command(a, name, text_arg(args, "label").value_or(caller));
            };
        } else if (plugin == "event") {
            handler = [name](const AppHandle& a, const std::string&, const Args& args) { return event_command(a, name, args); };
        } else if (plugin == "app") {
            handler = [name](const AppHandle&, const std::string&, const Json&) { return app_command(name); };
        } else if (plugin == "path") {
            handler = [name](const AppHandle& a, const std::string&, const Args& args) { return path_command(a, name, args); };
        } else if (plugin == "log") {
            handler = [](const AppHandle&, const std::string&, const Args& args) { return log_from_page(args); };
        } else if (plugin == "process") {
            handler = [](const AppHandle&, const std::string&, const Json&) { return restart_process(); };
        } else if (plugin == "dialog") {
            handler = [name](const AppHandle& a, const std::string&, const Args& args) { return dialog_command(a, name, args); };
        } else if (plugin == "opener") {
            handler = [name](const AppHandle&, const std::string&, const Args& args) { return opener_command(name, args); };
        } else if (plugin == "updater") {
            continue;  // served by the updater module
        } else {
            // Allowed commands of any unknown plug-in are still bound, so they fail with a clear
            // message.
            handler = [key](const AppHandle&, const std::string&, const Json&) -> Result<Json> {
                return fail(fmt::format("{} is not supported on this platform", key));
            };
        }
        bind_plugin(registry, app, key, std::move(handler));
    }
}

}  // namespace quarn::host::gtk
