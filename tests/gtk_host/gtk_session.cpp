/*
 * Keeps one window host per test process on a private display and session bus. get starts it once
 * under a once-flag: start gives the process a fresh temporary root for HOME and the XDG
 * directories, starts Xvfb and a bus, runs the GTK event loop on a detached thread and builds an
 * app, command registry and invoke path around the host. Page loads go into a list guarded by
 * m_mutex and are awaited through m_changed, while start_application later swaps in the started
 * application's app and invoke path. A global test environment calls shutdown after every test has
 * run, which stops the loop, the runtime, the bus and Xvfb and deletes the root.
 */
#include "gtk_host/gtk_session.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "config/embedded_assets.h"
#include "gtk_host/gtk_app.h"
#include "platform/paths.h"
#include "shell/shell_test_support.h"
#include "shell/startup.h"
#include "support/eventually.h"
#include "windows/windows.h"

namespace quarn::host::gtk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set only by a start that succeeded; get and shutdown are the only places that read or change it.
GtkSession* g_session = nullptr;
// The reason the single start failed; every later get answers with it because the once-flag never
// retries.
std::string g_failure;
std::once_flag g_started;

}  // namespace

namespace {

// A display number whose socket and lock are free.
Result<void> start_xvfb(::quarn::testing::RunningProgram& xvfb, std::string& display) {
    // Tries display numbers 91 to 159 and skips any whose X socket or lock file already exists.
    for (int n = 91; n < 160; ++n) {
        if (fs::exists(fmt::format("/tmp/.X11-unix/X{}", n)) || fs::exists(fmt::format("/tmp/.X{}-lock", n))) continue;
        display = fmt::format(":{}", n);
        xvfb.start({"Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, std::nullopt, 0ms);
        // Ready once its socket is there; an Xvfb that ended lost the race for this number.
        const auto socket = fs::path(fmt::format("/tmp/.X11-unix/X{}", n));
        // Waits up to 5 s for the socket or for the process to end; only a still-running Xvfb
        // counts, so one that found the number taken moves the search on.
        if (::quarn::testing::eventually([&] { return fs::exists(socket) || !xvfb.running(); }, 5s) && xvfb.running())
            return {};
        // Ends this attempt before trying the next number.
        xvfb.stop();
    }
    return fail("Xvfb did not start");
}

// Runs after all tests in the process so the display, bus and loop end before exit.
struct ShutdownAtEnd : ::testing::Environment {
    void TearDown() override { GtkSession::shutdown(); }
};
// Registered during static initialisation; Google Test takes ownership of the environment object.
[[maybe_unused]] auto* g_environment = ::testing::AddGlobalTestEnvironment(new ShutdownAtEnd);

}  // namespace

GtkSession* GtkSession::get(std::string* why_not) {
    std::call_once(g_started, [] {
        auto* session = new GtkSession();
        // A failed start is undone with stop and the object deleted, leaving g_session null for
        // the rest of the run.
        if (auto started = session->start(); !started) {
            g_failure = started.error();
            session->stop();
            delete session;
            return;
        }
        g_session = session;
    });
    // The reason is written only when there is no session and the caller passed somewhere to put
    // it.
    if (!g_session && why_not) *why_not = g_failure;
    return g_session;
}

void GtkSession::shutdown() {
    // Does nothing if the session never started or its start failed.
    if (!g_session) return;
    g_session->stop();
    delete g_session;
    g_session = nullptr;
}

fs::path GtkSession::data_dir() const { return *m_app->paths().app_data_dir(); }

Result<void> GtkSession::start() {
    std::string pattern = (fs::temp_directory_path() / "quarn-gtk-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's name.
    if (!mkdtemp(pattern.data())) return fail(last_os_error_text());
    m_root = pattern;
    for (const char* sub : {"home", "data", "cache", "config", "run"}) fs::create_directories(m_root / sub);
    // The runtime directory is limited to its owner, as XDG runtime directories are expected to
    // be.
    fs::permissions(m_root / "run", fs::perms::owner_all);
    // These variables are process-wide, so GTK, the bus and any program a test later starts all
    // use the private root; the quarn process test finds its socket through XDG_RUNTIME_DIR this
    // way.
    setenv("HOME", (m_root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (m_root / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (m_root / "run").c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);

    std::string display;
    TRY(start_xvfb(m_xvfb, display));
    // DISPLAY is set only once an Xvfb is running on that number.
    setenv("DISPLAY", display.c_str(), 1);
    m_dbus = TRY(::quarn::testing::SessionBus::start(std::nullopt));
    setenv("DBUS_SESSION_BUS_ADDRESS", m_dbus->address().c_str(), 1);

    m_runtime = std::make_shared<core::Runtime>(core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
    // Shared so the detached thread keeps the promise alive whatever happens to this frame.
    auto created = std::make_shared<std::promise<Result<std::shared_ptr<GtkWindowHost>>>>();
    auto host_future = created->get_future();
    // Detached: on a loaded machine WebKit has been seen to block this thread as it ends (in its
    // per-thread clean-up); the session only waits, boundedly, for the loop to return.
    std::promise<void> loop_ended;
    m_loop_ended = loop_ended.get_future();
    // The thread creates the host, hands the result over through the promise, and if creation
    // worked runs the loop while keep holds the host; ended is set only after keep is released.
    std::thread([created, ended = std::move(loop_ended)]() mutable {
        {
            auto host = GtkWindowHost::create();
            auto keep = host ? *host : nullptr;
            created->set_value(std::move(host));
            if (keep) keep->run_event_loop();
        }
        ended.set_value();
    }).detach();
    // A host that is not created within 20 s fails the session instead of blocking every test.
    if (host_future.wait_for(20s) != std::future_status::ready) return fail("GTK did not start");
    m_host = TRY(host_future.get());

    m_paths = platform::make_fixed_paths(m_root / "app");
    m_app.emplace(AppOptions{m_paths, m_host, m_runtime});
    m_registry = std::make_shared<shell::Registry>();
    windows::register_commands(*m_registry);
    // The slot is already filled with m_app, unlike the one start_application fills after
    // start-up.
    bind_plugin_commands(*m_registry, std::make_shared<std::optional<AppHandle>>(*m_app));
    // An own command that talks back through a channel and an event before it answers.
    m_registry->bind("workbuddy_acp_open", [](shell::Invocation& call) -> Result<Json> {
        auto channel = call.channel("onEvent");
        for (int i = 0; i < 3; ++i) TRY(channel.send(Json{{"n", i}}));
        call.app().emit("test-event", Json{{"after", 3}});
        TRY(channel.send(Json{{"n", 3}}));
        return Json("connected");
    });
    shell::testing::manage_placeholder_states(*m_app);
    m_invoke.emplace(shell::Dispatcher(*m_app, m_registry), m_registry, config::check_command_access);

    // Tests build and destroy windows one after the other: the last one going away ends nothing.
    m_app->set_run_event_handler([](const AppHandle&, RunEvent& event) {
        // Only exit requests without a code are held back, so an exit with a code still ends the
        // loop.
        if (event.kind() == RunEvent::Kind::exit_requested && !event.code()) event.prevent_exit();
    });
    watch_page_loads();

    // The invoke path is copied under the lock and used outside it, so a swap by start_application
    // reaches calls made after it without holding the mutex during the call.
    auto services = web_services(m_paths, m_runtime, [this](shell::Call call, bool local) {
        std::optional<shell::InvokePath> invoke;
        {
            std::lock_guard lock(m_mutex);
            invoke = m_invoke;
        }
        invoke->invoke(std::move(call), local);
    });
    services.app_asset = [this, real = services.app_asset](std::string_view uri) -> Result<config::ServedAsset> {
        std::string path(uri.substr(0, uri.find_first_of("?#")));
        if (path.starts_with("app://localhost")) path.erase(0, 15);
        std::lock_guard lock(m_mutex);
        if (auto page = m_pages.find(path); page != m_pages.end())
            return config::ServedAsset{path, "text/html", {page->second.begin(), page->second.end()}};
        return real(uri);
    };
    return m_host->set_services(std::move(services));
}

void GtkSession::watch_page_loads() {
    // The handler holds a copy of the app taken now, which is why start_application installs it
    // again after swapping m_app.
    m_app->set_window_event_handler([this, app = *m_app](const WindowEvent& event) {
        if (event.kind == WindowEventKind::page_loaded) {
            std::lock_guard lock(m_mutex);
            m_loaded.push_back(event.label);
            m_changed.notify_all();
        }
        return windows::on_window_event(app, event);
    });
}

Result<void> GtkSession::start_application(const std::function<void(shell::Registry&)>& register_modules) {
    // A second call fails at once without touching the running application.
    if (m_application_started) return fail("the application was already started");
    shell::Registry modules;
    register_modules(modules);
    // Empty while the registry is built; filled after shell::start returns, once the application
    // exists.
    auto slot = std::make_shared<std::optional<AppHandle>>();
    shell::StartupOptions options{.paths = m_paths,
                                  .windows = m_host,
                                  .runtime = m_runtime,
                                  .registry = desktop_registry(modules, m_host, slot)};
    auto application = TRY(shell::start(options));
    *slot = application.app;
    m_app->set_window_event_handler({});  // the session's own handle goes away
    {
        std::lock_guard lock(m_mutex);
        m_app = application.app;
        m_invoke.emplace(application.invoke_path);
    }
    // Set before the handler is reinstalled so stop knows to send the exit event.
    m_application_started = true;
    watch_page_loads();
    return {};
}

void GtkSession::stop() {
    // The handler is removed first so no window event reaches the session while the loop is
    // stopping.
    if (m_app) m_app->set_window_event_handler({});
    if (m_host) m_host->stop_event_loop(0);
    // The future is only valid if start got as far as the loop thread; a loop that does not end
    // within 20 s leaves nothing to stop cleanly.
    if (m_loop_ended.valid() && m_loop_ended.wait_for(20s) != std::future_status::ready) {
        // The tests have run by then: end the process with their verdict instead of hanging.
        std::fprintf(stderr, "the GTK main loop did not end within 20 s; ending the test process\n");
        m_dbus.reset();
        m_xvfb.stop();
        std::error_code ignored;
        if (!m_root.empty()) fs::remove_all(m_root, ignored);
        // _Exit skips destructors and exit handlers, so the test verdict becomes the exit code
        // without joining the stuck thread.
        std::_Exit(::testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
    }
    // Only an application started through start_application gets the exit event that stops its
    // services.
    if (m_application_started) {
        // What the program's run ends with: its services stop.
        RunEvent exit_event(RunEvent::Kind::exit, 0);
        shell::on_run_event(*m_app, exit_event);
    }
    // The runtime is shut down only after the loop has ended or was never started.
    if (m_runtime) m_runtime->shutdown();
    m_dbus.reset();
    m_xvfb.stop();
    std::error_code ignored;
    if (!m_root.empty()) fs::remove_all(m_root, ignored);
}

void GtkSession::add_page(const std::string& path, std::string html) {
    std::lock_guard lock(m_mutex);
    m_pages[path] = std::move(html);
}

bool GtkSession::wait_for_page_load(const std::string& label, std::chrono::seconds limit) {
    std::unique_lock lock(m_mutex);
    // Succeeds once the label appears in the list at least once; open clears the label beforehand
    // so an earlier load does not count.
    return m_changed.wait_for(lock, limit, [&] { return std::ranges::count(m_loaded, label) > 0; });
}

Result<std::string> GtkSession::script(const std::string& label, const std::string& body) {
    return m_host->run_script(label, body, std::chrono::seconds(15));
}

void GtkSession::open(const std::string& label, const std::string& url) {
    {
        std::lock_guard lock(m_mutex);
        // Removed before the window is built so the wait below only sees a load of this window.
        std::erase(m_loaded, label);
    }
    auto created = m_host->create_window({.label = label, .url = url, .size = {640, 480}});
    // An ASSERT in this helper returns only from open, so the calling test goes on unless it
    // checks for a fatal failure.
    ASSERT_TRUE(created) << created.error();
    ASSERT_TRUE(wait_for_page_load(label)) << label << " did not load " << url;
}

}  // namespace quarn::host::gtk::testing
