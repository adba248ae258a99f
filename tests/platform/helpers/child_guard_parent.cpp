// Stands in for Quarn in the child guard's tests: starts children through platform::ChildProcess,
// writes their process ids into the folder it is given, and waits to be killed.
//   child_guard_parent <folder>
// "guarded-1": the pids of a shell and of the sleep it started in its group; "outliving": a child
// started to outlive its parent. After a file "next" appears: "guarded-2", like the first.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/child_process.h"

namespace {

namespace fs = std::filesystem;
using quarn::platform::ChildCommand;
using quarn::platform::ChildProcess;

std::unique_ptr<ChildProcess> start(const fs::path& folder, const std::string& script, bool outlives) {
    ChildCommand command{.program = "sh", .args = {"-c", script}, .working_dir = folder, .outlives_quarn = outlives};
    auto child = ChildProcess::spawn(command, {quarn::platform::Stdio::null, quarn::platform::Stdio::null,
                                               quarn::platform::Stdio::null});
    if (!child) {
        std::fprintf(stderr, "%s\n", child.error().c_str());
        std::exit(2);
    }
    return std::move(*child);
}

// A shell and a sleep in its group; the file appears whole once both are running.
std::string group_script(const std::string& name) {
    return "sleep 600 & echo $$ $! > " + name + ".tmp && mv " + name + ".tmp " + name + "; wait";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const fs::path folder = argv[1];
    std::vector<std::unique_ptr<ChildProcess>> children;
    children.push_back(start(folder, group_script("guarded-1"), false));
    children.push_back(start(folder, "echo $$ > outliving.tmp && mv outliving.tmp outliving; exec sleep 600", true));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(folder / "next") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    children.push_back(start(folder, group_script("guarded-2"), false));
    for (;;) ::pause();
}
