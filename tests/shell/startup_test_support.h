/*
 * Fixtures for start() on the headless host. Startup gives each test a fresh temporary data
 * folder, a headless window host, a runtime with two worker threads and one blocking thread, and
 * an empty registry, all handed to start() by options(); its destructor stops the runtime, clears
 * the panic handler and removes the folder. LaunchedApp keeps a started application and ends it
 * through run_application as the program does.
 */
#pragma once
// Start-up on the headless host with a fresh data folder and an empty registry.

#include <gtest/gtest.h>

#include "core/thread.h"
#include "host/headless_window_host.h"
#include "platform/paths.h"
#include "shell/shell_test_support.h"
#include "shell/startup.h"

namespace quarn::shell::testing {

namespace fs = std::filesystem;

// Counts how visibility is requested: is_active reports the field, and each request appends its
// value to island.
struct ActiveSession final : LiveSessionControl {
    bool active = true;
    std::vector<bool> island;
    bool is_active() const override { return active; }
    void set_recording_island_visible(const host::AppHandle&, bool visible) override { island.push_back(visible); }
};

class Startup : public ::testing::Test {
protected:
    fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "quarn-startup-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, which is why it is given the string's writable
        // buffer.
        return fs::path(mkdtemp(pattern.data()));
    }();
    std::shared_ptr<host::HeadlessWindowHost> windows = std::make_shared<host::HeadlessWindowHost>();
    std::shared_ptr<core::Runtime> runtime =
        std::make_shared<core::Runtime>(core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();

    ~Startup() override {
        // The runtime stops first; the panic handler is then cleared so one capturing a finished
        // test's locals is not called later; removal errors are ignored.
        runtime->shutdown();
        core::set_panic_handler(nullptr);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    StartupOptions options() {
        // The same windows, runtime and registry objects go into every start(), so tests can
        // inspect them after it returns.
        return {.paths = platform::make_fixed_paths(root), .windows = windows, .runtime = runtime, .registry = registry};
    }

    ReplyOutcome call(const Application& application, const std::string& command, json::Json body) {
        auto answered = std::make_shared<std::promise<ReplyOutcome>>();
        auto future = answered->get_future();
        // Invoked as a local caller, through the same path the front end uses.
        application.invoke_path.invoke(
            Call{command, std::move(body), {}, "main", testing::waiting_reply(command, answered)}, true);
        return testing::wait_for(future);
    }
};

// Start-up that keeps the application running until finish() or the test's end.
class LaunchedApp : public Startup {
protected:
    ~LaunchedApp() override {
        // Only a launched application is finished, so a failed launch does not attempt an exit.
        if (launched()) finish();
    }

    bool launch(const StartupOptions& with) {
        auto started = start(with);
        if (!started) {
            ADD_FAILURE() << started.error();
            return false;
        }
        m_application.emplace(std::move(*started));
        return true;
    }
    bool launch() { return launch(options()); }
    // Exits through the run events, as the program does, so that the services stop.
    void finish() {
        // The exit is requested first so run_application processes it and returns 0; resetting
        // then drops the application.
        m_application->app.exit(0);
        EXPECT_EQ(run_application(*m_application), 0);
        m_application.reset();
    }
    bool launched() const { return m_application.has_value(); }
    const Application& application() const { return *m_application; }

private:
    std::optional<Application> m_application;
};

}  // namespace quarn::shell::testing
