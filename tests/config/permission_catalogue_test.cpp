/*
 * Checks the permission catalogue kept by access_authority() entry by entry: which entries exist
 * and in what order, how many commands, permissions and default-set members each holds, and how
 * identifiers follow from command names. Most permissions follow one pattern, an allow- or deny-
 * identifier naming a single command with underscores turned to hyphens. is_departure lists the
 * permissions that break this pattern, and separate tests pin those instead. The remaining tests
 * fix the stored order of permissions and default-set members, and check that every default-set
 * member names something in the catalogue.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>

#include "config/config.h"

namespace quarn::config {
namespace {

// Every test reads the one catalogue reached through access_authority(), by reference.
const PermissionCatalogue& catalogue() { return access_authority().catalogue; }

// A command named by several permissions counts once. For example, message is named by dialog's
// ask, confirm and message pairs, so dialog has 3 commands from 10 permissions.
std::set<std::string> commands_of(const PluginPermissions& entry) {
    std::set<std::string> commands;
    for (const auto& [id, def] : entry.permissions) {
        commands.insert(def.allowed_commands.begin(), def.allowed_commands.end());
        commands.insert(def.denied_commands.begin(), def.denied_commands.end());
    }
    return commands;
}

// Commands in the order the entry keeps their allow- permissions.
std::vector<std::string> allowed_in_stored_order(const PluginPermissions& entry) {
    // Permissions with no allowed command, or with several, are skipped, so opener's
    // allow-default-urls adds nothing.
    std::vector<std::string> commands;
    for (const auto& [id, def] : entry.permissions)
        if (id.starts_with("allow-") && def.allowed_commands.size() == 1) commands.push_back(def.allowed_commands[0]);
    return commands;
}

// The expected list is in byte order of the identifiers: core before core:app, and core:window
// before dialog.
TEST(PermissionCatalogue, ListsItsFifteenEntriesInOrder) {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : catalogue()) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                             "core:resources", "core:tray", "core:webview", "core:window", "dialog",
                                             "log", "opener", "process", "updater"}));
}

struct EntryCounts {
    std::string_view entry;
    std::size_t commands;
    std::size_t permissions;
    std::size_t default_members;
    friend std::ostream& operator<<(std::ostream& out, const EntryCounts& c) { return out << c.entry; }
};

class CatalogueEntry : public testing::TestWithParam<EntryCounts> {};

// Every entry has a default set named default with no description, and no other sets or global
// scope schema.
TEST_P(CatalogueEntry, HasItsCountsAndOnlyTheDefaultSet) {
    const auto& c = GetParam();
    const auto& entry = catalogue().at(std::string(c.entry));
    EXPECT_EQ(commands_of(entry).size(), c.commands);
    EXPECT_EQ(entry.permissions.size(), c.permissions);
    ASSERT_TRUE(entry.default_set.has_value());
    EXPECT_EQ(entry.default_set->identifier, "default");
    EXPECT_EQ(entry.default_set->description, "");
    EXPECT_EQ(entry.default_set->members.size(), c.default_members);
    EXPECT_TRUE(entry.sets.empty());
    EXPECT_FALSE(entry.global_scope_schema.has_value());
}

// Most entries have two permissions per command, one allow- and one deny-: core:window has 78
// commands and 156 permissions. dialog has 10 permissions for 3 commands because of its ask and
// confirm pairs, and opener has 7 for 3 because of allow-default-urls.
INSTANTIATE_TEST_SUITE_P(
    Entries, CatalogueEntry,
    testing::Values(EntryCounts{"core", 0, 0, 9}, EntryCounts{"core:app", 15, 30, 8},
                    EntryCounts{"core:event", 4, 8, 4}, EntryCounts{"core:image", 5, 10, 5},
                    EntryCounts{"core:menu", 22, 44, 22}, EntryCounts{"core:path", 8, 16, 8},
                    EntryCounts{"core:resources", 1, 2, 1}, EntryCounts{"core:tray", 12, 24, 12},
                    EntryCounts{"core:webview", 18, 36, 4}, EntryCounts{"core:window", 78, 156, 28},
                    EntryCounts{"dialog", 3, 10, 3}, EntryCounts{"log", 1, 2, 1}, EntryCounts{"opener", 3, 7, 3},
                    EntryCounts{"process", 2, 4, 2}, EntryCounts{"updater", 4, 8, 4}));

// Sums of the rows above. Commands are counted per entry, so new, which is named in core:image,
// core:menu and core:tray, counts three times.
TEST(PermissionCatalogue, TotalsAreFixed) {
    std::size_t commands = 0, permissions = 0, members = 0;
    for (const auto& [id, entry] : catalogue()) {
        commands += commands_of(entry).size();
        permissions += entry.permissions.size();
        members += entry.default_set->members.size();
    }
    EXPECT_EQ(commands, 176u);
    EXPECT_EQ(permissions, 357u);
    EXPECT_EQ(members, 114u);
}

// The permissions that break the one-command naming pattern: dialog's allow- and deny- ask and
// confirm, which name message, and opener's allow-default-urls, which names no command.
bool is_departure(std::string_view entry, std::string_view id) {
    if (entry == "dialog") return id.ends_with("-ask") || id.ends_with("-confirm");
    return entry == "opener" && id == "allow-default-urls";
}

TEST(PermissionCatalogue, EveryOtherPermissionCoversExactlyItsOneCommand) {
    for (const auto& [entry_id, entry] : catalogue()) {
        for (const auto& [id, def] : entry.permissions) {
            SCOPED_TRACE(entry_id + " " + id);
            EXPECT_EQ(def.identifier, id);
            // No permission, departure or not, sets a description, denied scope, platforms or
            // version.
            EXPECT_FALSE(def.description || def.denied_scope || def.platforms || def.version);
            if (is_departure(entry_id, id)) continue;
            EXPECT_FALSE(def.allowed_scope.has_value());
            bool allow = id.starts_with("allow-");
            // An allow- permission must list its one command as allowed, and a deny- permission as
            // denied, with the other list empty.
            const auto& named = allow ? def.allowed_commands : def.denied_commands;
            const auto& other = allow ? def.denied_commands : def.allowed_commands;
            ASSERT_EQ(named.size(), 1u);
            EXPECT_TRUE(other.empty());
            std::string expected_id = named[0];
            // The identifier is the command with underscores turned to hyphens:
            // set_always_on_bottom expects allow-set-always-on-bottom.
            std::ranges::replace(expected_id, '_', '-');
            EXPECT_EQ(id, (allow ? "allow-" : "deny-") + expected_id);
        }
    }
}

TEST(PermissionCatalogue, DialogAskAndConfirmNameTheMessageCommand) {
    const auto& dialog = catalogue().at("dialog").permissions;
    for (std::string kind : {"ask", "confirm"}) {
        EXPECT_EQ(dialog.at("allow-" + kind).allowed_commands, std::vector<std::string>{"message"});
        EXPECT_TRUE(dialog.at("allow-" + kind).denied_commands.empty());
        EXPECT_EQ(dialog.at("deny-" + kind).denied_commands, std::vector<std::string>{"message"});
    }
    // ask and confirm add no command of their own to dialog.
    EXPECT_EQ(commands_of(catalogue().at("dialog")), (std::set<std::string>{"message", "open", "save"}));
}

TEST(PermissionCatalogue, OpenerDefaultUrlsCarriesFourScopesAndNoCommand) {
    const auto& urls = catalogue().at("opener").permissions.at("allow-default-urls");
    EXPECT_TRUE(urls.allowed_commands.empty());
    EXPECT_TRUE(urls.denied_commands.empty());
    EXPECT_FALSE(urls.denied_scope.has_value());
    ASSERT_TRUE(urls.allowed_scope.has_value());
    std::vector<nlohmann::json> expected;
    // Each scope is an object with a single url pattern, in this order.
    for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) expected.push_back({{"url", url}});
    EXPECT_EQ(*urls.allowed_scope, expected);
}

// Byte order puts every allow- before every deny-, and allow-default-urls before allow-open-path.
TEST(PermissionCatalogue, StoresAllowBeforeDenyInByteOrder) {
    std::vector<std::string> opener;
    for (const auto& [id, def] : catalogue().at("opener").permissions) opener.push_back(id);
    EXPECT_EQ(opener, (std::vector<std::string>{"allow-default-urls", "allow-open-path", "allow-open-url",
                                                "allow-reveal-item-in-dir", "deny-open-path", "deny-open-url",
                                                "deny-reveal-item-in-dir"}));
    std::vector<std::string> dialog;
    for (const auto& [id, def] : catalogue().at("dialog").permissions) dialog.push_back(id);
    EXPECT_EQ(dialog, (std::vector<std::string>{"allow-ask", "allow-confirm", "allow-message", "allow-open",
                                                "allow-save", "deny-ask", "deny-confirm", "deny-message",
                                                "deny-open", "deny-save"}));
}

struct DefaultSetCase {
    std::string_view entry;
    std::vector<std::string> members;
    friend std::ostream& operator<<(std::ostream& out, const DefaultSetCase& c) { return out << c.entry; }
};

class DefaultSetOrder : public testing::TestWithParam<DefaultSetCase> {};

// Default sets keep the order they were declared in rather than being sorted: updater lists
// allow-download-and-install after allow-install.
TEST_P(DefaultSetOrder, KeepsItsStoredOrder) {
    EXPECT_EQ(catalogue().at(std::string(GetParam().entry)).default_set->members, GetParam().members);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, DefaultSetOrder,
    testing::Values(
        DefaultSetCase{"core",
                       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                        "core:tray:default"}},
        DefaultSetCase{"updater", {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
        DefaultSetCase{"dialog", {"allow-message", "allow-save", "allow-open"}},
        DefaultSetCase{"opener", {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
        DefaultSetCase{"process", {"allow-exit", "allow-restart"}},
        DefaultSetCase{"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
        DefaultSetCase{"core:webview",
                       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                        "allow-internal-toggle-devtools"}}));

TEST(PermissionCatalogue, DefaultSetMembersNameExistingAllowPermissions) {
    for (const auto& [entry_id, entry] : catalogue()) {
        for (const auto& member : entry.default_set->members) {
            SCOPED_TRACE(entry_id + " " + member);
            // core's members are other entries' default sets. rfind finds the last colon, so
            // core:path:default splits into the entry core:path and :default.
            if (entry_id == "core") {
                auto colon = member.rfind(':');
                EXPECT_EQ(member.substr(colon), ":default");
                EXPECT_TRUE(catalogue().contains(member.substr(0, colon)));
            } else {
                EXPECT_TRUE(member.starts_with("allow-"));
                // Outside core, each member is an allow- permission of the same entry.
                EXPECT_TRUE(entry.permissions.contains(member));
            }
        }
    }
}

TEST(PermissionCatalogue, AppVersionCommandSortsBeforeVersion) {
    auto commands = allowed_in_stored_order(catalogue().at("core:app"));
    ASSERT_EQ(commands.size(), 15u);
    EXPECT_EQ(commands[12], "supports_multiple_windows");
    EXPECT_EQ(commands[14], "version");
}

TEST(PermissionCatalogue, WindowCommandsInStoredOrder) {
    // Positions in the 78-command list pin the whole stored order at several points, from
    // activity_name to unminimize.
    auto commands = allowed_in_stored_order(catalogue().at("core:window"));
    ASSERT_EQ(commands.size(), 78u);
    EXPECT_EQ(commands.front(), "activity_name");
    EXPECT_EQ(commands[12], "internal_toggle_maximize");
    EXPECT_EQ(commands[13], "is_always_on_top");
    EXPECT_EQ(commands[34], "set_always_on_bottom");
    EXPECT_EQ(commands[70], "show");
    EXPECT_EQ(commands.back(), "unminimize");
    EXPECT_TRUE(catalogue().at("core:window").permissions.contains("deny-set-visible-on-all-workspaces"));
    const auto& window_default = catalogue().at("core:window").default_set->members;
    // The window default set grants the internal maximize toggle but not the public
    // toggle_maximize command.
    EXPECT_NE(std::ranges::find(window_default, "allow-internal-toggle-maximize"), window_default.end());
    EXPECT_EQ(std::ranges::find(window_default, "allow-toggle-maximize"), window_default.end());
}

// Identifiers are unique only within an entry: three entries each have an allow-new for their own
// new command.
TEST(PermissionCatalogue, IdentifiersRepeatAcrossEntriesForTheirOwnCommands) {
    for (std::string entry : {"core:image", "core:menu", "core:tray"})
        EXPECT_EQ(catalogue().at(entry).permissions.at("allow-new").allowed_commands,
                  std::vector<std::string>{"new"})
            << entry;
    // One command gives core:resources two permissions. core itself holds no permissions, only its
    // default set of other entries' defaults.
    EXPECT_EQ(catalogue().at("core:resources").permissions.size(), 2u);
    EXPECT_TRUE(catalogue().at("core").permissions.empty());
}

}  // namespace
}  // namespace quarn::config
