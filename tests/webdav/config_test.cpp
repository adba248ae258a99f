// The stored WebDAV settings, the password entry, the URL check and request URLs.
#include <gtest/gtest.h>

#include "core/json.h"
#include "platform/credential_store.h"
#include "store/secrets.h"
#include "webdav/webdav.h"
#include "webdav_test_support.h"

namespace quarn::webdav {
namespace {

using local_store::testing::read_bytes;
using local_store::testing::write_bytes;

// Each test gets its own in-memory credential store, so a password set by set_password is seen by
// later loads in the same test only.
class WebdavConfigTest : public testing::WebdavTest {
protected:
    fs::path config_file() const { return data_dir() / "local-webdav" / "config.json"; }
    // A failed load marks the test failed but still returns the default config, so the checks
    // after it keep running.
    WebdavConfig load() {
        auto config = load_config(paths(), m_store);
        EXPECT_TRUE(config) << config.error();
        return config.value_or(WebdavConfig{});
    }
    platform::MemoryCredentialStore m_store;
};

// Loading with no file creates the local-webdav folder yet writes nothing; the dump pins the
// default values and their key order.
TEST_F(WebdavConfigTest, WithoutAFileTheDefaultLoadsAndNothingIsWritten) {
    WebdavConfig config = load();
    EXPECT_EQ(config_to_json(config).dump(), R"({"enabled":false,"url":"","username":"","remotePath":"Quarn",)"
                                             R"("autoSync":false,"allowSelfSigned":false,"lastSyncAt":null,"hasPassword":false})");
    EXPECT_TRUE(fs::is_directory(data_dir() / "local-webdav"));
    EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(WebdavConfigTest, UnreadableFilesLoadAsTheDefaultAndStayUntouched) {
    // Invalid JSON, a null or numeric url and a repeated key each make the whole file load as the
    // default. In every case the file's bytes are left exactly as they were.
    for (std::string text : {"not json", R"({"url":null})", R"({"enabled":true,"enabled":true})", R"({"url":3})"}) {
        fs::create_directories(config_file().parent_path());
        write_bytes(config_file(), text);
        EXPECT_FALSE(load().enabled) << text;
        EXPECT_EQ(read_bytes(config_file()), text);
    }
}

TEST_F(WebdavConfigTest, MissingKeysTakeTheirDefaultsAndTheFileNeverSetsHasPassword) {
    fs::create_directories(config_file().parent_path());
    // The file's hasPassword is ignored and the value comes only from the credential store. An
    // empty remotePath is kept as read, not replaced by the default folder.
    write_bytes(config_file(), R"({"enabled":true,"hasPassword":true,"remotePath":""})");
    WebdavConfig config = load();
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.remote_path, "");
    EXPECT_FALSE(config.has_password);
    ASSERT_TRUE(set_password(m_store, "secret"));
    EXPECT_TRUE(load().has_password);
}

// Saving trims spaces and tabs from url and username but keeps the URL's case, and reduces the
// remote path as normalize_remote_path does. It writes the keys in a fixed order with two-space
// indents and leaves no .tmp file behind.
TEST_F(WebdavConfigTest, SavingTrimsNormalisesAndWritesTheKeysInOrder) {
    WebdavConfig config;
    config.enabled = true;
    config.url = "  HTTPS://Dav.Example.COM/dav  ";
    config.username = " alice\t";
    config.remote_path = "//notes//";
    config.has_password = true;
    auto saved = save_config(paths(), m_store, config);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->url, "HTTPS://Dav.Example.COM/dav");
    EXPECT_EQ(saved->username, "alice");
    EXPECT_EQ(saved->remote_path, "notes");
    EXPECT_FALSE(saved->has_password);
    EXPECT_EQ(read_bytes(config_file()),
              "{\n  \"enabled\": true,\n  \"url\": \"HTTPS://Dav.Example.COM/dav\",\n  \"username\": \"alice\",\n"
              "  \"remotePath\": \"notes\",\n  \"autoSync\": false,\n  \"allowSelfSigned\": false,\n"
              "  \"lastSyncAt\": null,\n  \"hasPassword\": true\n}");
    EXPECT_FALSE(fs::exists(config_file().string() + ".tmp"));
}

// A disabled config saves with any URL; once enabled, the same URLs are refused, each with its own
// message.
TEST_F(WebdavConfigTest, OnlyAnEnabledConfigurationHasItsUrlChecked) {
    struct Case {
        std::string url;
        std::string error;
    };
    for (const Case& c : {Case{"", "Server URL is required"}, Case{"ftp://host/", "Server URL must use http or https"},
                          Case{"no scheme", "Server URL is not a valid URL"},
                          Case{"http:/path", "Server URL is missing a host"}}) {
        WebdavConfig config;
        config.url = c.url;
        config.enabled = false;
        EXPECT_TRUE(save_config(paths(), m_store, config)) << c.url;
        config.enabled = true;
        config.url = c.url;
        auto saved = save_config(paths(), m_store, config);
        ASSERT_FALSE(saved) << c.url;
        EXPECT_EQ(saved.error(), c.error);
    }
}

// save_config does not carry over an earlier lastSyncAt: saving a default config replaces the
// stored time with null.
TEST_F(WebdavConfigTest, ASaveWithoutLastSyncAtStoresNull) {
    WebdavConfig config;
    config.last_sync_at = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(write_config(paths(), config));
    EXPECT_EQ(load().last_sync_at, "2026-01-01T00:00:00.000Z");
    ASSERT_TRUE(save_config(paths(), m_store, WebdavConfig{}));
    EXPECT_EQ(load().last_sync_at, std::nullopt);
}

// Passwords are kept exactly, spaces included. An empty password removes the entry, and it
// succeeds even when there is no entry.
TEST_F(WebdavConfigTest, PasswordsAreStoredAsTypedAndAnEmptyOneRemovesTheEntry) {
    EXPECT_TRUE(set_password(m_store, ""));
    ASSERT_TRUE(set_password(m_store, "  "));
    EXPECT_EQ(stored_password(m_store).value(), std::optional<std::string>("  "));
    ASSERT_TRUE(set_password(m_store, ""));
    EXPECT_EQ(stored_password(m_store).value(), std::nullopt);
    // The password never reaches the settings file.
    ASSERT_TRUE(set_password(m_store, "hunter2"));
    ASSERT_TRUE(save_config(paths(), m_store, WebdavConfig{}));
    EXPECT_EQ(read_bytes(config_file()).find("hunter2"), std::string::npos);
}

// Surrounding whitespace, ideographic space included, and leading and trailing slashes are
// stripped. An empty result gives the default folder name, and backslashes are kept.
TEST_F(WebdavConfigTest, RemoteFoldersAreNormalised) {
    EXPECT_EQ(normalize_remote_path("  /a/b/ "), "a/b");
    EXPECT_EQ(normalize_remote_path("///"), "Quarn");
    EXPECT_EQ(normalize_remote_path(" \u3000 "), "Quarn");
    EXPECT_EQ(normalize_remote_path("a\\b "), "a\\b");
}

TEST_F(WebdavConfigTest, RequestUrlsAppendOneEncodedSegmentEach) {
    struct Case {
        std::string url;
        std::string remote;
        std::vector<std::string> segments;
        std::string expected;
    };
    for (const Case& c : {
             // Scheme and host are lower-cased, while the base path keeps its case and loses a
             // trailing slash. The remote path becomes one segment with its slashes encoded, and
             // "." and ".." segments are dropped. Non-ASCII text is percent-encoded as UTF-8
             // bytes, and a query moves to the end of the URL.
             Case{"https://Host.Example/dav", "Quarn", {"notes", "index.json"}, "https://host.example/dav/Quarn/notes/index.json"},
             Case{"http://host", "Quarn", {"notes", "index.json"}, "http://host/Quarn/notes/index.json"},
             Case{"http://host/dav/", "a/b", {}, "http://host/dav/a%2Fb"},
             Case{"http://host/", "..", {"x y#?%.md"}, "http://host/x%20y%23%3F%25.md"},
             Case{"http://host/", "Quarn", {".", "笔记.md"}, "http://host/Quarn/%E7%AC%94%E8%AE%B0.md"},
             Case{"http://host:8080/d?x=1", "Quarn", {"m.json"}, "http://host:8080/d/Quarn/m.json?x=1"},
         }) {
        WebdavConfig config;
        config.url = c.url;
        config.remote_path = c.remote;
        auto made = client(config, "pw");
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(remote_url(*made, c.segments), c.expected) << c.url;
    }
}

TEST_F(WebdavConfigTest, ArgumentsOfTheWrongTypeAreRefused) {
    // A field of the wrong type fails the decode, while a null lastSyncAt and unknown keys are
    // accepted.
    auto config = json::decode_text<WebdavConfig>(R"({"enabled":"yes"})");
    EXPECT_FALSE(config);
    EXPECT_TRUE(json::decode_text<WebdavConfig>(R"({"lastSyncAt":null,"other":1})"));
}

}  // namespace
}  // namespace quarn::webdav
