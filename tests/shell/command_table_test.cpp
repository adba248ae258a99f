/*
 * Checks the shell's command table against its users and its own renderings. Each name must be
 * unique, lowercase with underscores and of bounded length, and its parameter keys unique. The
 * TypeScript sources of the front end are scanned for call and invoke calls, and every name found
 * must resolve through find_command, which matches names exactly. Only one command may take the
 * raw request. The JSON and text listings must reproduce the table in its own order, with each
 * parameter's source, type and optional marker.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "shell/command_table.h"

namespace quarn::shell {
namespace {

namespace fs = std::filesystem;

TEST(CommandTable, NamesAreUniqueAndShapedAsTheDispatcherMatchesThem) {
    std::set<std::string_view> names;
    for (const auto& command : command_table()) {
        EXPECT_TRUE(names.insert(command.name).second) << command.name;
        // A name is 8 to 42 characters long, made only of lowercase letters and underscores.
        EXPECT_GE(command.name.size(), 8u) << command.name;
        EXPECT_LE(command.name.size(), 42u) << command.name;
        EXPECT_EQ(command.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos);
        // Any command that the dispatcher serves must be synchronous.
        if (command.in_dispatcher) {
            EXPECT_EQ(command.kind, CommandKind::sync) << command.name;
        }
        std::set<std::string_view> keys;
        // Keys only need to be unique within one command.
        for (const auto& param : command.params) EXPECT_TRUE(keys.insert(param.key).second) << command.name;
    }
}

// Every command name the front end calls, read from its sources: the table must hold each one.
std::set<std::string> front_end_command_names() {
    // Matches call or invoke, an optional type argument such as <Foo>, then "(" and a quoted name
    // in single, double or back quotes; group 1 is the name, so invoke<Info>("get_app_info" yields
    // get_app_info.
    const std::regex call(R"((?:\bcall|\binvoke)\s*(?:<[^>()]*>)?\(\s*['"`]([a-z_]+)['"`])");
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(QUARN_SOURCE_DIR) / "frontend" / "src")) {
        // Calls, not the bindings generated from this very table.
        if (entry.path().extension() != ".ts" && entry.path().extension() != ".tsx") continue;
        // Only files whose direct parent directory is named "generated" are skipped.
        if (entry.path().parent_path().filename() == "generated") continue;
        std::ifstream in(entry.path());
        std::string source((std::istreambuf_iterator<char>(in)), {});
        for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it) names.insert((*it)[1]);
    }
    return names;
}

TEST(CommandTable, HoldsEveryCommandTheFrontEndCalls) {
    auto names = front_end_command_names();
    // An empty set would make the check below pass vacuously, so the scan must find at least one
    // call.
    ASSERT_FALSE(names.empty()) << "no command calls found in frontend/src: the pattern above needs updating";
    for (const auto& name : names) EXPECT_NE(find_command(name), nullptr) << name;
}

TEST(CommandTable, FindsExactNamesOnly) {
    ASSERT_NE(find_command("get_app_info"), nullptr);
    EXPECT_EQ(find_command("get_app_info")->kind, CommandKind::sync);
    EXPECT_EQ(find_command("live_translation_start")->kind, CommandKind::async);
    // Neither a change of case nor an extra suffix matches.
    EXPECT_EQ(find_command("Get_app_info"), nullptr);
    EXPECT_EQ(find_command("get_app_infos"), nullptr);
}

TEST(CommandTable, OnlyTheImageCommandTakesTheRawRequest) {
    for (const auto& command : command_table()) {
        bool raw = false;
        for (const auto& param : command.params) raw = raw || param.kind == ParamKind::raw_request;
        EXPECT_EQ(raw, command.name == "inspiration_stage_image") << command.name;
    }
}

// The listing renders the table itself: one entry per command in table order, every parameter with
// its type, optional ones marked, host-supplied ones apart from what a caller sends.
TEST(CommandListing, JsonFollowsTheTable) {
    auto listing = nlohmann::json::parse(command_listing(ListingFormat::json));
    auto table = command_table();
    ASSERT_EQ(listing["commands"].size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& entry = listing["commands"][i];
        SCOPED_TRACE(std::string(table[i].name));
        EXPECT_EQ(entry["name"], table[i].name);
        EXPECT_EQ(entry["kind"], table[i].kind == CommandKind::sync ? "sync" : "async");
        ASSERT_EQ(entry["params"].size(), table[i].params.size());
        for (std::size_t p = 0; p < table[i].params.size(); ++p) {
            const auto& param = entry["params"][p];
            const ParamSpec& spec = table[i].params[p];
            EXPECT_EQ(param["key"], spec.key);
            // Host-supplied parameters are marked "host"; only front-end arguments are marked
            // "frontend".
            EXPECT_EQ(param["from"], is_front_end_argument(spec.kind) ? "frontend" : "host");
            // The typeName key appears exactly when the spec has a type name.
            EXPECT_EQ(param.contains("typeName"), !spec.type_name.empty());
        }
    }
}

TEST(CommandListing, TextLinesReadAsSignatures) {
    const std::string text = command_listing(ListingFormat::text);
    // Each line gives the name and kind, then host-supplied parameters in brackets, then the
    // caller's keys with their types, with "?" for optional ones; the leading newline added below
    // makes each match a whole line.
    for (std::string line : {"window_effects_mode (sync)\n",
                             "open_about_window (sync) [app] title?: text\n",
                             "desktop_mcp_configure (async) [app] [window] [state: DesktopMcpState] enabled: bool "
                             "port: port rotate: bool\n",
                             "workbuddy_acp_open (async) [window] [state: WorkBuddyAcpState] url: text token: text "
                             "onEvent: channel\n",
                             "inspiration_stage_image (sync) [app] [request]\n",
                             "audio_editor_remove_silence (async) [app] source: text thresholdDb?: number "
                             "minSilenceSec?: number paddingSec?: number outName?: text overwrite?: bool\n",
                             "live_translation_update_tray (sync) [app] payload: TrayUpdatePayload\n"})
        EXPECT_NE(text.find("\n" + line), std::string::npos) << line;
}

}  // namespace
}  // namespace quarn::shell
