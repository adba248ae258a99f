/*
 * Checks that a second launch of an application started through the startup fixture brings the
 * main window back from hidden and minimized to visible and focused, and that the provided live
 * session receives an island request.
 */
#include <gtest/gtest.h>

#include "shell/startup_test_support.h"
#include "windows/windows.h"

namespace quarn::windows {
namespace {

using shell::testing::ActiveSession;
using shell::testing::Startup;

TEST_F(Startup, ASecondLaunchBringsBackTheMainWindow) {
    auto session = std::make_shared<ActiveSession>();
    registry->provide_live_session([session](const host::AppHandle&) { return session; });
    auto application = start(options());
    ASSERT_TRUE(application);
    ASSERT_TRUE(windows->minimize("main"));
    ASSERT_TRUE(windows->hide("main"));
    on_second_instance(application->app, {"--ignored"}, "/elsewhere");
    auto main = windows->window_state("main");
    EXPECT_TRUE(main->visible);
    EXPECT_FALSE(main->minimized);
    EXPECT_TRUE(main->focused);
    // The session is expected to hold exactly one island entry, false, after the second launch.
    EXPECT_EQ(session->island, (std::vector<bool>{false}));
}

}  // namespace
}  // namespace quarn::windows
