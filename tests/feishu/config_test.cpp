/*
 * Tests of the Feishu configuration: loading it from its JSON file with the secret flag taken from
 * the credential store, writing it in a fixed form, reading the app secret, and the save, reset,
 * state and bot channel commands. The first fixture calls the functions directly in a temporary
 * root with fixed paths. The command tests go through BotApp and check both the answer text, key
 * order included, and what reached the file and the store.
 */
#include <gtest/gtest.h>

#include <regex>

#include "bot_app.h"
#include "store/store_test_support.h"
#include "support/temp_dir.h"

namespace quarn::feishu::testing {
namespace {

class FeishuConfigFile : public ::testing::Test {
protected:
    quarn::testing::TempDir root{"quarn-feishu"};
    // Fixed paths under the temp root, which is what gives the config file the location file()
    // returns.
    std::unique_ptr<platform::Paths> paths = platform::make_fixed_paths(root.path());
    platform::MemoryCredentialStore credentials;
    fs::path file() const { return root.path() / "data" / "com.quarn.vellumkit" / "feishu" / "config.json"; }
    void write(const std::string& text) const {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
};

TEST_F(FeishuConfigFile, MissingOrUnreadableFilesGiveTheDefaults) {
    auto loaded = load_config(*paths, credentials);
    ASSERT_TRUE(loaded) << loaded.error();
    // With no file the defaults come back; the feishu folder is created, but no file is written.
    EXPECT_EQ(*loaded, FeishuConfig{});
    EXPECT_TRUE(fs::is_directory(file().parent_path()));
    EXPECT_FALSE(fs::exists(file()));

    // Text that does not parse as the config, including wrong types and a repeated key, gives the
    // defaults. Unknown keys and the file's hasSecret are ignored, and targetChatId is not trimmed
    // on load. An array is read by position, its first item becoming appId.
    struct Case {
        std::string text;
        FeishuConfig expected;
    } cases[] = {
        {"{}", {}},
        {R"({"enabled":true})", {.enabled = true}},
        {R"({"appId":"cli_x","targetChatId":" oc ","enabled":true,"pushSummary":false,"hasSecret":true,"extra":[1]})",
         {.app_id = "cli_x", .target_chat_id = " oc ", .enabled = true, .push_summary = false}},
        {"not json", {}},
        {R"({"enabled":"yes"})", {}},
        {R"({"appId":"a","appId":"b"})", {}},
        {R"(["cli_y"])", {.app_id = "cli_y"}},
    };
    for (const auto& c : cases) {
        write(c.text);
        auto config = load_config(*paths, credentials);
        ASSERT_TRUE(config) << c.text << ": " << config.error();
        EXPECT_EQ(*config, c.expected) << c.text;
        // Loading never rewrites the file.
        EXPECT_EQ(local_store::testing::read_bytes(file()), c.text) << "left as it was";
    }
}

TEST_F(FeishuConfigFile, TheSecretFlagComesFromTheCredentialStore) {
    write(R"({"appId":"cli_x","hasSecret":true})");
    // The file's hasSecret is ignored; with nothing stored the flag is false.
    EXPECT_FALSE(load_config(*paths, credentials)->has_secret);
    write(R"({"appId":"cli_x","hasSecret":false})");
    credentials.plant(std::string(secrets::kFeishuAppSecretAccount), "  ");
    EXPECT_TRUE(load_config(*paths, credentials)->has_secret) << "a blank secret counts";
    // A store failure is returned as the load error rather than read as a missing secret.
    credentials.fail_with("the keyring is locked");
    auto failed = load_config(*paths, credentials);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the keyring is locked");
}

TEST_F(FeishuConfigFile, IsWrittenAtomicallyInItsFixedForm) {
    const FeishuConfig config{.app_id = "cli_x", .target_chat_id = "oc_1", .enabled = true, .has_secret = true};
    // Keys follow the order appId, targetChatId, enabled, pushSummary, hasSecret, with two-space
    // indents and no final newline; pushSummary defaults to true.
    ASSERT_TRUE(write_config(*paths, config));
    EXPECT_EQ(local_store::testing::read_bytes(file()),
              "{\n  \"appId\": \"cli_x\",\n  \"targetChatId\": \"oc_1\",\n  \"enabled\": true,\n"
              "  \"pushSummary\": true,\n  \"hasSecret\": true\n}");
    // Only config.json remains, so no temporary file is left behind.
    EXPECT_EQ(local_store::testing::entries_of(file().parent_path()), std::vector<std::string>{"config.json"});
}

TEST_F(FeishuConfigFile, TheSecretMustBeThereAndNotBlank) {
    EXPECT_EQ(load_app_secret(credentials).error(), kMissingSecret);
    credentials.plant(std::string(secrets::kFeishuAppSecretAccount), " \u3000\t");
    // A secret of only U+3000, a blank and a tab counts as missing.
    EXPECT_EQ(load_app_secret(credentials).error(), kMissingSecret);
    credentials.plant(std::string(secrets::kFeishuAppSecretAccount), " s3cret ");
    EXPECT_EQ(*load_app_secret(credentials), " s3cret ") << "as stored";
}

using ConfigCommands = BotApp;

TEST_F(ConfigCommands, SaveTrimsTheAppIdStoresTheSecretTrimmedAndAnswersInOrder) {
    ReplyOutcome saved = call("feishu_config_save", {{"config", {{"appId", "  cli_app "}, {"targetChatId", " oc_1 "},
                                                                 {"enabled", false}, {"hasSecret", false}}},
                                                     {"secret", "  app-secret \n"}});
    ASSERT_TRUE(saved.ok) << saved.json;
    // The answer keeps its key order, and hasSecret reflects the stored secret, not the false that
    // was sent.
    EXPECT_EQ(saved.json,
              R"({"appId":"cli_app","targetChatId":" oc_1 ","enabled":false,"pushSummary":true,"hasSecret":true})");
    // The secret is trimmed before it is stored, while targetChatId keeps its blanks in the file.
    EXPECT_EQ(stored_secret(), "app-secret");
    EXPECT_NE(config_text().find("\"targetChatId\": \" oc_1 \""), std::string::npos);

    // A null, empty or blank secret leaves the stored one in place, and hasSecret stays true.
    for (json::Json keep : {json::Json(nullptr), json::Json(""), json::Json(" \t ")}) {
        json::Json body = {{"config", {{"appId", "cli_app"}}}};
        if (!keep.is_null()) body["secret"] = keep;
        EXPECT_EQ(ok("feishu_config_save", body)["hasSecret"], true);
        EXPECT_EQ(stored_secret(), "app-secret") << keep.dump();
    }
}

TEST_F(ConfigCommands, SaveWithOnlyAnAppIdTakesTheDefaultsAndStopsTheBot) {
    // Missing fields take the defaults: an empty target chat, disabled, and summaries on.
    FakeJson saved = ok("feishu_config_save", {{"config", {{"appId", "cli_app"}}}});
    EXPECT_EQ(saved, FakeJson::parse(R"({"appId":"cli_app","targetChatId":"","enabled":false,"pushSummary":true,"hasSecret":false})"));
    EXPECT_EQ(ok("feishu_state")["state"], "disabled");
}

TEST_F(ConfigCommands, BadConfigurationsAreRefusedAndNothingIsWritten) {
    // feishu_config_save reports an argument error naming the command, while bot_config_save gives
    // the deserializer's own texts.
    std::string argument = error("feishu_config_save", {{"config", "cli_app"}});
    EXPECT_NE(argument.find("invalid args `config` for command `feishu_config_save`"), std::string::npos) << argument;
    EXPECT_EQ(error("bot_config_save", {{"channel", "feishu"}, {"config", "cli_app"}}),
              "invalid type: string \"cli_app\", expected struct FeishuConfig");
    EXPECT_EQ(error("bot_config_save", {{"channel", "feishu"}, {"config", {{"enabled", 1}}}}),
              "invalid type: integer `1`, expected a boolean");
    // No refused save writes the file or the secret.
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_FALSE(stored_secret());
}

TEST_F(ConfigCommands, ResetStopsDeletesTheSecretAndWritesTheDefaults) {
    // A reset with nothing configured still answers with the defaults.
    EXPECT_EQ(ok("feishu_config_reset"),
              FakeJson::parse(R"({"appId":"","targetChatId":"","enabled":false,"pushSummary":true,"hasSecret":false})"));
    configure();
    ASSERT_TRUE(stored_secret());
    ReplyOutcome reset = call("feishu_config_reset");
    EXPECT_EQ(reset.json, R"({"appId":"","targetChatId":"","enabled":false,"pushSummary":true,"hasSecret":false})");
    EXPECT_FALSE(stored_secret());
    // The file holds exactly the default config's text, and a disabled state is published.
    EXPECT_EQ(config_text(), config_file_text(FeishuConfig{}));
    EXPECT_EQ(events_named(kStateEvent).back().payload["state"], "disabled");
}

TEST_F(ConfigCommands, BotCommandsServeTheFeishuChannelWithKeysInOrder) {
    configure();
    // Only the exact lowercase "feishu" is accepted; other letter case, a trailing blank, another
    // name or an empty name is refused by every bot command.
    for (std::string channel : {"Feishu", "feishu ", "lark", ""})
        for (std::string command : {"bot_config_get", "bot_reset", "bot_state", "bot_stop"})
            EXPECT_EQ(error(command, {{"channel", channel}}), "Unknown bot channel: " + channel) << command;
    EXPECT_TRUE(stored_secret()) << "a refused bot_reset touches nothing";

    // Answers from bot_* commands have sorted keys, unlike feishu_* answers.
    EXPECT_EQ(call("bot_config_get", {{"channel", "feishu"}}).json,
              R"({"appId":"cli_app","enabled":false,"hasSecret":true,"pushSummary":true,"targetChatId":"oc_team"})");
    ReplyOutcome saved = call("bot_config_save", {{"channel", "feishu"}, {"config", {{"appId", " cli_2 "}}}});
    // appId is trimmed, targetChatId is empty because it was not given, and the stored secret is
    // kept.
    EXPECT_EQ(saved.json, R"({"appId":"cli_2","enabled":false,"hasSecret":true,"pushSummary":true,"targetChatId":""})");
    const std::string state = call("bot_state", {{"channel", "feishu"}}).json;
    EXPECT_TRUE(std::regex_match(state, std::regex(R"(\{"error":null,"reason":null,"state":"disabled","updatedAt":"[^"]+"\})")))
        << state;
    EXPECT_EQ(call("bot_reset", {{"channel", "feishu"}}).json,
              R"({"appId":"","enabled":false,"hasSecret":false,"pushSummary":true,"targetChatId":""})");
}

TEST_F(ConfigCommands, StatusStartsDisabledAndEveryStopPublishesAgain) {
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    // feishu_state answers before any event with state, error, reason and updatedAt in that order
    // and a UTC timestamp in milliseconds.
    const std::string first = call("feishu_state").json;
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\{"state":"disabled","error":null,"reason":null,"updatedAt":"[^"]+"\})")))
        << first;
    EXPECT_TRUE(std::regex_match(FakeJson::parse(first)["updatedAt"].get<std::string>(), stamp));
    // Reading the state publishes nothing.
    EXPECT_TRUE(events().empty());

    // Each stop raises the generation by one and publishes a state, so four stops give +4 and four
    // events.
    const std::uint64_t generation = handle()->generation();
    EXPECT_EQ(ok("bot_stop", {{"channel", "feishu"}, {"reason", "logged_out"}})["reason"], "logged_out");
    // Only logged_out is kept as a reason; user or no reason publishes null.
    EXPECT_EQ(ok("bot_stop", {{"channel", "feishu"}, {"reason", "user"}})["reason"], nullptr);
    EXPECT_EQ(ok("bot_stop", {{"channel", "feishu"}})["reason"], nullptr);
    EXPECT_EQ(ok("feishu_bot_stop")["reason"], nullptr);
    EXPECT_EQ(handle()->generation(), generation + 4);
    const auto published = events_named(kStateEvent);
    ASSERT_EQ(published.size(), 4u);
    EXPECT_TRUE(std::regex_match(published[0].text,
                                 std::regex(R"(\{"state":"disabled","error":null,"reason":"logged_out","updatedAt":"[^"]+"\})")))
        << published[0].text;
    EXPECT_EQ(published[1].payload["reason"], nullptr);
}

}  // namespace
}  // namespace quarn::feishu::testing
