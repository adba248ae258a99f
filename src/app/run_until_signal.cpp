/*
 * Runs the application headless until SIGINT or SIGTERM. The two signals are blocked, and a named
 * thread polls them with sigtimedwait every 200 ms, asking the app to exit when one arrives. When
 * run_application returns for any reason, the flag stops the watcher, which is joined before the
 * runtime shuts down.
 */
#include <signal.h>

#include <atomic>
#include <cstdio>

#include "app/headless_options.h"
#include "core/thread.h"

namespace quarn::app {

int run_until_signal() {
    // Blocked before any thread starts, so that only the watcher below receives them.
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);

    auto options = headless_options();
    auto application = shell::start(options);
    if (!application) {
        std::fprintf(stderr, "%s\n", application.error().c_str());
        return shell::kFatalExitCode;
    }
    // Lets the watcher stop within one 200 ms poll when the application ends without a signal.
    std::atomic<bool> finished = false;
    auto watcher = core::spawn_named_thread("quarn-signals", [&] {
        const timespec poll{0, 200'000'000};
        while (!finished) {
            if (sigtimedwait(&termination, nullptr, &poll) > 0) {
                application->app.exit(0);
                return;
            }
        }
    });
    int code = shell::run_application(*application);
    finished = true;
    watcher.join();
    options.runtime->shutdown();
    return code;
}

}  // namespace quarn::app
