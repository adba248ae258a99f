// The tray menu as data, and what its items do, on the headless host.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "core/text.h"
#include "platform/child_process.h"

#include "shell/shell_test_support.h"
#include "windows/fake_tray.h"
#include "windows/tray.h"
#include "windows/windows.h"

namespace quarn::windows {
namespace {

using shell::AppState;
using shell::LiveSessionControl;
using shell::Registry;
using shell::Json;

// One row of the menu table: the tray state fed in, the expected text of the status line, whether
// the start, pause and stop items are enabled, and the expected label of the pause item.
struct MenuCase {
    TrayUiState state;
    std::string status;
    bool start, pause, stop;
    std::string pause_label;
};

// Status times are minutes and seconds with two-digit minutes that are not capped at 59. For
// example, 3725 s is 62 min 5 s, so "62:05", and 6000 s becomes "100:00".
TEST(TrayMenu, FollowsTheRecordingState) {
    const std::vector<MenuCase> cases = {
        {{0, false, false}, "Quarn", true, false, false, "⏸  暂停录音"},
        {{3725, true, false}, "🔴  录音中  62:05", false, true, true, "⏸  暂停录音"},
        {{125, true, true}, "⏸  已暂停  02:05", false, true, true, "▶  继续录音"},
        {{6000, true, false}, "🔴  录音中  100:00", false, true, true, "⏸  暂停录音"},
        {{59, false, true}, "Quarn", true, false, false, "▶  继续录音"},  // paused is read only while recording
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        TrayMenu menu = build_tray_menu(c.state);
        // The menu always has ten entries: the status line at 0, the three recording items at 1, 3
        // and 4, separators at 2, 5 and 8, then show main, show subtitles and quit.
        ASSERT_EQ(menu.size(), 10u);
        EXPECT_EQ(menu[0], (TrayMenuItem{"tray_elapsed", c.status, false}));
        EXPECT_EQ(menu[1], (TrayMenuItem{"start_live_recording", "▶  开启录音", c.start}));
        // Only the enabled flag of the pause item is compared here, because its label depends on
        // the paused flag.
        EXPECT_EQ(menu[3].enabled, c.pause);
        EXPECT_EQ(menu[4], (TrayMenuItem{"stop_live_recording", "⏹  停止并保存", c.stop}));
        // A separator compares equal to a default-constructed item, with an empty id, an empty
        // label and disabled.
        for (std::size_t separator : {2u, 5u, 8u}) EXPECT_EQ(menu[separator], TrayMenuItem{});
        EXPECT_EQ(menu[6], (TrayMenuItem{"show_main", "▣  显示主窗口", true}));
        EXPECT_EQ(menu[7], (TrayMenuItem{"show_subtitles", "▤  显示实时字幕", true}));
        EXPECT_EQ(menu[9], (TrayMenuItem{"quit", "⏻  退出 Quarn", true}));
        // The pause label is compared only for recording states. The last row's label is therefore
        // never checked.
        if (!c.state.recording) continue;
        EXPECT_EQ(menu[3].label, c.pause_label);
    }
}

// Passing false as the second argument of build_tray_menu stands for a build without a live
// session.
TEST(TrayMenu, KeepsTheRecordingItemsDisabledWithoutALiveSessionInTheBuild) {
    for (TrayUiState state : {TrayUiState{0, false, false}, TrayUiState{12, true, false}}) {
        TrayMenu menu = build_tray_menu(state, false);
        for (std::size_t item : {1u, 3u, 4u}) EXPECT_FALSE(menu[item].enabled) << menu[item].id;
        // Apart from the three recording items, this menu must be identical to the one built with
        // a live session, labels and status line included.
        EXPECT_EQ(menu, [&] {
            TrayMenu expected = build_tray_menu(state);
            for (std::size_t item : {1u, 3u, 4u}) expected[item].enabled = false;
            return expected;
        }());
    }
}

// Every character of every menu label has a font on this machine (fontconfig, as the desktop's
// tray host draws them): the record, pause, stop and power symbols showed as empty boxes before.
TEST(TrayMenu, EveryLabelCharacterHasAFont) {
    // The idle, recording and paused states together cover every label, including both forms of
    // the pause item. The set keeps each code point once, so fc-list runs once per character.
    std::set<char32_t> characters;
    for (TrayUiState state : {TrayUiState{0, false, false}, TrayUiState{75, true, false}, TrayUiState{75, true, true}}) {
        for (const TrayMenuItem& item : build_tray_menu(state)) {
            // The label is walked one UTF-8 code point at a time, advancing by the length of each
            // decoded sequence.
            for (std::size_t at = 0; at < item.label.size();) {
                core::CodePoint point = core::code_point_at(item.label, at);
                // A zero length would leave the index where it is and loop forever, so undecodable
                // text stops the test here.
                ASSERT_GT(point.length, 0u) << item.label;
                // ASCII is skipped: only characters above 0x7f are sent to fontconfig.
                if (point.value > 0x7f) characters.insert(point.value);
                at += point.length;
            }
        }
    }
    for (char32_t c : characters) {
        // The :charset= pattern takes the code point in hex, and "family" limits the output to
        // family names. Empty output therefore means no installed font has the character.
        auto fonts = platform::run_child({.program = "fc-list", .args = {fmt::format(":charset={:x}", static_cast<std::uint32_t>(c)), "family"}},
                                         {.timeout = std::chrono::seconds(20)});
        // A failure to start fc-list, or a non-zero exit, fails with its stderr or the launch
        // error rather than counting as a missing font.
        ASSERT_TRUE(fonts && fonts->exit.success()) << (fonts ? fonts->err : fonts.error());
        EXPECT_NE(fonts->out, "") << fmt::format("no font has U+{:04X}", static_cast<std::uint32_t>(c));
    }
}

// Fixture with a fake tray icon and shared app state managed on a headless app. It has two
// windows, so each broadcast event is recorded twice.
struct TrayFixture : ::testing::Test {
    host::testing::HeadlessApp h;
    // The fake records what the code asks of the icon: its id, tooltip, icon size, every menu set
    // and every tooltip. It can also be told to fail the tooltip or the menu.
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    void SetUp() override {
        // The fake is registered under the TrayIcon type, which is the type the tray code looks
        // up.
        h.app.manage<TrayIcon>(tray);
        h.app.manage(state);
        // Both windows exist before any tray item is used, so each broadcast event is recorded as
        // two emissions.
        ASSERT_TRUE(h.windows->create_window({.label = "main"}));
        ASSERT_TRUE(h.windows->create_window({.label = "about"}));
    }
    // The icon's handler holds the handle that holds the icon.
    void TearDown() override { tray->handler = nullptr; }
    // Keeps only the host records of events emitted to windows, dropping window operations such as
    // creation or hiding.
    std::vector<host::HostRecord> emitted() const {
        std::vector<host::HostRecord> out;
        for (const auto& r : h.windows->records())
            if (r.action == "emitted") out.push_back(r);
        return out;
    }
};

// Setup sets the icon's id, its tooltip and a 32-pixel-wide icon, then shows the menu for the
// default (idle) state.
TEST_F(TrayFixture, SetupShowsTheIconWithTheIdleMenuAndRefreshFollowsTheState) {
    ASSERT_TRUE(setup_tray(h.app));
    EXPECT_EQ(tray->created_id, "main-tray");
    EXPECT_EQ(tray->tooltip_text, "Quarn");
    EXPECT_EQ(tray->icon_width, 32u);
    EXPECT_EQ(tray->menus.back(), build_tray_menu({}));
    {
        // The tray state is shared, so it is written under its lock, just as the tray code reads
        // it.
        std::lock_guard lock(state->tray_ui_lock);
        state->tray_ui = {3725, true, false};
    }
    // Refreshing rebuilds the menu from the stored state and does not take the state as an
    // argument.
    ASSERT_TRUE(refresh_tray_menu(h.app));
    EXPECT_EQ(tray->menus.back()[0].label, "🔴  录音中  62:05");
}

// Each recording item becomes one "live-translation-tray-action" event per window. Its payload is
// the action name as a JSON string.
TEST_F(TrayFixture, RecordingItemsReachEveryWindowAndTheStatusLineDoesNothing) {
    ASSERT_TRUE(setup_tray(h.app));
    for (auto [item, action] : {std::pair{"start_live_recording", "start"}, {"pause_live_recording", "pause"},
                                {"stop_live_recording", "stop"}}) {
        auto before = emitted().size();
        // The fake stores the menu handler that setup_tray registered, so calling it behaves like
        // a click on that item.
        tray->handler(item);
        auto now = emitted();
        ASSERT_EQ(now.size(), before + 2) << item;  // main and about
        for (std::size_t i = before; i < now.size(); ++i) {
            EXPECT_EQ(now[i].detail, "live-translation-tray-action");
            EXPECT_EQ(now[i].payload, fmt::format("\"{}\"", action));
        }
    }
    // The status line is inert: clicking it adds no record at all, not even an event.
    auto records = h.windows->records().size();
    tray->handler("tray_elapsed");
    EXPECT_EQ(h.windows->records().size(), records);
}

// The "show_subtitles" item toggles the subtitles window, building it on first use.
TEST_F(TrayFixture, ShowMainAndTheSubtitlesToggle) {
    ASSERT_TRUE(h.windows->hide("main"));
    on_tray_menu_event(h.app, "show_main");
    EXPECT_TRUE(h.windows->window_state("main")->visible);

    on_tray_menu_event(h.app, "show_subtitles");  // not built yet: built and shown
    ASSERT_TRUE(h.windows->window_state("live-subtitles"));
    EXPECT_TRUE(h.windows->window_state("live-subtitles")->visible);
    // A borderless strip that fits any screen, not a default-sized window.
    const host::WindowSpec spec = h.windows->window_state("live-subtitles")->spec;
    EXPECT_EQ(spec.title, "Quarn Live Subtitles");
    EXPECT_EQ(std::pair(spec.size.width, spec.size.height), std::pair(720.0, 190.0));
    ASSERT_TRUE(spec.min_size);
    EXPECT_EQ(std::pair(spec.min_size->width, spec.min_size->height), std::pair(420.0, 140.0));
    EXPECT_FALSE(spec.decorations);
    EXPECT_TRUE(spec.always_on_top && spec.skip_taskbar);
    // The window already exists now, so the second click hides it and the third shows it again.
    on_tray_menu_event(h.app, "show_subtitles");
    EXPECT_FALSE(h.windows->window_state("live-subtitles")->visible);
    on_tray_menu_event(h.app, "show_subtitles");
    EXPECT_TRUE(h.windows->window_state("live-subtitles")->visible);
}

// Unlike the other fixture tests, this one manages a LiveSessionControl, the one
// Registry{}.make_live_session produces.
TEST_F(TrayFixture, WithoutALiveSessionTheRecordingItemsStayDisabled) {
    // The stand-in start-up manages while no module provides the live session.
    h.app.manage<LiveSessionControl>(Registry{}.make_live_session(h.app));
    ASSERT_TRUE(setup_tray(h.app));
    // The icon is first built with the recording items disabled, and a later refresh keeps them
    // disabled.
    EXPECT_EQ(tray->menus.back(), build_tray_menu({}, false));
    ASSERT_TRUE(refresh_tray_menu(h.app));
    EXPECT_EQ(tray->menus.back(), build_tray_menu({}, false));
}

// The quit item only asks the app to exit with code 0. The request takes effect once run() starts
// its loop.
TEST_F(TrayFixture, QuitExitsWithCodeZero) {
    std::optional<int> requested;
    // Captures the exit code carried by the exit request, so the test can tell the request apart
    // from the value run() returns.
    h.app.set_run_event_handler([&](const host::AppHandle&, host::RunEvent& event) {
        if (event.kind() == host::RunEvent::Kind::exit_requested) requested = event.code();
    });
    on_tray_menu_event(h.app, "quit");
    EXPECT_EQ(h.app.run(), 0);
    EXPECT_EQ(requested, 0);
}

// The tooltip pads only the seconds, so 125 s is "2:05" and 3600 s is "60:00". A paused recording
// shows the raw count of seconds instead. Without recording, the paused flag and the elapsed time
// are ignored.
TEST(TrayTooltip, FollowsTheRecordingState) {
    struct Case {
        TrayUpdatePayload payload;
        std::string tooltip;
    };
    for (const auto& c : {Case{{true, false, 125}, "Quarn — ⏺ Recording  2:05"},
                          Case{{true, false, 3600}, "Quarn — ⏺ Recording  60:00"},
                          Case{{true, false, 0}, "Quarn — ⏺ Recording  0:00"},
                          Case{{true, true, 125}, "Quarn — 125s paused"},
                          Case{{false, true, 9}, "Quarn"},
                          Case{{false, false, 0}, "Quarn"}}) {
        EXPECT_EQ(tray_tooltip_text(c.payload), c.tooltip);
    }
}

// A payload decodes from an object or from a two- or three-element array of recording, paused and
// elapsed. Anything else is refused.
TEST(TrayUpdatePayloadDecoding, TakesObjectsAndShortArraysAndRefusesTheRest) {
    struct Accepted {
        const char* text;
        bool recording, paused;
        std::uint64_t elapsed;
    };
    // Rows accepted: a missing elapsed_secs becomes 0, and unknown keys and key order are ignored.
    // The largest 64-bit value is kept exactly, and in arrays the third element is optional.
    for (const auto& c : {Accepted{R"({"recording":true,"paused":false,"elapsed_secs":125})", true, false, 125},
                          Accepted{R"({"paused":true,"recording":true,"other":[1]})", true, true, 0},
                          Accepted{R"({"recording":true,"paused":false,"elapsed_secs":18446744073709551615})", true,
                                   false, 18446744073709551615u},
                          Accepted{"[true,false]", true, false, 0}, Accepted{"[true,true,7]", true, true, 7}}) {
        SCOPED_TRACE(c.text);
        auto payload = json::decode_text<TrayUpdatePayload>(c.text);
        ASSERT_TRUE(payload) << payload.error();
        EXPECT_EQ(std::tuple(payload->recording, payload->paused, payload->elapsed_secs),
                  std::tuple(c.recording, c.paused, c.elapsed));
    }
    // Rows refused: arrays of one, zero or four elements, a missing "paused", and negative,
    // fractional or exponent-form elapsed values. A number in place of a boolean, a repeated key
    // and a bare string are refused too.
    for (const char* text : {"[true]", "[]", "[true,false,1,2]", R"({"recording":true})",
                             R"({"recording":true,"paused":false,"elapsed_secs":-1})",
                             R"({"recording":true,"paused":false,"elapsed_secs":1.5})",
                             R"({"recording":true,"paused":false,"elapsed_secs":1e2})",
                             R"({"recording":1,"paused":false})", R"({"recording":true,"recording":true,"paused":false})",
                             R"("recording")"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(json::decode_text<TrayUpdatePayload>(text));
    }
    // The error text names the missing field, and the update command passes that text on.
    auto missing = json::decode_text<TrayUpdatePayload>(R"({"recording":true})");
    EXPECT_NE(missing.error().find("missing field `paused`"), std::string::npos) << missing.error();
}

// Every update sets the tooltip. The menu is rebuilt only when the recording or paused flag
// changes.
TEST_F(TrayFixture, EveryUpdateSetsTheTooltipButOnlyAChangeOfFlagsRebuildsTheMenu) {
    ASSERT_TRUE(setup_tray(h.app));
    auto menus = tray->menus.size();
    ASSERT_TRUE(update_tray_state(h.app, {true, false, 5}));
    EXPECT_EQ(tray->tooltip_text, "Quarn — ⏺ Recording  0:05");
    ASSERT_EQ(tray->menus.size(), menus + 1);
    EXPECT_EQ(tray->menus.back()[0].label, "🔴  录音中  00:05");
    // Only the elapsed time differs from the previous update, so no new menu is set.
    ASSERT_TRUE(update_tray_state(h.app, {true, false, 6}));
    EXPECT_EQ(tray->tooltip_text, "Quarn — ⏺ Recording  0:06");
    EXPECT_EQ(tray->menus.size(), menus + 1);  // the menu keeps the time of the last change
    {
        std::lock_guard lock(state->tray_ui_lock);
        // The stored state still takes every update's elapsed time, even though the menu shows the
        // older one.
        EXPECT_EQ(state->tray_ui.elapsed_secs, 6u);
    }
    // Pausing changes a flag, so the menu is rebuilt and its status line shows 00:07.
    ASSERT_TRUE(update_tray_state(h.app, {true, true, 7}));
    EXPECT_EQ(tray->menus.back()[0].label, "⏸  已暂停  00:07");
    // The tooltip count includes the update that left the menu alone.
    EXPECT_EQ(tray->tooltips.size(), 3u);
}

// An update sets the tooltip first, then stores the state, then sets the menu. A failure stops the
// remaining steps and is returned.
TEST_F(TrayFixture, AFailedTooltipChangesNothingAndAFailedMenuIsAnsweredAfterStoring) {
    ASSERT_TRUE(setup_tray(h.app));
    tray->tooltip_error = "tooltip refused";
    auto refused = update_tray_state(h.app, {true, false, 5});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "tooltip refused");
    {
        std::lock_guard lock(state->tray_ui_lock);
        // The tooltip failed before the state was stored, so the stored state is still idle.
        EXPECT_FALSE(state->tray_ui.recording);
    }
    tray->tooltip_error.reset();
    tray->menu_error = "menu refused";
    auto menu = update_tray_state(h.app, {true, false, 5});
    ASSERT_FALSE(menu);
    EXPECT_EQ(menu.error(), "menu refused");
    std::lock_guard lock(state->tray_ui_lock);
    // The menu failed only after the state was stored, so the error comes back even though the new
    // state is kept.
    EXPECT_TRUE(state->tray_ui.recording);
}

// The tray update goes through the command dispatcher with the payload under the "payload"
// argument. A payload that fails to decode is answered with an error naming that argument.
TEST_F(TrayFixture, TheUpdateCommandRefusesABadPayloadBeforeTouchingTheTray) {
    ASSERT_TRUE(setup_tray(h.app));
    auto registry = std::make_shared<Registry>();
    register_commands(*registry);
    shell::Dispatcher dispatcher(h.app, registry);
    // Wraps a payload in the command's argument object and dispatches
    // "live_translation_update_tray".
    auto update = [&](Json payload) {
        return shell::testing::dispatch(dispatcher, "live_translation_update_tray", Json{{"payload", payload}});
    };
    EXPECT_EQ(update(Json::parse(R"({"recording":true,"paused":false,"elapsed_secs":125})")).outcome.json, "null");
    EXPECT_EQ(tray->tooltip_text, "Quarn — ⏺ Recording  2:05");
    EXPECT_EQ(update(Json::parse("[false,false]")).outcome.json, "null");
    EXPECT_EQ(tray->tooltip_text, "Quarn");
    auto tooltips = tray->tooltips.size();
    // Refused rows: a missing "paused", a one-element array and a negative elapsed time.
    for (const char* bad : {R"({"recording":true,"elapsed_secs":1})", "[true]", R"({"recording":true,"paused":false,"elapsed_secs":-1})"}) {
        auto answer = update(Json::parse(bad));
        EXPECT_FALSE(answer.outcome.ok) << bad;
        EXPECT_NE(answer.outcome.json.find("`payload`"), std::string::npos) << answer.outcome.json;
    }
    // No refused payload reached the icon: the tooltip count is unchanged.
    EXPECT_EQ(tray->tooltips.size(), tooltips);
}

// With no TrayIcon managed, an update still stores the state and succeeds.
TEST(TrayWithoutIcon, AnUpdateStillStoresTheState) {
    host::testing::HeadlessApp h;
    auto state = std::make_shared<AppState>();
    h.app.manage(state);
    EXPECT_TRUE(update_tray_state(h.app, {true, true, 3}));
    std::lock_guard lock(state->tray_ui_lock);
    EXPECT_TRUE(state->tray_ui.recording && state->tray_ui.paused);
    EXPECT_EQ(state->tray_ui.elapsed_secs, 3u);
}

// With no icon managed, setup and refresh both succeed without doing anything.
TEST(TrayWithoutIcon, RefreshAndSetupSucceedAndDoNothing) {
    host::testing::HeadlessApp h;
    EXPECT_TRUE(setup_tray(h.app));
    EXPECT_TRUE(refresh_tray_menu(h.app));
}

}  // namespace
}  // namespace quarn::windows
