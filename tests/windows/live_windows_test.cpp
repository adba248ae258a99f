// The recording island and the live subtitles on the headless host: placement above the tray's
// corner, the reveal after the page loaded, the grow, expand and collapse animations with the
// bottom edge kept, and their commands.

#include <gtest/gtest.h>

#include <cmath>

#include "shell/shell_test_support.h"
#include "support/eventually.h"
#include "windows/fake_tray.h"
#include "windows/tray.h"
#include "windows/windows.h"

namespace quarn::windows {
namespace {

using host::HeadlessWindowHost;
using host::MonitorInfo;
using quarn::testing::eventually;
using shell::Dispatcher;
using shell::Json;
using shell::LiveSessionControl;
using shell::Registry;

// Work area at the origin, 1920 by 1040, at scale 1. With the 280-wide island the expected x
// without a tray is 1920 - 288 = 1632 and y is 1040 - 48 = 992.
constexpr MonitorInfo kPlainMonitor{{{0, 0}, {1920, 1040}}, 1.0};

// One placement expectation: x and y are the island's logical top-left corner, and anchor_bottom
// is the bottom edge that it grows and shrinks around.
struct PlacementCase {
    const char* name;
    MonitorInfo monitor;
    std::optional<TrayRect> tray;
    double x, y, anchor_bottom;
};

TEST(IslandGeometry, PlacesTheIslandAboveTheTraysCornerOfTheWorkArea) {
    // On the scale-1.5 physical tray, the right edge 1800 + 40 = 1840 is divided by 1.5 and the
    // 280 width is taken off. A logical tray is used as given: 1000 + 30 - 280 = 750. Without a
    // tray the right edge is the work area's, less 288. The left-edge case would give 150 - 280 =
    // -130, so it is clamped to the work area's left edge, 100.
    const std::vector<PlacementCase> cases = {
        {"no tray rectangle", kPlainMonitor, std::nullopt, 1632, 992, 1036},
        {"physical tray on scale 1.5", {{{0, 0}, {2880, 1560}}, 1.5}, TrayRect{1800, 1560, 40, 40, true},
         1840 / 1.5 - 280, 1560 / 1.5 - 48, 1560 / 1.5 - 4},
        {"logical tray", {{{0, 0}, {2880, 1560}}, 1.5}, TrayRect{1000, 1040, 30, 30, false}, 750, 1040 - 48, 1036},
        {"tray near the left edge never starts left of the work area", {{{100, 0}, {1820, 1040}}, 1.0},
         TrayRect{110, 1040, 40, 40, true}, 100, 992, 1036},
        {"work area below a top panel", {{{0, 32}, {1920, 1008}}, 1.0}, std::nullopt, 1632, 992, 1036},
        {"second-row offsets on scale 2", {{{200, 100}, {1600, 800}}, 2.0}, std::nullopt, 900 - 288, 450 - 48, 446},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every y is the logical work-area bottom less 48, and every anchor is that bottom less 4.
        // On scale 2, (100 + 800) / 2 = 450 gives 402 and 446.
        auto position = island_position(c.monitor, c.tray);
        EXPECT_NEAR(position.x, c.x, 1e-9);
        EXPECT_NEAR(position.y, c.y, 1e-9);
        EXPECT_NEAR(island_anchor_bottom(c.monitor), c.anchor_bottom, 1e-9);
    }
}

TEST(IslandGeometry, EasesOutWhenExpandingAndInAndOutWhenCollapsing) {
    struct Case {
        double p;
        bool expanding;
        double eased;
    };
    // Expanding values match 1 - (1 - p)^5, so 0.5 gives 1 - 1/32 = 0.96875, and p past 1 is held
    // at 1. Collapsing values match a cubic ease-in-out: 4p^3 below the half, so 0.25 gives
    // 0.0625, and its mirror above, so 0.75 gives 0.9375.
    for (auto c : {Case{0, true, 0}, Case{0.5, true, 0.96875}, Case{1, true, 1}, Case{1.5, true, 1},
                   Case{0, false, 0}, Case{0.25, false, 0.0625}, Case{0.5, false, 0.5}, Case{0.75, false, 0.9375},
                   Case{1, false, 1}}) {
        SCOPED_TRACE(c.p);
        EXPECT_NEAR(island_eased_progress(c.p, c.expanding), c.eased, 1e-12);
    }
}

// Session stub whose activity is fixed at construction. It forwards island visibility to the real
// windows function, so the island effect of hide_main_window shows up on the headless host.
class ActiveSession final : public LiveSessionControl {
public:
    explicit ActiveSession(bool active) : m_active(active) {}
    bool is_active() const override { return m_active; }
    void set_recording_island_visible(const host::AppHandle& app, bool visible) override {
        windows::set_recording_island_visible(app, visible);
    }

private:
    bool m_active;
};

struct IslandFixture : ::testing::Test {
    host::testing::HeadlessApp h;

    // Empty until the island window has been created. height and bottom dereference it, so call
    // them only after that.
    std::optional<host::HeadlessWindowState> island() const { return h.windows->window_state(kIslandLabel); }
    double height() const { return island()->spec.size.height; }
    double bottom() const { return island()->position.y + height(); }
    // The last step sets the height, then moves the island: both must have happened.
    bool settles_at(double target, std::optional<double> bottom_edge = 1036) const {
        // Polls because the animation finishes after the triggering call has returned. The bottom
        // check is skipped when bottom_edge is nullopt.
        return eventually([&] {
            return height() == target && (!bottom_edge || std::abs(bottom() - *bottom_edge) < 1e-9);
        });
    }
    // Counts only the "shown" records for the island label, so a test can tell a new show apart
    // from a window that merely stayed visible.
    int shows() const {
        int count = 0;
        for (const auto& r : h.windows->records()) count += r.action == "shown" && r.label == kIslandLabel;
        return count;
    }
    // The show that waited for the page is carried out when it has loaded.
    void show_loaded_island() {
        set_recording_island_visible(h.app, true);
        on_island_page_load(h.app);
        ASSERT_TRUE(settles_at(44));
    }
};

// visible stays false until on_island_page_load. After the load the island settles 44 high, with
// its bottom on the 1036 anchor.
TEST_F(IslandFixture, IsBuiltHiddenAndShownOnlyOnceItsPageHasLoaded) {
    set_recording_island_visible(h.app, true);
    ASSERT_TRUE(island());
    const host::WindowSpec spec = island()->spec;
    EXPECT_EQ(spec.url, "index.html?window=recording-island");
    EXPECT_EQ(spec.title, "Quarn Recording Island");
    EXPECT_EQ(std::pair(spec.size.width, spec.size.height), std::pair(280.0, 44.0));
    EXPECT_FALSE(spec.min_size);
    EXPECT_FALSE(spec.visible || spec.resizable || spec.decorations || spec.shadow);
    EXPECT_TRUE(spec.transparent && spec.always_on_top && spec.skip_taskbar);
    EXPECT_FALSE(island()->visible);

    on_island_page_load(h.app);
    EXPECT_TRUE(island()->visible);
    ASSERT_TRUE(settles_at(44));
    EXPECT_EQ(island()->position.x, 1632);
    EXPECT_EQ(island()->position.y, 992);
    EXPECT_EQ(bottom(), 1036);
    EXPECT_EQ(island()->spec.size.width, 280);
}

// The hide drops the pending show, so the load finds nothing to do and no show is recorded.
TEST_F(IslandFixture, AHideBeforeThePageLoadedKeepsItHidden) {
    set_recording_island_visible(h.app, true);
    set_recording_island_visible(h.app, false);
    on_island_page_load(h.app);
    EXPECT_FALSE(island()->visible);
    EXPECT_EQ(shows(), 0);
}

// Hiding a missing island must neither create it nor record anything. The second precreate covers
// an island that already exists, and it still ends hidden.
TEST_F(IslandFixture, HidingWithoutAnIslandDoesNothingAndPrecreatingBuildsItHidden) {
    set_recording_island_visible(h.app, false);
    EXPECT_FALSE(island());
    EXPECT_TRUE(h.windows->records().empty());
    precreate_recording_island(h.app);
    precreate_recording_island(h.app);
    ASSERT_TRUE(island());
    EXPECT_FALSE(island()->visible);
}

// Growing to 480 keeps the bottom at 1036, so y moves up to 1036 - 480 = 556.
TEST_F(IslandFixture, ExpandsAndCollapsesUpwardsWithItsBottomEdgeKept) {
    show_loaded_island();
    expand_recording_island(h.app, true);
    ASSERT_TRUE(settles_at(480));
    EXPECT_EQ(bottom(), 1036);
    EXPECT_EQ(island()->position.y, 1036 - 480);
    expand_recording_island(h.app, false);
    ASSERT_TRUE(settles_at(44));
    EXPECT_EQ(bottom(), 1036);
    EXPECT_EQ(island()->spec.size.width, 280);
}

TEST_F(IslandFixture, TheNewestOfTwoQuickRequestsWins) {
    show_loaded_island();
    // The collapse arrives while the expand animation is still running and has to replace it.
    expand_recording_island(h.app, true);
    expand_recording_island(h.app, false);
    ASSERT_TRUE(settles_at(44));
    // Nothing of the first animation comes after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(height(), 44);
    EXPECT_EQ(bottom(), 1036);
}

// Hiding keeps the expanded state, so the next show grows back to 480 rather than to the collapsed
// 44.
TEST_F(IslandFixture, AnIslandExpandedBeforeItWasHiddenGrowsBackToThatHeight) {
    show_loaded_island();
    expand_recording_island(h.app, true);
    ASSERT_TRUE(settles_at(480));
    set_recording_island_visible(h.app, false);
    EXPECT_FALSE(island()->visible);
    set_recording_island_visible(h.app, true);
    EXPECT_TRUE(island()->visible);
    ASSERT_TRUE(settles_at(480));
    EXPECT_EQ(bottom(), 1036);
}

// Showing an island that is already visible still records a new show, replays the grow animation
// and moves the island from wherever it was back to x 1632.
TEST_F(IslandFixture, ShowingAVisibleIslandMovesItBackAndReplaysTheGrowAnimation) {
    show_loaded_island();
    ASSERT_TRUE(h.windows->set_position(kIslandLabel, {10, 10}));
    int before = shows();
    set_recording_island_visible(h.app, true);
    EXPECT_EQ(shows(), before + 1);
    ASSERT_TRUE(settles_at(44));
    EXPECT_EQ(island()->position.x, 1632);
    EXPECT_EQ(bottom(), 1036);
}

TEST_F(IslandFixture, TheTrayRectangleSetsTheRightEdge) {
    // With created_id set to kTrayId, exists reports the tray, and rect supplies the right edge.
    // At scale 1 that edge is 1500 + 32 = 1532, less the 280 width.
    auto tray = std::make_shared<FakeTray>();
    tray->created_id = std::string(kTrayId);
    tray->rect = TrayRect{1500, 1040, 32, 32, true};
    h.app.manage<TrayIcon>(tray);
    show_loaded_island();
    EXPECT_EQ(island()->position.x, 1532 - 280);
}

// With no primary monitor there is no work area to place against, so the island keeps (300, 200)
// and its bottom edge is not checked.
TEST_F(IslandFixture, WithoutAPrimaryMonitorItIsShownWhereItIsAndGrowsDownwards) {
    set_recording_island_visible(h.app, true);
    ASSERT_TRUE(h.windows->set_position(kIslandLabel, {300, 200}));
    h.windows->set_primary_monitor(std::nullopt);
    on_island_page_load(h.app);
    EXPECT_TRUE(island()->visible);
    ASSERT_TRUE(settles_at(44, std::nullopt));
    EXPECT_EQ(island()->position.x, 300);
    EXPECT_EQ(island()->position.y, 200);
}

// 2880 / 1.5 gives 1920 logical pixels, so x is 1920 - 288 = 1632. The 1560-high work area yields
// the same 1036 bottom as at scale 1.
TEST_F(IslandFixture, OnAScaledMonitorPlacementAndSizesAreLogical) {
    h.windows->set_primary_monitor(MonitorInfo{{{0, 0}, {2880, 1560}}, 1.5});
    show_loaded_island();
    EXPECT_NEAR(island()->position.x, 1920 - 288, 1e-9);
    EXPECT_NEAR(bottom(), 1036, 1e-9);
    EXPECT_NEAR(island()->spec.size.width, 280, 1e-9);
}

TEST_F(IslandFixture, ExpandingWithoutAnIslandDoesNothing) {
    expand_recording_island(h.app, true);
    EXPECT_FALSE(island());
}

TEST_F(IslandFixture, HidingMainShowsTheIslandOnlyDuringALiveSession) {
    for (bool active : {false, true}) {
        SCOPED_TRACE(active);
        // Each pass gets its own app, so neither the managed session nor any island created in one
        // pass carries over into the other.
        host::testing::HeadlessApp app;
        app.app.manage<LiveSessionControl>(std::make_shared<ActiveSession>(active));
        ASSERT_TRUE(app.windows->create_window({.label = "main"}));
        hide_main_window(app.app);
        EXPECT_FALSE(app.windows->window_state("main")->visible);
        EXPECT_EQ(app.windows->window_state(kIslandLabel).has_value(), active);
    }
}

// The first hide finds no subtitles and creates none. The first show creates them visible and
// centred on the work area: (1920 - 720) / 2 = 600 and (1040 - 190) / 2 = 425. Later shows leave a
// moved window where it is.
TEST_F(IslandFixture, TheSubtitlesAreBuiltVisibleAndCentredAndThenShownOrHidden) {
    ASSERT_TRUE(set_live_subtitles_visible(h.app, false));
    EXPECT_FALSE(h.windows->has_window(kSubtitlesLabel));
    ASSERT_TRUE(set_live_subtitles_visible(h.app, true));
    auto subtitles = h.windows->window_state(kSubtitlesLabel);
    ASSERT_TRUE(subtitles);
    EXPECT_TRUE(subtitles->visible);
    EXPECT_EQ(subtitles->spec.url, "index.html?window=live-subtitles");
    EXPECT_EQ(std::pair(subtitles->spec.size.width, subtitles->spec.size.height), std::pair(720.0, 190.0));
    ASSERT_TRUE(subtitles->spec.min_size);
    EXPECT_EQ(std::pair(subtitles->spec.min_size->width, subtitles->spec.min_size->height), std::pair(420.0, 140.0));
    EXPECT_TRUE(subtitles->spec.transparent && subtitles->spec.always_on_top && subtitles->spec.skip_taskbar);
    EXPECT_FALSE(subtitles->spec.decorations);
    EXPECT_EQ(subtitles->position.x, (1920 - 720) / 2.0);
    EXPECT_EQ(subtitles->position.y, (1040 - 190) / 2.0);
    ASSERT_TRUE(set_live_subtitles_visible(h.app, false));
    EXPECT_FALSE(h.windows->window_state(kSubtitlesLabel)->visible);
    ASSERT_TRUE(h.windows->set_position(kSubtitlesLabel, {5, 5}));
    ASSERT_TRUE(set_live_subtitles_visible(h.app, true));
    EXPECT_TRUE(h.windows->window_state(kSubtitlesLabel)->visible);
    EXPECT_EQ(h.windows->window_state(kSubtitlesLabel)->position.x, 5);  // not moved again
}

struct LiveWindowCommands : IslandFixture {
    std::shared_ptr<Registry> registry = std::make_shared<Registry>();
    // Optional so that it can be built in SetUp, after the registry holds the commands and the
    // placeholder states are managed.
    std::optional<Dispatcher> dispatcher;
    void SetUp() override {
        register_commands(*registry);
        shell::testing::manage_placeholder_states(h.app);
        dispatcher.emplace(h.app, registry);
    }
    // The answer's outcome.ok tells success, and outcome.json holds the serialized result.
    shell::testing::Answer call(const std::string& command, Json args) {
        return shell::testing::dispatch(*dispatcher, command, std::move(args));
    }
};

// Each successful command answers the JSON text null. An expand flag that is missing or is a
// string is rejected, and so is show_subtitles without its show flag.
TEST_F(LiveWindowCommands, AnswerNullAndRejectMissingOrMistypedFlags) {
    EXPECT_EQ(call("live_translation_hide_island", Json::object()).outcome.json, "null");
    EXPECT_FALSE(island());
    EXPECT_EQ(call("live_translation_expand_island", Json{{"expand", true}}).outcome.json, "null");
    for (const Json& args : {Json::object(), Json{{"expand", "yes"}}}) {
        auto answer = call("live_translation_expand_island", args);
        EXPECT_FALSE(answer.outcome.ok) << args.dump();
    }
    EXPECT_EQ(call("live_translation_show_subtitles", Json{{"show", false}}).outcome.json, "null");
    EXPECT_FALSE(h.windows->has_window(kSubtitlesLabel));
    EXPECT_EQ(call("live_translation_show_subtitles", Json{{"show", true}}).outcome.json, "null");
    EXPECT_TRUE(h.windows->window_state(kSubtitlesLabel)->visible);
    EXPECT_FALSE(call("live_translation_show_subtitles", Json::object()).outcome.ok);

    ASSERT_TRUE(h.windows->create_window({.label = "main"}));
    EXPECT_EQ(call("live_translation_hide_main", Json::object()).outcome.json, "null");
    EXPECT_FALSE(h.windows->window_state("main")->visible);
}

// The command goes through the same animation as the direct call and ends 480 high.
TEST_F(LiveWindowCommands, ExpandingAnIslandThroughTheCommandAnimatesIt) {
    show_loaded_island();
    EXPECT_EQ(call("live_translation_expand_island", Json{{"expand", true}}).outcome.json, "null");
    ASSERT_TRUE(settles_at(480));
}

}  // namespace
}  // namespace quarn::windows
