// Window behaviour on the headless host: main hides on close, focus drives the island, the
// dialogs are revealed on page load or by the fallback, compact mode, app info.

#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "logging/logging.h"
#include "shell/shell_test_support.h"
#include "support/eventually.h"
#include "windows/windows.h"

namespace quarn::windows {
namespace {

using shell::Dispatcher;
using shell::Json;
using shell::LiveSessionControl;
using shell::Registry;

using host::HostRecord;
using quarn::testing::eventually;
using host::WindowEvent;
using host::WindowEventKind;

// Reads the calling thread's name into a 16-byte buffer, the size pthread_getname_np needs for a
// Linux thread name. Tests use it to see which thread ran a callback.
std::string current_thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Fake live session with a fixed active flag. It records the thread behind every is_active query
// and every island visibility request, and one mutex guards both logs.
class FakeLiveSession final : public LiveSessionControl {
public:
    explicit FakeLiveSession(bool active) : m_active(active) {}
    bool is_active() const override {
        std::lock_guard lock(m_mutex);
        // is_active is const, so the log it appends to is mutable. Each query records its thread
        // name.
        m_asked_on.push_back(current_thread_name());
        return m_active;
    }
    // The threads that asked whether a session is active, in order.
    std::vector<std::string> asked_on() const {
        std::lock_guard lock(m_mutex);
        return m_asked_on;
    }
    void set_recording_island_visible(const host::AppHandle&, bool visible) override {
        std::lock_guard lock(m_mutex);
        m_island_calls.push_back(visible);
    }
    std::vector<bool> island_calls() const {
        std::lock_guard lock(m_mutex);
        return m_island_calls;
    }

private:
    // Fixed when the session is constructed; the fake never changes it.
    bool m_active;
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_asked_on;
    std::vector<bool> m_island_calls;
};

// Fixture running the window event handler on a headless app with a fake live session, and
// optionally the main window at compact size (690 x 450).
struct WindowsFixture : ::testing::Test {
    host::testing::HeadlessApp h;
    std::shared_ptr<FakeLiveSession> session;

    // Destroying the last window posts an exit request holding the handle to a loop that never
    // runs here; the tests without `main` therefore never build it.
    void start(bool live_active, bool with_main = true) {
        session = std::make_shared<FakeLiveSession>(live_active);
        // The fake is registered under the LiveSessionControl interface, which the window code
        // looks up.
        h.app.manage<LiveSessionControl>(session);
        // By reference: a copy of the handle inside its own handler would keep the application alive.
        h.app.set_window_event_handler([this](const WindowEvent& e) { return on_window_event(h.app, e); });
        if (with_main) {
            // Building main gives it the focus. That runs the focus handler once, so every test
            // starts with one island-hide call.
            ASSERT_TRUE(h.windows->create_window({.label = "main", .size = {690, 450}}));
        }
    }
    // Pending checks may outlive the test; they must not reach this fixture's handler then.
    void TearDown() override { h.app.set_window_event_handler({}); }
    // True if any host record matches both the action and the window label.
    bool has_record(const std::string& action, const std::string& label) const {
        auto records = h.windows->records();
        return std::ranges::any_of(records, [&](const HostRecord& r) { return r.action == action && r.label == label; });
    }
};

// True if any captured log line contains the given text anywhere.
bool has_line(const logging::LineCapture& capture, std::string_view text) {
    auto lines = capture.lines();
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Runs the closing test once with a live session active and once without.
struct ClosingMain : WindowsFixture, ::testing::WithParamInterface<bool> {};

TEST_P(ClosingMain, HidesItAndShowsTheIslandOnlyDuringALiveSession) {
    bool live = GetParam();
    start(live);  // main takes the focus, which hides the island
    ASSERT_TRUE(h.windows->close("main"));
    // Closing main hides it but keeps the window, so its state can still be read.
    ASSERT_TRUE(h.windows->window_state("main"));
    EXPECT_FALSE(h.windows->window_state("main")->visible);
    // The first false comes from main taking the focus at start. The true is added only when a
    // session is active at close.
    std::vector<bool> expected = live ? std::vector<bool>{false, true} : std::vector<bool>{false};
    EXPECT_EQ(session->island_calls(), expected);
}
INSTANTIATE_TEST_SUITE_P(LiveSession, ClosingMain, ::testing::Bool());

// Windows other than main really close. Their destruction is logged as a warning naming the label.
TEST_F(WindowsFixture, OtherWindowsCloseAndTheirDestructionIsLogged) {
    start(true);
    logging::LineCapture capture;
    ASSERT_TRUE(h.windows->create_window({.label = "feedback"}));
    ASSERT_TRUE(h.windows->close("feedback"));
    EXPECT_FALSE(h.windows->has_window("feedback"));
    EXPECT_TRUE(has_line(capture, "[WARN][quarn_app] window destroyed: feedback"));
}

TEST_F(WindowsFixture, FocusOnMainHidesTheIslandAndMinimisingDuringASessionShowsIt) {
    start(true);  // main takes the focus when it is built
    EXPECT_EQ(session->island_calls(), std::vector<bool>{false});
    ASSERT_TRUE(h.windows->minimize("main"));
    // Minimising reaches the island asynchronously, so the test waits for the second call.
    EXPECT_TRUE(eventually([&] { return session->island_calls().size() == 2; }));
    EXPECT_EQ(session->island_calls(), (std::vector<bool>{false, true}));
    ASSERT_TRUE(h.windows->set_focus("main"));
    // Refocusing main hides the island again. The call is made directly, so no wait is needed.
    EXPECT_EQ(session->island_calls().back(), false);
}

// The check ends when it has asked about the live session; it runs on a named runtime worker, not
// on a thread of its own.
TEST_F(WindowsFixture, LosingFocusWithoutMinimisingLeavesTheIsland) {
    start(true);
    // Losing focus starts a check that asks about the live session once. Without a minimise, the
    // check leaves the island alone.
    ASSERT_TRUE(h.windows->create_window({.label = "about"}));  // takes the focus from main
    ASSERT_TRUE(eventually([&] { return session->asked_on().size() == 1; }));
    // The check runs on the runtime worker thread, named "quarn-worker", not on the thread that
    // created the window.
    EXPECT_EQ(session->asked_on(), std::vector<std::string>{"quarn-worker"});
    EXPECT_EQ(session->island_calls(), std::vector<bool>{false});
}

// show_main_window undoes both a minimise and a hide, focuses main, and hides the island.
TEST_F(WindowsFixture, ShowMainWindowRestoresShowsFocusesAndHidesTheIsland) {
    start(false);
    ASSERT_TRUE(h.windows->minimize("main"));
    ASSERT_TRUE(h.windows->hide("main"));
    show_main_window(h.app);
    auto state = h.windows->window_state("main");
    EXPECT_TRUE(state->visible && state->focused && !state->minimized);
    EXPECT_EQ(session->island_calls().back(), false);
}

// With no main window, none of the window calls leaves a host record. show_main_window still asks
// once to hide the island.
TEST_F(WindowsFixture, WithoutMainTheWindowCallsDoNothingButTheIslandIsStillHidden) {
    start(false, false);
    show_main_window(h.app);
    EXPECT_EQ(session->island_calls(), std::vector<bool>{false});
    set_compact_window_mode(h.app, true);
    centre_over_main(h.app, "main", {1, 1});
    EXPECT_TRUE(h.windows->records().empty());
}

// The about window is built hidden as a fixed 320 x 460 dialog with no resize, minimise or
// maximise. It is shown and focused once its page reports loaded.
TEST_F(WindowsFixture, AboutIsBuiltHiddenAsADialogAndRevealedWhenItsPageLoads) {
    start(false);
    logging::LineCapture capture;
    ASSERT_TRUE(open_about_window(h.app, std::nullopt));
    auto state = h.windows->window_state("about");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->spec.url, "index.html?window=about");
    EXPECT_EQ(state->spec.title, "Quarn");
    EXPECT_EQ(state->spec.size.width, 320);
    EXPECT_EQ(state->spec.size.height, 460);
    EXPECT_FALSE(state->spec.resizable || state->spec.minimizable || state->spec.maximizable);
    EXPECT_FALSE(state->visible);

    // Delivers the page-loaded event straight to the handler, as the host would after loading the
    // page.
    on_window_event(h.app, {"about", WindowEventKind::page_loaded});
    state = h.windows->window_state("about");
    EXPECT_TRUE(state->visible && state->focused);
    EXPECT_TRUE(has_line(capture, "[window:about] created, reveal armed on page load"));
    EXPECT_TRUE(has_line(capture, "[window:about] page load finished, revealing"));

    // A second open reuses the existing window rather than building another. The log line reports
    // whether the reveal succeeded.
    ASSERT_TRUE(open_about_window(h.app, "ignored"));
    EXPECT_EQ(std::ranges::count(h.windows->window_labels(), std::string("about")), 1);
    EXPECT_TRUE(has_line(capture, "[window:about] reusing existing window, reveal ok=true"));
}

// Dialogs open centred on main's centre; feedback is 440 x 760. Here x is 445 - 220 = 225 and y is
// 425 - 380 = 45.
TEST_F(WindowsFixture, DialogsAreCentredOverMain) {
    start(false);
    ASSERT_TRUE(h.windows->set_position("main", {100, 200}));
    ASSERT_TRUE(open_feedback_window(h.app, "Feedback"));
    auto state = h.windows->window_state("feedback");
    EXPECT_EQ(state->spec.title, "Feedback");
    // main is 690 x 450 at (100, 200): its centre is (445, 425).
    EXPECT_DOUBLE_EQ(state->position.x, 445 - 220);
    EXPECT_DOUBLE_EQ(state->position.y, 425 - 380);
}

// After centring, the dialog is clamped into the work area.
TEST_F(WindowsFixture, DialogsCentredOverMainStayInsideTheWorkArea) {
    // The headless work area is 1920 x 1040 at (0, 0); feedback is 440 x 760, main 690 x 450.
    struct Case {
        host::LogicalPosition main;
        host::LogicalPosition feedback;
    };
    start(false);
    // Main at (0, 0) centres at (345, 225), which gives (125, -155), and y is clamped to 0. At
    // (1700, 900) the centre is (2045, 1125), giving (1825, 745), which is clamped to (1920 - 440,
    // 1040 - 760) = (1480, 280). At (-300, 100) the centre is (45, 325), giving (-175, -55), which
    // is clamped to (0, 0).
    for (const Case& c : {Case{{0, 0}, {125, 0}},          // its top would be above the screen
                          Case{{1700, 900}, {1480, 280}},  // its right and bottom beyond it
                          Case{{-300, 100}, {0, 0}}}) {    // main itself partly off the screen
        (void)h.windows->destroy("feedback");
        ASSERT_TRUE(h.windows->set_position("main", c.main));
        ASSERT_TRUE(open_feedback_window(h.app, std::nullopt));
        auto state = h.windows->window_state("feedback");
        EXPECT_DOUBLE_EQ(state->position.x, c.feedback.x) << c.main.x << "," << c.main.y;
        EXPECT_DOUBLE_EQ(state->position.y, c.feedback.y) << c.main.x << "," << c.main.y;
    }
}

// On a 1366 x 768 screen whose panel leaves 740 pixels, the feedback window (760 high) is cut to
// the work area and opens at its top; on a 2x screen the area counts in logical pixels.
TEST_F(WindowsFixture, DialogsFitTheWorkAreaOfASmallScreen) {
    // Each row gives the primary monitor's work area in physical pixels with its scale, and the
    // dialog height expected in logical pixels.
    struct Case {
        host::MonitorInfo monitor;
        double height;
    };
    start(false);
    // A 1480-pixel-high area at scale 2 is 740 logical pixels, the same cut as the 1366 x 768
    // screen. The 1040-pixel area fits the full 760.
    for (const Case& c : {Case{{{{0, 28}, {1366, 740}}, 1.0}, 740}, Case{{{{0, 0}, {2732, 1480}}, 2.0}, 740},
                          Case{{{{0, 0}, {1920, 1040}}, 1.0}, 760}}) {
        h.windows->set_primary_monitor(c.monitor);
        ASSERT_TRUE(open_feedback_window(h.app, std::nullopt));
        auto state = h.windows->window_state("feedback");
        EXPECT_DOUBLE_EQ(state->spec.size.height, c.height) << c.monitor.work_area.size.height;
        EXPECT_DOUBLE_EQ(state->spec.size.width, 440);
        // The position is logical, so it is scaled back to physical pixels before comparing with
        // the work area's top.
        EXPECT_GE(state->position.y * c.monitor.scale, c.monitor.work_area.position.y);
        // Each row needs a new window so that its size is computed again.
        ASSERT_TRUE(h.windows->destroy("feedback"));
    }
}

// A dialog that never gets a page-loaded event is shown by a delayed check. The check logs the
// visibility it saw and then the outcome of the reveal.
TEST_F(WindowsFixture, ADialogWhosePageNeverLoadsIsRevealedByTheFallback) {
    start(false);
    logging::LineCapture capture;
    std::mutex revealed_mutex;
    std::vector<std::string> revealed_on;
    // Wraps the usual handler to record which thread delivered the feedback window's focus event,
    // that is, the thread that revealed it.
    h.app.set_window_event_handler([&](const WindowEvent& e) {
        if (e.label == "feedback" && e.kind == WindowEventKind::focused) {
            std::lock_guard lock(revealed_mutex);
            revealed_on.push_back(current_thread_name());
        }
        return on_window_event(h.app, e);
    });
    ASSERT_TRUE(open_feedback_window(h.app, std::nullopt));
    // Right after opening, the dialog is still hidden, since only the load or the fallback shows
    // it.
    EXPECT_FALSE(h.windows->window_state("feedback")->visible);
    EXPECT_TRUE(eventually([&] { return h.windows->window_state("feedback")->visible; }));
    EXPECT_TRUE(eventually([&] { return has_line(capture, "[window:feedback] fallback reveal: ok=true"); }));
    EXPECT_TRUE(has_line(capture, "[window:feedback] fallback check: is_visible=Ok(false)"));
    std::lock_guard lock(revealed_mutex);
    // The fallback reveal ran on the runtime worker thread, and only once.
    EXPECT_EQ(revealed_on, std::vector<std::string>{"quarn-worker"});
}

// When the dialog is closed before its fallback runs, the check finds no window and logs a warning
// instead of revealing.
TEST_F(WindowsFixture, TheFallbackOfAClosedDialogSaysItIsGone) {
    start(false);
    logging::LineCapture capture;
    ASSERT_TRUE(open_about_window(h.app, std::nullopt));
    ASSERT_TRUE(h.windows->close("about"));
    EXPECT_TRUE(eventually([&] { return has_line(capture, "[WARN][quarn_app] [window:about] fallback: window is gone"); }));
}

// Normal mode makes main 960 wide with a 600 minimum height. Compact mode sets 690 x 450 with a
// 560 minimum width and centres the window again.
TEST_F(WindowsFixture, CompactModeSetsMinimumAndSizeAndRecentres) {
    start(false);
    set_compact_window_mode(h.app, false);
    auto state = h.windows->window_state("main");
    EXPECT_EQ(state->spec.size.width, 960);
    EXPECT_EQ(state->spec.min_size->height, 600);
    // The call succeeds, but the host keeps the width at the minimum.
    ASSERT_TRUE(h.windows->set_size("main", {700, 500}));  // cannot shrink below the minimum
    EXPECT_EQ(h.windows->window_state("main")->spec.size.width, 960);

    set_compact_window_mode(h.app, true);
    state = h.windows->window_state("main");
    EXPECT_EQ(state->spec.size.width, 690);
    EXPECT_EQ(state->spec.size.height, 450);
    EXPECT_EQ(state->spec.min_size->width, 560);
    EXPECT_TRUE(has_record("centered", "main"));
}

// Each window command answers with JSON through the dispatcher. get_app_info reports version,
// build, platform and sandboxing, and the effects mode is "none" here.
TEST_F(WindowsFixture, TheCommandsAnswerThroughTheDispatcher) {
    start(false);
    auto registry = std::make_shared<Registry>();
    register_commands(*registry);
    // Registers the other shell states the dispatched commands may look up, beyond the fixture's
    // live session.
    shell::testing::manage_placeholder_states(h.app);
    Dispatcher dispatcher(h.app, registry);

    auto info = shell::testing::dispatch(dispatcher, "get_app_info", Json::object());
    ASSERT_TRUE(info.outcome.ok);
    EXPECT_EQ(Json::parse(info.outcome.json),
              Json::parse(R"({"version":"1.1.13","build":null,"platform":"linux","sandboxed":false})"));
    EXPECT_EQ(shell::testing::dispatch(dispatcher, "window_effects_mode", Json::object()).outcome.json, "\"none\"");
    EXPECT_EQ(shell::testing::dispatch(dispatcher, "set_compact_window_mode", Json{{"active", true}}).outcome.json, "null");
    EXPECT_EQ(shell::testing::dispatch(dispatcher, "open_about_window", Json::object()).outcome.json, "null");
    EXPECT_TRUE(h.windows->has_window("about"));
}

// The dispatched show-main command has the same effect as the tray item: main is restored, shown
// and focused, and the island is hidden.
TEST_F(WindowsFixture, ShowMainCommandBringsMainBackLikeTheTrayItem) {
    start(false);
    auto registry = std::make_shared<Registry>();
    register_commands(*registry);
    Dispatcher dispatcher(h.app, registry);
    ASSERT_TRUE(h.windows->minimize("main"));
    ASSERT_TRUE(h.windows->hide("main"));

    auto shown = shell::testing::dispatch(dispatcher, "live_translation_show_main", Json::object());
    EXPECT_EQ(shown.outcome.json, "null");
    auto state = h.windows->window_state("main");
    EXPECT_TRUE(state->visible && state->focused && !state->minimized);
    EXPECT_EQ(session->island_calls().back(), false);
}

}  // namespace
}  // namespace quarn::windows
