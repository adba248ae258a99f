/*
 * Tests start() on the headless host through the Startup fixture. They cover the order in which
 * setup steps run and how their failures are logged, one-off runs that skip setup but still manage
 * states, the main window built from the generated context, a context that panics, and exit
 * requests with and without an active recording session. Each test registers its steps, states or
 * session on the fixture's registry before calling start(options()).
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/thread.h"
#include "host/headless_window_host.h"
#include "logging/logging.h"
#include "platform/paths.h"
#include "shell/shell_test_support.h"
#include "shell/startup.h"
#include "shell/startup_test_support.h"

namespace quarn::shell {
namespace {

using testing::ActiveSession;
using testing::Startup;
namespace fs = std::filesystem;

TEST_F(Startup, RunsTheSetupStepsInOrderAndGoesOnAfterAFailure) {
    std::vector<std::string> order;
    // Builds a setup step that records its name, with "+card" appended when RecordingCardManager
    // is already managed as it runs, and returns the given result.
    auto step = [&](std::string name, Result<void> result) {
        return [&order, name, result](const host::AppHandle& app) -> Result<void> {
            bool card = app.managed("RecordingCardManager").has_value();
            order.push_back(name + (card ? "+card" : ""));
            return result;
        };
    };
    // Registration order here is deliberately unlike the order start() runs the steps in.
    registry->provide_setup_step(SetupStep::feishu_bot, step("feishu", {}));
    registry->provide_setup_step(SetupStep::meeting_detector, step("detector", {}));
    registry->provide_setup_step(SetupStep::card_supervisor, step("card", {}));
    registry->provide_setup_step(SetupStep::tray, step("tray", fail("no icon")));
    registry->provide_setup_step(SetupStep::recover_transcriptions, step("recover", fail("bad index")));
    registry->provide_setup_step(SetupStep::remove_unstarted_sessions, step("sessions", {}));
    registry->provide_setup_step(SetupStep::clear_image_staging, step("staging", {}));
    registry->provide_setup_step(SetupStep::relocate_media, step("relocate", fail("disk full")));
    registry->provide_setup_step(SetupStep::desktop_mcp_server, step("mcp", {}));

    logging::LineCapture capture;
    auto application = start(options());
    ASSERT_TRUE(application) << application.error();
    // Only the MCP server step runs before RecordingCardManager is managed; every later step sees
    // it, and the failing steps do not stop those after them.
    EXPECT_EQ(order, (std::vector<std::string>{"mcp", "relocate+card", "staging+card", "recover+card", "sessions+card", "tray+card",
                                               "card+card", "detector+card", "feishu+card"}));
    std::vector<std::string> errors;
    // Keeps the text after the "] " that follows [ERROR], so "[ERROR][quarn_app] Failed ..."
    // yields "Failed ...".
    for (const auto& line : capture.lines())
        if (line.find("[ERROR]") != std::string::npos) errors.push_back(line.substr(line.find("] ", line.find("[ERROR]")) + 2));
    // Exactly the three failing steps log an error, each as its own lead text plus the failure
    // text, in run order.
    EXPECT_EQ(errors, (std::vector<std::string>{"Failed to relocate user content into the vault folder: disk full",
                                                "Failed to recover interrupted local transcriptions: bad index",
                                                "Failed to setup system tray: no icon"}));
}

// A one-off run skips every setup step yet still manages the provided states and creates the log
// folder.
TEST_F(Startup, AOneOffRunStartsNoneOfTheApplicationsServicesButManagesTheirStates) {
    std::vector<std::string> ran;
    for (auto step : {SetupStep::desktop_mcp_server, SetupStep::relocate_media, SetupStep::clear_image_staging,
                      SetupStep::recover_transcriptions, SetupStep::remove_unstarted_sessions, SetupStep::tray, SetupStep::card_supervisor,
                      SetupStep::meeting_detector, SetupStep::feishu_bot})
        registry->provide_setup_step(step, [&ran, step](const host::AppHandle&) -> Result<void> {
            // Records each step's numeric value, so an unexpected run shows which step it was.
            ran.push_back(std::to_string(static_cast<int>(step)));
            return {};
        });
    struct Card {};
    registry->provide_state("RecordingCardManager", [](const host::AppHandle&) {
        return host::AppHandle::ManagedObject{typeid(Card), std::make_shared<Card>()};
    });

    auto with = options();
    with.run = RunKind::one_off;
    auto application = start(with);
    ASSERT_TRUE(application) << application.error();
    EXPECT_EQ(ran, std::vector<std::string>{});
    auto card = application->app.managed("RecordingCardManager");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->type, std::type_index(typeid(Card)));
    EXPECT_TRUE(fs::is_directory(*with.paths->app_log_dir())) << "the one-off run still logs";
}

TEST_F(Startup, ManagesEveryStateAndBuildsTheDeclaredMainWindow) {
    auto application = start(options());
    ASSERT_TRUE(application) << application.error();
    // Each of these names is managed even though the test provides no states of its own.
    for (auto name : {"AppState", "LiveTranslationManager", "MeetingDetectorHandle", "FeishuHandle",
                      "WorkBuddyAcpState", "DesktopMcpState", "RecordingCardManager"})
        EXPECT_TRUE(application->app.managed(name)) << name;
    auto main = windows->window_state("main");
    ASSERT_TRUE(main);
    // Window values come from the generated context, e.g. 690 by 450 with a minimum width of 560.
    EXPECT_EQ(main->spec.url, "index.html");
    EXPECT_EQ(main->spec.size.width, 690);
    EXPECT_EQ(main->spec.size.height, 450);
    ASSERT_TRUE(main->spec.min_size);
    EXPECT_EQ(main->spec.min_size->width, 560);
    // Commands of unbuilt subsystems decode, then say so.
    EXPECT_EQ(call(*application, "recording_card_state", Json::object()).json,
              testing::error_json("recording_card_state is not available in this build yet"));
    EXPECT_EQ(call(*application, "live_translation_stop", Json::object()).json,
              testing::error_json("live_translation_stop is not available in this build yet"));
}

// Carries kStateName for the typed provide_state and state<Offered>() calls below.
struct Offered {
    static constexpr std::string_view kStateName = "OfferedInterface";
};

TEST_F(Startup, ProvidedStatesWithoutAPlaceOfTheirOwnAreManagedBeforeSetup) {
    registry->provide_state<Offered>([](const host::AppHandle&) { return std::make_shared<Offered>(); });
    bool seen_in_setup = false;
    registry->provide_setup_step(SetupStep::desktop_mcp_server, [&](const host::AppHandle& app) -> Result<void> {
        // True only when Offered is already managed while RecordingCardManager is not yet, i.e.
        // before setup reaches the card state.
        seen_in_setup = app.state<Offered>() != nullptr && !app.managed("RecordingCardManager");
        return {};
    });
    auto application = start(options());
    ASSERT_TRUE(application) << application.error();
    EXPECT_TRUE(seen_in_setup);
}

// Every flag of the declaration reaches the window host, as declared.
TEST_F(Startup, TheDeclaredWindowsFlagsReachTheWindowHost) {
    auto declared = start(options());
    ASSERT_TRUE(declared) << declared.error();
    auto main = windows->window_state("main");
    ASSERT_TRUE(main);
    EXPECT_FALSE(main->spec.drag_drop_enabled);  // the declared main window refuses dropped files
    // Flags left at their defaults in the declaration still reach the spec as true.
    EXPECT_TRUE(main->spec.closable && main->spec.focusable && main->spec.shadow);
}

TEST_F(Startup, FlagsThatDepartFromTheDefaultsAreKept) {
    auto changed = options();
    // Replaces the context with the generated one but flips four flags of its first window, so
    // each must be carried over rather than defaulted.
    changed.build_context = [] {
        auto context = config::generated_context();
        auto& window = context.settings.app.windows.at(0);
        window.closable = false;
        window.focusable = false;
        window.shadow = false;
        window.drag_drop_enabled = true;
        return context;
    };
    auto application = start(changed);
    ASSERT_TRUE(application) << application.error();
    auto main = windows->window_state("main");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->spec.drag_drop_enabled);
    EXPECT_FALSE(main->spec.closable || main->spec.focusable || main->spec.shadow);
}

TEST_F(Startup, AContextThatPanicsEndsStartUp) {
    auto broken = options();
    // The panic raised inside build_context is turned into a failed start, reported once to the
    // panic handler, and no main window is built.
    broken.build_context = []() -> config::AppContext { core::panic("bad context"); };
    std::vector<core::PanicReport> reports;
    core::set_panic_handler([&](const core::PanicReport& r) { reports.push_back(r); });
    auto application = start(broken);
    ASSERT_FALSE(application);
    EXPECT_EQ(application.error(), "the generated context panicked during its creation");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "bad context");
    EXPECT_FALSE(windows->has_window("main"));
}

TEST_F(Startup, ACodelessExitIsRefusedWhileALiveSessionRecords) {
    // The session reports active, so the exit requested without a code is blocked.
    auto session = std::make_shared<ActiveSession>();
    registry->provide_live_session([session](const host::AppHandle&) { return session; });
    auto application = start(options());
    ASSERT_TRUE(application);
    // Capture starts after start(), so only the four exit lines are seen.
    logging::LineCapture capture;
    application->app.request_exit();
    // The posted task runs once run_application drives the host; by then the blocked exit has
    // shown the recording island once.
    windows->post([&] {
        EXPECT_EQ(session->island, (std::vector<bool>{true}));
        // An exit with an explicit code goes through even while recording, so run_application
        // returns 0.
        application->app.exit(0);
    });
    EXPECT_EQ(run_application(*application), 0);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].ends_with("[INFO][quarn_app] Exit requested (explicit code: None)")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("[ERROR][quarn_app] Blocking app exit: all windows were destroyed while a "
                                   "recording session is active — keeping the capture alive (webview crash recovery)"));
    EXPECT_TRUE(lines[2].ends_with("Exit requested (explicit code: Some(0))"));
    EXPECT_TRUE(lines[3].ends_with("App exiting"));
}

TEST_F(Startup, ACodelessExitGoesThroughWithoutALiveSession) {
    auto session = std::make_shared<ActiveSession>();
    // With the session inactive, the codeless exit proceeds and the island is never touched.
    session->active = false;
    registry->provide_live_session([session](const host::AppHandle&) { return session; });
    auto application = start(options());
    ASSERT_TRUE(application);
    application->app.request_exit();
    EXPECT_EQ(run_application(*application), 0);
    EXPECT_TRUE(session->island.empty());
}

}  // namespace
}  // namespace quarn::shell
