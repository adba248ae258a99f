// WebDAV sync and the notes push through `quarn invoke`: two data folders (two devices) with one
// private keyring and one Apache mod_dav server, each call its own process.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/quarn_process.h"
#include "support/apache_dav_peer.h"
#include "support/peer.h"
#include "support/session_bus.h"

namespace quarn::app {
namespace {

using nlohmann::json;
using quarn::testing::ApacheDavPeer;
using testing::invoke;
using testing::invoke_error;
using testing::QuarnProcess;
using testing::read_file;
namespace fs = std::filesystem;

// One Apache WebDAV server and one private keyring shared by every device the test makes, all kept
// under one temporary root.
class QuarnInvokeWebdav : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quarn-invoke-webdav-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        auto keyring = quarn::testing::PrivateKeyring::start(m_root / "keyring");
        ASSERT_TRUE(keyring) << "no private keyring could be started: " << keyring.error();
        m_keyring = std::move(*keyring);
        // mkdtemp makes the root reachable only by its owner; adding others_exec lets processes of
        // other users pass through it.
        fs::permissions(m_root, fs::perms::others_exec, fs::perm_options::add);
        fs::create_directories(m_root / "apache");
        m_apache = ApacheDavPeer::start(m_root / "apache");
        ASSERT_TRUE(m_apache) << "apache2 did not start (scripts/setup installs apache2-bin)";
    }
    void TearDown() override {
        // The server and the keyring stop before their folders are removed.
        m_apache.reset();
        m_keyring.reset();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    // A device is its own QuarnProcess, so its own data folder, on the shared keyring's bus and
    // the server's /digest location. The answered hasPassword must match m_password_set: the
    // password lives in the shared keyring, so a device made after it was set sees it.
    std::unique_ptr<QuarnProcess> device() {
        auto quarn = std::make_unique<QuarnProcess>();
        quarn->set_env("DBUS_SESSION_BUS_ADDRESS", m_keyring->bus_address());
        json config{{"enabled", true}, {"url", m_apache->url("/digest")}, {"username", ApacheDavPeer::kDigestUser}};
        EXPECT_EQ(invoke(*quarn, "webdav_config_save", {{"config", config}})["hasPassword"], m_password_set);
        return quarn;
    }

    fs::path m_root;
    std::unique_ptr<quarn::testing::PrivateKeyring> m_keyring;
    std::unique_ptr<ApacheDavPeer> m_apache;
    // Set once a device stored the password; devices made after that expect hasPassword true.
    bool m_password_set = false;
};

TEST_F(QuarnInvokeWebdav, TodosAndNotesGoThroughTheServerFromOneDeviceToTheOther) {
    auto a = device();
    // A sync with no password stored fails before reaching the server.
    EXPECT_EQ(invoke_error(*a, "webdav_sync_now", {{"settingsBundle", nullptr}}), "WebDAV password is not configured");
    invoke(*a, "webdav_set_password", {{"password", ApacheDavPeer::kDigestPassword}});
    m_password_set = true;
    auto b = device();

    auto saved = invoke(*a, "todo_save", {{"todo", {{"title", "Pay rent"}}}});
    auto first = invoke(*a, "webdav_sync_now", {{"settingsBundle", {{"theme", "dark"}}}});
    EXPECT_EQ(first["pushed"], 1);
    EXPECT_EQ(first["settingsApplied"], false);
    EXPECT_EQ(first["settingsToApply"], nullptr);
    EXPECT_EQ(invoke(*a, "webdav_config_get")["lastSyncAt"], first["syncedAt"]);

    auto received = invoke(*b, "webdav_sync_now", {{"settingsBundle", {{"theme", "light"}}}});
    EXPECT_EQ(received["pulled"], 1);
    EXPECT_EQ(received["settingsApplied"], true);
    EXPECT_EQ(received["settingsToApply"], (json{{"theme", "dark"}}));
    auto listed = invoke(*b, "todo_list");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], saved["id"]);

    // The notes push, with its progress events.
    auto done = b->run({"invoke", "--events", "webdav_put_notes",
                        json{{"notes", {{{"fileId", "n1"}, {"title", "Plan"}, {"markdown", "# Plan"}}}}}.dump()});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_NE(done.out.find("webdav-sync-progress"), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("notes-done"), std::string::npos) << done.out;
    // The note lands on the server under the remote path Quarn, in notes, named after its title.
    EXPECT_EQ(read_file(m_apache->folder("digest") / "Quarn" / "notes" / "Plan.md"), "# Plan");
}

TEST(QuarnInvokeWebdavConfig, TheAnswersListTheEightKeysInTheirOrder) {
    QuarnProcess quarn;
    auto keyring = quarn::testing::PrivateKeyring::start(quarn.data_home() / "keyring");
    if (!keyring) QUARN_PEER_MISSING("no private keyring could be started: " + keyring.error());
    quarn.set_env("DBUS_SESSION_BUS_ADDRESS", (*keyring)->bus_address());

    auto got = quarn.run({"invoke", "webdav_config_get"});
    ASSERT_EQ(got.exit_code, 0) << got.err;
    // The raw output is compared as text, so the order of the eight keys and the compact form are
    // checked too.
    EXPECT_EQ(got.out, R"({"enabled":false,"url":"","username":"","remotePath":"Quarn","autoSync":false,)"
                       R"("allowSelfSigned":false,"lastSyncAt":null,"hasPassword":false})"
                       "\n");
    // The keys are given in another order and remotePath is left out; the answer lists them in the
    // fixed order with remotePath at its default, and hasPassword stays false since the keyring
    // holds nothing.
    json config{{"username", "ana"}, {"url", "https://dav.example/"}, {"enabled", true}, {"autoSync", true}};
    auto saved = quarn.run({"invoke", "webdav_config_save", json{{"config", config}}.dump()});
    ASSERT_EQ(saved.exit_code, 0) << saved.err;
    const std::string stored = R"({"enabled":true,"url":"https://dav.example/","username":"ana","remotePath":"Quarn",)"
                               R"("autoSync":true,"allowSelfSigned":false,"lastSyncAt":null,"hasPassword":false})"
                               "\n";
    EXPECT_EQ(saved.out, stored);
    EXPECT_EQ(quarn.run({"invoke", "webdav_config_get"}).out, stored);
}

}  // namespace
}  // namespace quarn::app
