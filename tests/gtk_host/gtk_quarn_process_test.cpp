// The quarn program on a display: it starts its window host, a second launch hands over to it and
// ends with 0, and SIGTERM ends the first one cleanly.

#include <gtest/gtest.h>

#include <signal.h>

#include "gtk_host/gtk_session.h"

namespace quarn::host::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(QuarnProgram, StartsOnTheDisplayAndASecondLaunchHandsOverAndEndsWithZero) {
    GTK_SESSION_OR_SKIP(session);  // the display and the session bus
    const std::string quarn = std::string(QUARN_BINARY_DIR) + "/src/app/quarn";
    fs::path socket = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "com.quarn.vellumkit.sock";

    ::quarn::testing::RunningProgram first;
    first.start({quarn}, std::nullopt, 0ms);
    ASSERT_TRUE(first.running());
    bool listening = false;
    for (int i = 0; i < 2000 && !listening; ++i) {  // 20 s
        listening = fs::exists(socket);
        if (!listening) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(listening) << "the first quarn never listened on " << socket;
    EXPECT_FALSE(first.wait_exit(1s)) << "the first quarn ended";

    ::quarn::testing::RunningProgram second;
    second.start({quarn}, std::nullopt, 0ms);
    EXPECT_EQ(second.wait_exit(15s), 0);
    second.stop();

    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait_exit(15s), 0);
    first.stop();
}

}  // namespace
}  // namespace quarn::host::gtk
