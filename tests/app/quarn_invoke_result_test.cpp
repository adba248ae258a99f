/*
 * Runs `quarn invoke` as a child process and checks what reaches standard output. A plain call
 * prints one JSON result whose keys keep the application's order. With --events, every output line
 * parses as JSON and the command's result comes last.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/quarn_process.h"

namespace quarn::app {
namespace {

using testing::QuarnProcess;
namespace fs = std::filesystem;

TEST(QuarnInvoke, PrintsTheResultOnStandardOutput) {
    QuarnProcess quarn;
    auto done = quarn.run({"invoke", "get_app_info"});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    auto info = nlohmann::json::parse(done.out);
    EXPECT_EQ(info["platform"], "linux");
    EXPECT_EQ(info["build"], nullptr);
    EXPECT_EQ(info["sandboxed"], false);
    EXPECT_TRUE(info["version"].is_string());
    std::vector<std::string> keys;
    // ordered_json keeps the keys in printed order, whereas plain json would sort them.
    const auto in_order = nlohmann::ordered_json::parse(done.out);
    for (const auto& [key, value] : in_order.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "build", "platform", "sandboxed"})) << done.out;
    // Start-up ran on the usual data folder under XDG_DATA_HOME.
    EXPECT_TRUE(fs::is_directory(quarn.app_data() / "logs"));
}

TEST(QuarnInvoke, EventsModeKeepsStandardOutputToJsonLines) {
    QuarnProcess quarn;
    auto done = quarn.run({"invoke", "--events", "window_effects_mode", "{}"});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    std::istringstream lines(done.out);
    std::string line, last;
    while (std::getline(lines, line)) {
        // Parsing without exceptions marks a line that is not JSON as discarded instead of
        // throwing.
        auto value = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(value.is_discarded()) << line;
        last = line;
    }
    // The final line is the command's own result, after any event lines.
    EXPECT_EQ(last, R"("none")");
}

}  // namespace
}  // namespace quarn::app
