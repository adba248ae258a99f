/*
 * Checks the access rules held by the access authority against the pages' own sources and against
 * fixed expectations. A helper scans the front end's TypeScript sources and every bridge.js under
 * src for plug-in command keys, including window actions built from a template, and every key it
 * finds must be granted. The other tests pin the shape shared by every grant, the grant counts per
 * key, the exact app and window keys, the keys that must stay absent, and the scopes, which only
 * the opener has.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "config/config.h"

namespace quarn::config {
namespace {

namespace fs = std::filesystem;

// Every test reads the same rules through this accessor.
const AccessRules& rules() { return access_authority().rules; }

// Reads the whole file into one string.
std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The plug-in commands Quarn's own pages call: literal keys in the front end's sources and the
// bridge script, and the window actions its title bar sends as `plugin:window|${action}`.
std::set<std::string> plug_in_keys_the_pages_call() {
    // A plugin:name|command key of lowercase letters and underscores, with a quote or backtick on
    // each side; group 1 is the key without them.
    const std::regex literal(R"(['"`](plugin:[a-z_]+\|[a-z_]+)['"`])");
    // Captures the right-hand side of a WindowAction type alias up to its semicolon, for example
    // 'close' | 'minimize'.
    const std::regex window_actions(R"(type WindowAction\s*=\s*([^;]+);)");
    // Picks each single-quoted name out of that union.
    const std::regex quoted(R"('([a-z_]+)')");
    std::set<std::string> keys;
    auto scan = [&](const std::string& source) {
        // Every literal key counts, whatever file it is in.
        for (std::sregex_iterator it(source.begin(), source.end(), literal), end; it != end; ++it) keys.insert((*it)[1]);
        std::smatch actions;
        // Window actions are added only from a file that both builds the templated key and
        // declares the WindowAction type; otherwise the scan stops after the literals.
        if (source.find("plugin:window|${action}") == std::string::npos ||
            !std::regex_search(source, actions, window_actions))
            return;
        const std::string list = actions[1];
        for (std::sregex_iterator it(list.begin(), list.end(), quoted), end; it != end; ++it)
            keys.insert("plugin:window|" + (*it)[1].str());
    };
    // Both scans start from this root; a missing folder makes the directory iterator throw, which
    // fails the test.
    const fs::path root(QUARN_SOURCE_DIR);
    for (const auto& entry : fs::recursive_directory_iterator(root / "frontend" / "src")) {
        auto extension = entry.path().extension();
        // Only files whose immediate folder is named generated are skipped; folders nested below
        // one are still scanned.
        if ((extension == ".ts" || extension == ".tsx") && entry.path().parent_path().filename() != "generated")
            scan(read_text(entry.path()));
    }
    for (const auto& entry : fs::recursive_directory_iterator(root / "src"))
        if (entry.path().filename() == "bridge.js") scan(read_text(entry.path()));
    return keys;
}

// Checked against what the pages really call rather than against counts of the tables.
TEST(AccessRules, AllowEveryPlugInCommandThePagesCall) {
    // Every allowed key is a plug-in key and has at least one grant, so an empty list counts as a
    // mistake.
    for (const auto& [key, list] : rules().allowed_commands) {
        EXPECT_TRUE(key.starts_with("plugin:")) << key;
        EXPECT_FALSE(list.empty()) << key;
    }
    auto called = plug_in_keys_the_pages_call();
    // These two keys show that each scan found something; without them an empty set would pass the
    // loop below with nothing checked.
    EXPECT_TRUE(called.contains("plugin:event|emit")) << "the bridge's calls were not found";
    EXPECT_TRUE(called.contains("plugin:window|start_dragging")) << "the title bar's calls were not found";
    for (const auto& key : called) EXPECT_TRUE(rules().allowed_commands.contains(key)) << key;
}

TEST(AccessRules, EveryGrantHasTheCommonShape) {
    // Copies the granted labels into a vector so they compare directly with each grant's
    // window_patterns.
    const std::vector<std::string> windows(kGrantedWindowLabels.begin(), kGrantedWindowLabels.end());
    for (const auto& [key, list] : rules().allowed_commands) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            SCOPED_TRACE(key + " #" + std::to_string(i));
            EXPECT_EQ(list[i].context, ExecutionContext::local);
            EXPECT_EQ(list[i].window_patterns, windows);
            EXPECT_TRUE(list[i].webview_patterns.empty());
            // The second grant of open_url is the only scoped one, with scope id 1; every other
            // grant has none.
            bool scoped = key == "plugin:opener|open_url" && i == 1;
            EXPECT_EQ(list[i].scope_id, scoped ? std::optional<std::uint64_t>(1) : std::nullopt);
        }
    }
}

TEST(AccessRules, GrantCountsPerKey) {
    // Only the listed keys are checked; at() throws for a missing key, which fails the test.
    for (const auto& [key, grants] : std::map<std::string, std::size_t>{{"plugin:event|emit", 2},
                                                                        {"plugin:event|emit_to", 2},
                                                                        {"plugin:event|listen", 2},
                                                                        {"plugin:event|unlisten", 2},
                                                                        {"plugin:opener|open_url", 2},
                                                                        {"plugin:opener|reveal_item_in_dir", 2},
                                                                        {"plugin:dialog|message", 1},
                                                                        {"plugin:process|restart", 1}})
        EXPECT_EQ(rules().allowed_commands.at(key).size(), grants) << key;
}

TEST(AccessRules, AppAndWindowKeysAreExactlyTheGrantedOnes) {
    std::vector<std::string> app, window;
    for (const auto& [key, list] : rules().allowed_commands) {
        // substr(11) drops the 11 characters of "plugin:app|", and substr(14) drops the 14 of
        // "plugin:window|".
        if (key.starts_with("plugin:app|")) app.push_back(key.substr(11));
        if (key.starts_with("plugin:window|")) window.push_back(key.substr(14));
    }
    // The lists are in alphabetical order, the order in which iterating allowed_commands must
    // yield them.
    EXPECT_EQ(app, (std::vector<std::string>{"bundle_type", "identifier", "name", "register_listener",
                                             "remove_listener", "supports_multiple_windows", "toolkit_version",
                                             "version"}));
    EXPECT_EQ(window,
              (std::vector<std::string>{
                  "activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
                  "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
                  "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                  "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
                  "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
                  "scale_factor", "scene_identifier", "set_theme", "set_title", "start_dragging", "theme", "title",
                  "toggle_maximize"}));
}

TEST(AccessRules, RefusedCommandsHaveNoKey) {
    // Each of these must have no key at all, not merely an empty grant list.
    for (std::string key : {"plugin:app|app_show", "plugin:app|set_dock_visibility", "plugin:opener|open_path",
                            "plugin:process|exit", "plugin:webview|print", "plugin:webview|set_webview_zoom",
                            "plugin:window|create", "plugin:window|set_size", "plugin:window|unminimize",
                            "plugin:window|show", "plugin:dialog|ask", "plugin:dialog|confirm"})
        EXPECT_FALSE(rules().allowed_commands.contains(key)) << key;
}

TEST(AccessRules, ScopesBelongToTheOpenerAlone) {
    // No command is denied outright, and exactly one command scope exists, under id 1, the id
    // carried by the scoped open_url grant.
    EXPECT_TRUE(rules().denied_commands.empty());
    ASSERT_EQ(rules().command_scopes.size(), 1u);
    const auto& scope = rules().command_scopes.at(1);
    ASSERT_EQ(scope.allowed.size(), 1u);
    // Its single allowed entry is an https URL pattern ending in a wildcard path; the host is not
    // pinned here.
    std::string site = scope.allowed[0].at("url");
    EXPECT_TRUE(site.starts_with("https://")) << site;
    EXPECT_TRUE(site.ends_with("/*")) << site;
    EXPECT_TRUE(scope.denied.empty());

    ASSERT_EQ(rules().global_scopes.size(), 1u);
    const auto& opener = rules().global_scopes.at("opener");
    std::vector<nlohmann::json> expected;
    // The opener's global scope allows exactly these four URL patterns, in this order.
    for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) expected.push_back({{"url", url}});
    EXPECT_EQ(opener.allowed, expected);
    EXPECT_TRUE(opener.denied.empty());
}

// The flag is false, so the application's own commands are not matched against grants when called
// from local pages, as the access check cases expect.
TEST(AccessRules, OwnCommandsFromOwnPagesAreNotChecked) { EXPECT_FALSE(rules().own_commands_checked); }

}  // namespace
}  // namespace quarn::config
