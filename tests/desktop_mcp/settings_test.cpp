// The MCP settings: defaults with a fresh token, the file read once, unreadable and invalid files
// kept as they are, the token in the credential store, and the main window alone.

#include <gtest/gtest.h>

#include <regex>

#include "desktop_mcp/mcp_app.h"
#include "platform/paths.h"

namespace quarn::desktop_mcp::testing {
namespace {

// Covers the MCP settings: defaults when no file exists, rejected files with their two error
// texts, and accepted files cached in the state after the first read. The token is kept in a
// credential store rather than in the file, and only the main window may ask for the settings.
// Tests either launch the app and call desktop_mcp_get, or build a DesktopMcpState on the fake
// credential store and call load_settings and write_settings with fixed paths under the test root.
// The fake store can hold planted tokens and can be made to fail with a chosen message, and kToken
// is a valid 64-character token.
const std::string kToken(64, 'a');

class McpSettings : public McpApp {};

TEST_F(McpSettings, WithoutAFileTheDefaultsCarryAFreshTokenThatStaysForTheProcess) {
    ASSERT_TRUE(launch());
    auto first = call("desktop_mcp_get", Json::object());
    ASSERT_TRUE(first.ok) << first.json;
    Json settings = value_of(first);
    EXPECT_EQ(settings["enabled"], false);
    EXPECT_EQ(settings["port"], 27125);
    const std::string token = settings["token"];
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    // A second get returns the same text, so the fresh token is made once and then kept.
    EXPECT_EQ(first.json, call("desktop_mcp_get", Json::object()).json);
    // Members in the order enabled, port, token.
    EXPECT_EQ(first.json, R"({"enabled":false,"port":27125,"token":")" + token + "\"}");
    // The defaults live only in memory; nothing reaches the disk or the store until settings are
    // written.
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_FALSE(credentials->stored(std::string(kTokenAccount)));

    // Another process starts with another token.
    DesktopMcpState other(*credentials);
    EXPECT_NE(other.inner.settings.token, token);
}

TEST_F(McpSettings, GeneratedTokensAreHexadecimalAndDiffer) {
    std::set<std::string> tokens;
    // Fifty draws go into a set, and a set size of 50 proves that no two are equal.
    for (int i = 0; i < 50; ++i) {
        auto token = generate_token();
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
        tokens.insert(token);
    }
    EXPECT_EQ(tokens.size(), 50u);
}

struct FileCase {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
};

TEST_F(McpSettings, FilesThatCannotBeUsedFailEveryCallAndStayAsTheyAre) {
    const std::string unreadable = "MCP settings are unreadable; preserved for recovery";
    const std::string invalid = "Invalid MCP settings";
    // Invalid means readable but refused: port 0, a token of 63 or 65 characters, or hasToken
    // false with no token. Unreadable covers a port of 65536 or -1, a missing member, a wrong
    // type, bad JSON, trailing text, a duplicate key and an empty file. A file that claims
    // hasToken while the store holds nothing gives kTokenMissing.
    const std::vector<FileCase> cases = {
        {"port 0", R"({"enabled":true,"port":0,"token":")" + kToken + "\"}", invalid},
        {"63-byte token", R"({"enabled":true,"port":1,"token":")" + std::string(63, 'a') + "\"}", invalid},
        {"65-byte token", R"({"enabled":true,"port":1,"token":")" + std::string(65, 'a') + "\"}", invalid},
        {"no stored token", R"({"enabled":true,"port":1,"hasToken":true})", std::string(kTokenMissing)},
        {"token flag off", R"({"enabled":true,"port":1,"hasToken":false})", invalid},
        {"port 65536", R"({"enabled":true,"port":65536,"token":")" + kToken + "\"}", unreadable},
        {"negative port", R"({"enabled":true,"port":-1,"token":")" + kToken + "\"}", unreadable},
        {"no token at all", R"({"enabled":true,"port":1})", unreadable},
        {"no port", R"({"enabled":true,"token":")" + kToken + "\"}", unreadable},
        {"enabled as text", R"({"enabled":"yes","port":1,"token":")" + kToken + "\"}", unreadable},
        {"not JSON", "enabled=true", unreadable},
        {"trailing characters", R"({"enabled":true,"port":1,"token":")" + kToken + "\"} x", unreadable},
        {"key given twice", R"({"enabled":true,"enabled":false,"port":1,"token":")" + kToken + "\"}", unreadable},
        {"empty file", "", unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopMcpState state(*credentials);
        auto paths = platform::make_fixed_paths(root);
        write_settings_file(c.text);
        // Loading twice gives the same error, so a failure is not cached and the file is read
        // again on each call.
        for (int i = 0; i < 2; ++i) {
            auto loaded = load_settings(state, *paths);
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error(), c.error);
        }
        // The file stays byte for byte as written, and the state is never marked loaded.
        EXPECT_EQ(settings_text(), c.text);
        EXPECT_FALSE(state.inner.loaded);
    }
}

TEST_F(McpSettings, FilesThatCanBeUsedAreTakenOnceAndThenTheMemoryHolds) {
    const std::string stored(64, 'b');
    // The planted store token differs from kToken, so each case shows where its token came from;
    // here the error column holds the expected token.
    credentials->plant(std::string(kTokenAccount), stored);
    // Member order, extra keys and trailing whitespace are accepted, as is a three-element array
    // of enabled, port and token.
    const std::vector<FileCase> cases = {
        {"token in the file", R"({"port":2,"token":")" + kToken + R"(","enabled":true})", kToken},
        {"token in the store", R"({"enabled":false,"port":2,"hasToken":true})", stored},
        {"extra key", R"({"enabled":true,"port":2,"hasToken":true,"theme":"dark"} )", stored},
        {"array form", R"([true,2,")" + kToken + "\"]", kToken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopMcpState state(*credentials);
        auto paths = platform::make_fixed_paths(root);
        write_settings_file(c.text);
        auto loaded = load_settings(state, *paths);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        EXPECT_EQ(loaded->port, 2);
        EXPECT_EQ(loaded->token, c.error);
        // Editing or deleting the file changes nothing now.
        write_settings_file("broken");
        // Still equal to the first result, so the state now answers from memory.
        EXPECT_EQ(load_settings(state, *paths), loaded);
        fs::remove(settings_file());
        EXPECT_EQ(load_settings(state, *paths), loaded);
    }
}

TEST_F(McpSettings, ACredentialStoreFailureIsTheCallsErrorAndTheFileIsReadAgainLater) {
    write_settings_file(R"({"enabled":true,"port":2,"hasToken":true})");
    credentials->plant(std::string(kTokenAccount), kToken);
    // Every store read fails with this message, and the first load returns it as its error.
    credentials->fail_with("The keyring is locked");
    DesktopMcpState state(*credentials);
    auto paths = platform::make_fixed_paths(root);
    EXPECT_EQ(load_settings(state, *paths).error(), "The keyring is locked");
    credentials->fail_with(std::nullopt);
    // Once the store works again, the same state reads the file afresh, because the failure left
    // it unloaded.
    EXPECT_EQ(load_settings(state, *paths)->token, kToken);
}

TEST_F(McpSettings, OnlyTheMainWindowReadsTheSettingsAndOthersTouchNothing) {
    write_settings_file("not json");
    ASSERT_TRUE(launch());
    // Labels are matched exactly, so Main in capitals and the empty label are refused too. The
    // refusal comes before the file is read, since only the main window below sees the unreadable
    // error.
    for (std::string window : {"about", "feedback", "recording-island", "live-subtitles", "Main", ""}) {
        auto answer = call("desktop_mcp_get", Json::object(), window);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, error_json("MCP settings belong to the main window")) << window;
    }
    auto from_main = call("desktop_mcp_get", Json::object());
    EXPECT_EQ(from_main.json, error_json("MCP settings are unreadable; preserved for recovery"));
    // Neither the refused calls nor the main window's failed read change the file.
    EXPECT_EQ(settings_text(), "not json");
}

TEST_F(McpSettings, WritingKeepsTheTokenInTheStoreAndACompactFileWithItsFlag) {
    auto paths = platform::make_fixed_paths(root);
    Config config{.enabled = true, .port = 4242, .token = kToken};
    ASSERT_TRUE(write_settings(*paths, *credentials, config, kToken));
    // The file holds only the hasToken flag and never the token, with members in the order
    // enabled, port, hasToken.
    EXPECT_EQ(settings_text(), R"({"enabled":true,"port":4242,"hasToken":true})");
    EXPECT_EQ(credentials->stored(std::string(kTokenAccount)), kToken);
    // Nothing but the file is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_dir())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"desktop-mcp.json"});

    DesktopMcpState state(*credentials);
    // A fresh state reads back an equal Config, taking its token from the store.
    EXPECT_EQ(load_settings(state, *paths), config);
}

TEST_F(McpSettings, AFailedWriteLeavesTheOldFileAndTheOldTokenInTheStore) {
    auto paths = platform::make_fixed_paths(root);
    const std::string old_token(64, 'c');
    ASSERT_TRUE(write_settings(*paths, *credentials, {.enabled = true, .port = 1, .token = old_token}, old_token));
    const std::string before = settings_text();

    credentials->fail_with("no keyring");
    // With the store failing, the write returns the store's message and leaves the file untouched.
    EXPECT_EQ(write_settings(*paths, *credentials, {.enabled = false, .port = 2, .token = kToken}, old_token).error(),
              "no keyring");
    credentials->fail_with(std::nullopt);
    EXPECT_EQ(settings_text(), before);

    // The rename cannot replace a folder: the file write fails after the token went to the store.
    fs::remove(settings_file());
    // A directory at the settings path makes the final rename fail.
    fs::create_directory(settings_file());
    EXPECT_FALSE(write_settings(*paths, *credentials, {.enabled = false, .port = 2, .token = kToken}, old_token));
    // After the file write fails, the store holds old_token again, so the token stored earlier is
    // put back.
    EXPECT_EQ(credentials->stored(std::string(kTokenAccount)), old_token);
    // No temporary file is left behind either.
    for (const auto& entry : fs::directory_iterator(data_dir()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

}  // namespace
}  // namespace quarn::desktop_mcp::testing
