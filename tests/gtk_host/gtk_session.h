#pragma once
// One Quarn window host per test process on a private Xvfb display and D-Bus session bus: GTK's
// main loop on a thread of its own, the real invoke path, schemes and loopback media endpoint.
// Skips (visibly) when Xvfb cannot start.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "gtk_host/gtk_window_host.h"
#include "shell/shell.h"
#include "support/peer.h"
#include "support/process.h"
#include "support/session_bus.h"

namespace quarn::host::gtk::testing {

class GtkSession {
public:
    // The session of this process, started on first use; null (with the reason) when Xvfb cannot start.
    static GtkSession* get(std::string* why_not);
    static void shutdown();

    GtkWindowHost& host() { return *m_host; }
    const AppHandle& app() const { return *m_app; }
    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path data_dir() const;
    // Test pages served by the app scheme before the embedded front end.
    void add_page(const std::string& path, std::string html);
    // Waits (bounded) until `label` reported a finished page load since it was built.
    bool wait_for_page_load(const std::string& label, std::chrono::seconds limit = std::chrono::seconds(20));
    // Runs `body` in the window's page and answers its JSON result.
    Result<std::string> script(const std::string& label, const std::string& body);
    // Builds a window for `url` and waits for its page.
    void open(const std::string& label, const std::string& url);
    // Runs the real start-up on this host, as `quarn` does, with the commands `register_modules`
    // binds: its declared windows open and from then on every page calls the started application.
    // Once per process.
    Result<void> start_application(const std::function<void(shell::Registry&)>& register_modules);

private:
    GtkSession() = default;
    Result<void> start();
    void stop();
    // Records page loads (for wait_for_page_load) beside the shell's window events.
    void watch_page_loads();

    std::filesystem::path m_root;
    ::quarn::testing::RunningProgram m_xvfb;
    std::unique_ptr<::quarn::testing::SessionBus> m_dbus;
    std::shared_ptr<core::Runtime> m_runtime;
    std::shared_ptr<GtkWindowHost> m_host;
    std::optional<AppHandle> m_app;
    std::shared_ptr<shell::Registry> m_registry;
    std::optional<shell::InvokePath> m_invoke;
    std::shared_ptr<platform::Paths> m_paths;
    bool m_application_started = false;
    std::future<void> m_loop_ended;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_loaded;
    std::map<std::string, std::string> m_pages;
};

// GTK_SESSION_OR_SKIP(session): the session, or a test left for want of its display (support/peer.h).
#define GTK_SESSION_OR_SKIP(name)                                              \
    std::string name##_why;                                                    \
    auto* name = ::quarn::host::gtk::testing::GtkSession::get(&name##_why);    \
    if (!name) QUARN_PEER_MISSING("no Xvfb display: " + name##_why)

}  // namespace quarn::host::gtk::testing
