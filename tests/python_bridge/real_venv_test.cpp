// One environment created for real with the system's python3 and its venv module.

#include <gtest/gtest.h>

#include <stdlib.h>

#include "platform/child_process.h"
#include "platform/paths.h"
#include "python_bridge/python_bridge.h"
#include "support/env_guard.h"

namespace quarn::python_bridge {
namespace {

// Needs a system python3 with its venv module. Fixed paths under a fresh temporary root make the
// environment's location known ahead of time.
TEST(RealVenv, IsCreatedInTheDataFolderAndRuns) {
    // Both guards put the two variables back when the test ends. Only the sherpa one is cleared
    // here.
    testing::EnvGuard override_guard("QUARN_WHISPERX_PYTHON"), sherpa_guard("QUARN_SHERPA_PYTHON");
    unsetenv("QUARN_SHERPA_PYTHON");
    std::string pattern = (fs::temp_directory_path() / "quarn-real-venv-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so pattern then names the created directory; a null
    // return means no directory was made.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path root = pattern;
    auto paths = platform::make_fixed_paths(root);

    auto python = find_or_create_venv(*paths, Environment::sherpa);
    ASSERT_TRUE(python) << python.error();
    // The expected place: data, then the application folder, then sherpa-venv under the root.
    fs::path venv = root / "data" / "com.quarn.vellumkit" / "sherpa-venv";
    EXPECT_EQ(*python, (venv / "bin" / "python").string());
    EXPECT_TRUE(fs::exists(venv / "pyvenv.cfg"));

    platform::ChildCommand command;
    command.program = *python;
    command.args = {"-c", "import sys; print(sys.prefix)"};
    platform::ChildRunOptions options;
    options.timeout = std::chrono::seconds(60);
    auto run = platform::run_child(command, options);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->exit.success());
    // Only the first output line is compared. The interpreter's sys.prefix equals the venv folder
    // only when it runs inside that environment.
    EXPECT_EQ(fs::path(run->out.substr(0, run->out.find('\n'))), venv);
    fs::remove_all(root);
}

}  // namespace
}  // namespace quarn::python_bridge
