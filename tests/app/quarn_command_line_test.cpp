// The program's own command line: help, version, the command listing, arguments on standard input,
// and what a one-off call leaves in the daily log.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/quarn_process.h"

namespace quarn::app {
namespace {

using nlohmann::json;
using testing::invoke;
using testing::QuarnProcess;
namespace fs = std::filesystem;

// getline drops each newline and makes no empty entry after a trailing one, so the count equals
// the number of printed lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(QuarnCommandLine, HelpSaysWhereDataAndLogsLive) {
    QuarnProcess quarn;
    // Both spellings must print the same facts, and neither may create the data folder.
    for (std::string flag : {"--help", "-h"}) {
        auto done = quarn.run({flag});
        EXPECT_EQ(done.exit_code, 0) << done.err;
        EXPECT_NE(done.out.find("quarn invoke --list [--json]"), std::string::npos) << done.out;
        // The newline right after the data path keeps a longer path sharing this prefix from
        // matching.
        EXPECT_NE(done.out.find("Data:  " + quarn.app_data().string() + "\n"), std::string::npos) << done.out;
        // The logs path must be followed by a space, meaning more text follows on the same line.
        EXPECT_NE(done.out.find("Logs:  " + (quarn.app_data() / "logs").string() + " "), std::string::npos) << done.out;
        EXPECT_FALSE(fs::exists(quarn.app_data())) << "help starts nothing";
    }
}

TEST(QuarnCommandLine, VersionIsTheOneTheFrontEndIsTold) {
    QuarnProcess quarn;
    auto done = quarn.run({"--version"});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    // The --version text must carry exactly the version string that get_app_info answers, followed
    // by one newline.
    EXPECT_EQ(done.out, "Quarn " + invoke(quarn, "get_app_info")["version"].get<std::string>() + "\n");
}

TEST(QuarnCommandLine, UnknownFlagsPrintTheUsage) {
    QuarnProcess quarn;
    // Each case adds or changes one word: a misspelt flag, an extra word after help, an unknown
    // format, and a stray word after --json; all must fail with exit code 2, empty stdout and
    // usage on stderr.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--versions"}, {"--help", "extra"}, {"invoke", "--list", "--yaml"}, {"invoke", "--list", "--json", "x"}}) {
        auto done = quarn.run(args);
        EXPECT_EQ(done.exit_code, 2) << args.back();
        EXPECT_EQ(done.out, "");
        EXPECT_TRUE(done.err.starts_with("usage:")) << done.err;
    }
}

// The text and JSON listings are two renderings of one table; the JSON one is what the front
// end's bindings come from, so its shape is checked member by member.
TEST(QuarnCommandLine, ListsTheCommandsAsTextAndJson) {
    QuarnProcess quarn;
    auto text = quarn.run({"invoke", "--list"});
    auto machine = quarn.run({"invoke", "--list", "--json"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    ASSERT_EQ(machine.exit_code, 0) << machine.err;
    EXPECT_FALSE(fs::exists(quarn.app_data())) << "listing starts nothing";

    auto listing = json::parse(machine.out);
    EXPECT_EQ(listing["version"], 1);
    auto lines = lines_of(text.out);
    // One text line per command, then per plug-in key, then per event, with no headers or blank
    // lines, so the totals must match exactly.
    ASSERT_EQ(lines.size(), listing["commands"].size() + listing["pluginKeys"].size() + listing["events"].size());
    for (std::size_t i = 0; i < listing["commands"].size(); ++i) {
        const auto& command = listing["commands"][i];
        // The text lines follow the JSON order, each starting with the name and the kind in
        // parentheses.
        EXPECT_TRUE(lines[i].starts_with(command["name"].get<std::string>() + " (" + command["kind"].get<std::string>() + ")"))
            << lines[i];
    }
    // Host-supplied parameters are shown in brackets before the front end's parameters, which
    // appear as key: type.
    EXPECT_NE(std::ranges::find(lines, "diagnostics_prepare_report (async) [app] markdown: text attachments: text_list "
                                       "includeLogs: bool"),
              lines.end());
    EXPECT_NE(std::ranges::find(lines, "vault_write_notes (async) [app] notes: VaultNote[]"), lines.end());
    // A state parameter is rendered as [key: TypeName] inside the brackets.
    EXPECT_NE(std::ranges::find(lines, "inspiration_voice_start (sync) [app] [live: LiveTranslationManager]"), lines.end());
    // The plug-in commands the application's pages may call follow, as the access rules allow them.
    EXPECT_NE(std::ranges::find(listing["pluginKeys"], "plugin:window|start_dragging"), listing["pluginKeys"].end());
    // plugin:window|create is expected to be absent from the keys pages may call, while
    // start_dragging is present.
    EXPECT_EQ(std::ranges::find(listing["pluginKeys"], "plugin:window|create"), listing["pluginKeys"].end());
    const std::size_t after_plugins = listing["commands"].size() + listing["pluginKeys"].size();
    // The last plug-in line sits just before the first event line and ends with " (plug-in)".
    EXPECT_EQ(lines[after_plugins - 1], listing["pluginKeys"].back().get<std::string>() + " (plug-in)");
    // Then the host's events, each with whom it goes to.
    const auto& last_event = listing["events"].back();
    // The event lines close the listing, each naming the target the event is sent to.
    EXPECT_EQ(lines.back(), last_event["name"].get<std::string>() + " (event to " + last_event["target"].get<std::string>() + ")");

    // Host parameters carry "from":"host"; state and record parameters add a typeName.
    const json expected_report = json::parse(R"({"name":"diagnostics_read_logs","kind":"async","params":[
        {"key":"app","type":"app","optional":false,"from":"host"},
        {"key":"maxBytes","type":"count","optional":true,"from":"frontend"}]})");
    const json expected_detector = json::parse(R"({"name":"meeting_detector_set_config","kind":"sync","params":[
        {"key":"handle","type":"state","optional":false,"from":"host","typeName":"MeetingDetectorHandle"},
        {"key":"config","type":"record","optional":false,"from":"frontend","typeName":"DetectorConfig"}]})");
    std::set<std::string> types;
    for (const auto& command : listing["commands"]) {
        if (command["name"] == "diagnostics_read_logs") {
            EXPECT_EQ(command, expected_report);
        }
        if (command["name"] == "meeting_detector_set_config") {
            EXPECT_EQ(command, expected_detector);
        }
        for (const auto& param : command["params"]) types.insert(param["type"].get<std::string>());
    }
    // The set of parameter types over all commands must match exactly, so adding a new type or
    // dropping one fails here.
    EXPECT_EQ(types, (std::set<std::string>{"app", "bool", "bytes", "channel", "count", "integer", "json", "number",
                                            "port", "record", "record_list", "request", "state", "text", "text_list",
                                            "window"}));
}

// The command line caps one argument at 128 KiB; "-" takes the arguments from standard input.
TEST(QuarnCommandLine, ArgumentsComeFromStandardInputWhenGivenADash) {
    QuarnProcess quarn;
    // 200 KiB is above the 128 KiB cap on a single command-line argument, so only the
    // standard-input route can carry it.
    const std::string title(200 * 1024, 'x');
    quarn.set_stdin(json{{"todo", {{"title", title}}}}.dump());
    auto done = quarn.run({"invoke", "todo_save", "-"});
    ASSERT_EQ(done.exit_code, 0) << done.err.substr(0, 2000);
    EXPECT_EQ(json::parse(done.out)["title"], title);

    // A truncated object makes standard input invalid JSON, which is refused with exit code 2
    // before any command runs.
    quarn.set_stdin("{\"todo\":");
    auto broken = quarn.run({"invoke", "todo_save", "-"});
    EXPECT_EQ(broken.exit_code, 2);
    EXPECT_NE(broken.err.find("the arguments are not valid JSON"), std::string::npos) << broken.err;
}

TEST(QuarnCommandLine, OneOffCallsLeaveNoInfoLinesInTheDailyLog) {
    QuarnProcess quarn;
    auto done = quarn.run({"invoke", "get_app_info"});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    // The lines still reach the caller on standard error.
    EXPECT_NE(done.err.find("[INFO][quarn_app] Exit requested"), std::string::npos) << done.err;
    auto logs = quarn.app_data() / "logs";
    ASSERT_TRUE(fs::is_directory(logs));
    // Every file in the logs folder is checked, so an INFO line written to any daily file fails
    // the test.
    for (const auto& entry : fs::directory_iterator(logs)) {
        std::ifstream in(entry.path());
        std::string content((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(content.find("[INFO]"), std::string::npos) << entry.path() << ":\n" << content;
    }
}

}  // namespace
}  // namespace quarn::app
