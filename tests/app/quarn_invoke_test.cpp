/*
 * Checks how the `quarn` program answers at the command line, each case in its own QuarnProcess
 * and so its own data folder. A command that fails exits with 1, prints nothing on standard output
 * and puts the error as a JSON string on the last line of standard error. A malformed command line
 * exits with 2. A started program keeps running until SIGTERM and then exits with 0.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/quarn_process.h"
#include "support/eventually.h"

namespace quarn::app {
namespace {

using testing::last_line;
using testing::QuarnProcess;
namespace fs = std::filesystem;

TEST(QuarnInvoke, PrintsTheErrorOnStandardError) {
    // One case: the command line to run and the plain error text it must end with.
    struct Row {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Row> rows = {
        {{"invoke", "no_such_command"}, "Command no_such_command not found"},
        {{"invoke", "recording_card_delete_file", R"({"sn":12.5,"name":"a"})"},
         "invalid args `sn` for command `recording_card_delete_file`: invalid type: floating point `12.5`, expected i64"},
        {{"invoke", "plugin:window|start_dragging", "{}"}, "plugin:window|start_dragging is not available in this build yet"},
        {{"invoke", "plugin:app|app_show"}, "Command plugin:app|app_show not allowed by ACL"},
    };
    // A new QuarnProcess per row, so no row sees files left by another.
    for (const auto& row : rows) {
        QuarnProcess quarn;
        auto done = quarn.run(row.args);
        EXPECT_EQ(done.exit_code, 1) << row.args[1];
        EXPECT_EQ(done.out, "") << row.args[1];
        // The expected text is JSON-encoded before comparing, because the program prints its error
        // as a JSON string; only the last line counts, since earlier lines of standard error may
        // hold other output.
        EXPECT_EQ(last_line(done.err), nlohmann::json(row.error).dump()) << done.err;
    }
}

TEST(QuarnInvoke, RefusesMalformedCommandLines) {
    // The four cases: no command name, arguments that are not JSON, one argument too many, and a
    // subcommand other than invoke.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"invoke"}, {"invoke", "get_app_info", "{not json"}, {"invoke", "a", "{}", "extra"}, {"unknown"}}) {
        QuarnProcess quarn;
        auto done = quarn.run(args);
        EXPECT_EQ(done.exit_code, 2) << args.back();
        EXPECT_EQ(done.out, "");
    }
}

TEST(Quarn, RunsUntilAskedToStopAndExitsCleanly) {
    QuarnProcess quarn;
    quarn.start({});
    auto logs = quarn.app_data() / "logs";
    // The log folder appears during start-up, after the signals are taken over.
    ASSERT_TRUE(quarn::testing::eventually([&] { return fs::is_directory(logs); }, std::chrono::seconds(30)));
    quarn.signal(SIGTERM);
    auto done = quarn.wait();
    EXPECT_EQ(done.exit_code, 0) << done.err;
    // The printed line shows the stop went through the program's own exit path with code 0, not a
    // bare kill.
    EXPECT_NE(done.out.find("Exit requested (explicit code: Some(0))"), std::string::npos) << done.out;
}

}  // namespace
}  // namespace quarn::app
