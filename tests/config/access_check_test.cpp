/*
 * Tests the command access decision and the grant lookup through table-driven cases. Each
 * AccessCase gives a window label, whether the page is local, a command key and the expected
 * verdict; a refusal must carry an error quoting the key exactly as passed. Each LookupCase lists,
 * in order, the scope id that each fitting grant should carry, so its length is the number of
 * grants expected. A separate test checks that a remote page fits no grant.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "config/config.h"

namespace quarn::config {
namespace {

struct AccessCase {
    std::string_view window;
    bool local_page;
    std::string_view key;
    bool allowed;
    // Prints window, page kind and key so that a failing parameter is readable in the test output.
    friend std::ostream& operator<<(std::ostream& out, const AccessCase& c) {
        return out << c.window << (c.local_page ? " local " : " remote ") << c.key;
    }
};

class AccessDecision : public testing::TestWithParam<AccessCase> {};

TEST_P(AccessDecision, AllowsOrRefusesWithTheKeyAsCalled) {
    const auto& c = GetParam();
    // The key is passed as called, trailing space included, and a refusal must quote it back
    // unchanged.
    auto result = check_command_access(c.window, c.local_page, c.key);
    if (c.allowed) {
        EXPECT_TRUE(result.has_value()) << result.error();
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Command " + std::string(c.key) + " not allowed by ACL");
    }
}

// Window labels match exactly: a different case, a suffix or an empty label is refused even for a
// command that main may call, and unknown plug-ins or commands are refused.
INSTANTIATE_TEST_SUITE_P(
    Calls, AccessDecision,
    testing::Values(
        AccessCase{"main", true, "plugin:app|version", true},
        AccessCase{"main", true, "plugin:app|app_show", false},
        AccessCase{"main", true, "plugin:menu|popup", true},
        AccessCase{"Main", true, "plugin:menu|popup", false},
        AccessCase{"main2", true, "plugin:menu|popup", false},
        AccessCase{"settings", true, "plugin:menu|popup", false},
        AccessCase{"", true, "plugin:menu|popup", false},
        AccessCase{"recording-island", true, "plugin:event|listen", true},
        AccessCase{"about", true, "plugin:opener|open_url", true},
        AccessCase{"feedback", true, "plugin:opener|open_path", false},
        AccessCase{"main", true, "plugin:opener|open_path", false},
        AccessCase{"live-subtitles", true, "plugin:updater|download_and_install", true},
        AccessCase{"main", true, "plugin:process|restart", true},
        AccessCase{"main", true, "plugin:process|exit", false},
        AccessCase{"main", true, "plugin:window|start_dragging", true},
        AccessCase{"main", true, "plugin:window|set_size", false},
        AccessCase{"main", true, "plugin:webview|create_webview", false},
        AccessCase{"main", true, "plugin:dialog|ask", false},
        AccessCase{"main", true, "plugin:nonexistent|thing", false},
        AccessCase{"main", true, "plugin:app|version ", false},
        // The application's own commands run from its own pages, in any window.
        AccessCase{"main", true, "live_translation_start", true},
        AccessCase{"some-other-window", true, "get_app_info", true},
        // A remote page gets nothing: no grant is remote.
        AccessCase{"main", false, "live_translation_start", false},
        AccessCase{"main", false, "plugin:app|version", false},
        // Channel data is pulled whatever the rules say.
        AccessCase{"main", true, kChannelFetchCommandKey, true},
        AccessCase{"unknown", false, kChannelFetchCommandKey, true}));

struct LookupCase {
    std::string_view window;
    std::string_view key;
    std::vector<std::optional<std::uint64_t>> scope_ids;  // one per fitting grant
    friend std::ostream& operator<<(std::ostream& out, const LookupCase& c) { return out << c.window << " " << c.key; }
};

class AccessLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(AccessLookup, ReturnsTheFittingGrantsInOrder) {
    const auto& c = GetParam();
    // Window and webview labels are given the same value; local_page keeps its default here, which
    // the remote test below sets to false.
    auto grants = lookup_command_access(c.key, {.window_label = c.window, .webview_label = c.window});
    ASSERT_EQ(grants.size(), c.scope_ids.size());
    // Grants are compared by index, so both their count and their order matter; nullopt marks a
    // grant with no scope.
    for (std::size_t i = 0; i < grants.size(); ++i) EXPECT_EQ(grants[i]->scope_id, c.scope_ids[i]) << i;
}

// open_url fits two grants, the second with scope 1; app_show and an own command fit none, and the
// label match is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Keys, AccessLookup,
    testing::Values(LookupCase{"main", "plugin:app|version", {std::nullopt}},
                    LookupCase{"recording-island", "plugin:event|listen", {std::nullopt, std::nullopt}},
                    LookupCase{"about", "plugin:opener|open_url", {std::nullopt, 1}},
                    LookupCase{"feedback", "plugin:opener|reveal_item_in_dir", {std::nullopt, std::nullopt}},
                    LookupCase{"main", "plugin:app|app_show", {}},
                    LookupCase{"MAIN", "plugin:app|version", {}},
                    LookupCase{"main", "live_translation_start", {}}));

TEST(AccessLookup, RemotePagesFitNoGrant) {
    // Same key and window as the first lookup case, which fits one grant; only local_page differs.
    auto grants = lookup_command_access("plugin:app|version",
                                        {.window_label = "main", .webview_label = "main", .local_page = false});
    EXPECT_TRUE(grants.empty());
}

}  // namespace
}  // namespace quarn::config
