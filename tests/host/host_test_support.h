/*
 * Builds a complete application on the headless window host for tests, with a two-worker runtime
 * and paths fixed under a new temporary folder. The destructor shuts the runtime down and then
 * deletes that folder.
 */
#pragma once
// An application on the headless host, rooted in a fresh temporary folder.

#include <filesystem>
#include <memory>

#include "core/runtime.h"
#include "host/headless_window_host.h"
#include "platform/paths.h"

namespace quarn::host::testing {

struct HeadlessApp {
    std::filesystem::path root;
    std::shared_ptr<HeadlessWindowHost> windows = std::make_shared<HeadlessWindowHost>();
    std::shared_ptr<core::Runtime> runtime =
        std::make_shared<core::Runtime>(core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    AppHandle app;

    // This works because root, windows and runtime are declared before app, so all three are
    // initialised by the time app is built from them.
    HeadlessApp() : root(make_root()), app(AppOptions{platform::make_fixed_paths(root), windows, runtime}) {}
    ~HeadlessApp() {
        runtime->shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

private:
    // mkdtemp creates the directory, filling the trailing XXXXXX of the pattern in place with a
    // unique suffix.
    static std::filesystem::path make_root() {
        auto base = std::filesystem::temp_directory_path() / "quarn-host-test-XXXXXX";
        std::string pattern = base.string();
        return mkdtemp(pattern.data());
    }
};

}  // namespace quarn::host::testing
