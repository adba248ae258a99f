// The WebDAV requests against Apache httpd with mod_dav (Basic, Digest, TLS), and a scripted
// server for the statuses and failures a well-kept server rarely gives.
#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "support/apache_dav_peer.h"
#include "support/http_server.h"
#include "support/test_ca.h"
#include "webdav/requests.h"
#include "webdav_test_support.h"

namespace quarn::webdav {
namespace {

using quarn::testing::ApacheDavPeer;
using quarn::testing::HttpReply;
using quarn::testing::RecordedRequest;
using quarn::testing::ScriptedHttpServer;
using local_store::testing::read_bytes;

// The text a GET read, without its ETag.
Result<std::optional<std::string>> text_of(Result<std::optional<RemoteText>> read) {
    // A failed read passes on its error text, and a missing file becomes nullopt. Only the text is
    // kept, so the expected values need no ETag.
    if (!read) return fail(read.error());
    if (!*read) return std::nullopt;
    return (*read)->text;
}

// Fixture for the single requests in requests.h, using a per-test Apache working folder and an
// in-memory credential store for test_connection.
class WebdavRequestsTest : public testing::WebdavTest {
protected:
    void SetUp() override {
        testing::WebdavTest::SetUp();
        // Each test gets its own Apache working folder under the fixture root.
        m_work = m_root / "apache";
        fs::create_directories(m_work);
    }
    // Uses ADD_FAILURE instead of ASSERT so the null pointer is still returned. Callers then
    // ASSERT_TRUE on it and stop there.
    std::unique_ptr<ApacheDavPeer> start_apache(bool tls = false) {
        auto peer = ApacheDavPeer::start(m_work, tls);
        if (!peer) ADD_FAILURE() << "apache2 did not start (scripts/setup installs apache2-bin)";
        return peer;
    }
    // The root is private to this user; Apache's workers must reach their folders through it.
    void SetUpRoot() { fs::permissions(m_root, fs::perms::others_exec, fs::perm_options::add); }

    // remote_path defaults to "Quarn", the folder whose files the tests then look for on disk.
    static WebdavConfig config_for(std::string url, std::string username, std::string remote = "Quarn") {
        WebdavConfig config;
        config.url = std::move(url);
        config.username = std::move(username);
        config.remote_path = std::move(remote);
        return config;
    }
    // Builds a client and reports client()'s error text if building fails.
    WebdavClient make(const WebdavConfig& config, std::string password) {
        auto made = client(config, std::move(password));
        EXPECT_TRUE(made) << made.error();
        return std::move(*made);
    }

    fs::path m_work;
    platform::MemoryCredentialStore m_store;
};

// Runs the same round trip against Apache's Basic and Digest folders, one folder per case.
TEST_F(WebdavRequestsTest, RoundTripsFilesThroughApacheWithBasicAndDigest) {
    SetUpRoot();
    auto apache = start_apache();
    ASSERT_TRUE(apache);
    struct Case {
        std::string folder;
        std::string_view user;
        std::string_view password;
    };
    for (const Case& c : {Case{"basic", ApacheDavPeer::kBasicUser, ApacheDavPeer::kBasicPassword},
                          Case{"digest", ApacheDavPeer::kDigestUser, ApacheDavPeer::kDigestPassword}}) {
        WebdavClient dav = make(config_for(apache->url("/" + c.folder), std::string(c.user)), std::string(c.password));
        // propfind returns the HTTP status as a value. 404 here means the remote folder is not
        // there yet, not a failure.
        EXPECT_EQ(run(propfind(dav)), Result<int>(404)) << c.folder;
        run(ensure_collection(dav));
        run(ensure_collection(dav));  // existing folders answer 405, which is dropped
        // After ensure_collection, PROPFIND answers 207 Multi-Status, and both Quarn and
        // Quarn/notes exist on disk.
        EXPECT_EQ(run(propfind(dav)), Result<int>(207)) << c.folder;
        EXPECT_TRUE(fs::is_directory(apache->folder(c.folder) / "Quarn" / "notes"));

        // A GET of a missing file succeeds with no text.
        EXPECT_EQ(text_of(run(get_json(dav, {"todos.json"}))), Result<std::optional<std::string>>(std::nullopt));
        ASSERT_TRUE(run(put_json(dav, {"todos.json"}, R"([{"id":"todo:1"}])"))) << c.folder;  // 201
        ASSERT_TRUE(run(put_json(dav, {"todos.json"}, R"([{"id":"todo:2"}])"))) << c.folder;  // 204
        EXPECT_EQ(text_of(run(get_json(dav, {"todos.json"}))), Result<std::optional<std::string>>(R"([{"id":"todo:2"}])"));

        // Writes that replace only what was read. Apache's ETag is weak (never matching) for a
        // second after a write: the file is made older instead of waiting.
        const fs::path todos = apache->folder(c.folder) / "Quarn" / "todos.json";
        // Moves the file's time five seconds back, so Apache hands out a strong ETag at once.
        fs::last_write_time(todos, fs::last_write_time(todos) - std::chrono::seconds(5));
        auto read = run(get_json(dav, {"todos.json"}));
        // The read must carry an ETag, because put_json_replacing uses it as the precondition.
        ASSERT_TRUE(read && *read && (*read)->etag) << c.folder;
        // true: the ETag still matched and the file was replaced.
        EXPECT_EQ(run(put_json_replacing(dav, {"todos.json"}, "[3]", *read)), Result<bool>(true));
        // The same read is now out of date. The server refuses the write, and this comes back as
        // false, not as an error.
        EXPECT_EQ(run(put_json_replacing(dav, {"todos.json"}, "[4]", *read)), Result<bool>(false)) << "stale version";
        EXPECT_EQ(read_bytes(todos), "[3]");
        const std::optional<RemoteText> absent;
        EXPECT_EQ(run(put_json_replacing(dav, {"todos.json"}, "[5]", absent)), Result<bool>(false)) << "exists by now";
        EXPECT_EQ(run(put_json_replacing(dav, {"fresh.json"}, "[6]", absent)), Result<bool>(true));
        EXPECT_EQ(read_bytes(apache->folder(c.folder) / "Quarn" / "fresh.json"), "[6]");
        // A space and a '#' in the name must be escaped in the URL for the file to arrive under
        // exactly this name.
        ASSERT_TRUE(run(put_json(dav, {"notes", "a b#1.md"}, "note")));
        EXPECT_TRUE(fs::exists(apache->folder(c.folder) / "Quarn" / "notes" / "a b#1.md"));
        EXPECT_TRUE(run(delete_item(dav, {"notes", "a b#1.md"})));
        EXPECT_TRUE(run(delete_item(dav, {"notes", "a b#1.md"})));  // 404 counts as gone
        EXPECT_FALSE(fs::exists(apache->folder(c.folder) / "Quarn" / "notes" / "a b#1.md"));
    }
}

TEST_F(WebdavRequestsTest, WrongPasswordsAndFoldersReportTheirStatus) {
    SetUpRoot();
    auto apache = start_apache();
    ASSERT_TRUE(apache);
    WebdavClient wrong = make(config_for(apache->url("/digest"), "bob"), "not-bob-pw");
    // A wrong Digest password: propfind reports 401 as a value, while put_json turns the same 401
    // into a failure text.
    EXPECT_EQ(run(propfind(wrong)), Result<int>(401));
    EXPECT_EQ(run(put_json(wrong, {"x.json"}, "{}")), Result<void>(fail("Upload failed with status 401")));
    // A PUT into a folder that does not exist.
    WebdavClient bob = make(config_for(apache->url("/digest"), "bob"), "bob-pw");
    // 409 Conflict: the parent folder "missing" does not exist.
    EXPECT_EQ(run(put_json(bob, {"missing", "x.json"}, "{}")), Result<void>(fail("Upload failed with status 409")));
    // GET of a folder is Apache's 404: no file there.
    run(ensure_collection(bob));
    EXPECT_EQ(text_of(run(get_json(bob, {"notes"}))), Result<std::optional<std::string>>(std::nullopt));
}

TEST_F(WebdavRequestsTest, TheConnectionTestCreatesTheFolderAndNamesWhatFailed) {
    SetUpRoot();
    auto apache = start_apache();
    ASSERT_TRUE(apache);
    // The remote path "//Team/" lands as the single folder Team. test_connection creates only that
    // folder, not its notes subfolder.
    EXPECT_EQ(run(test_connection(config_for(apache->url("/basic"), "alice", "//Team/"), "alice-pw", m_store)),
              Result<void>{});
    EXPECT_TRUE(fs::is_directory(apache->folder("basic") / "Team"));
    EXPECT_FALSE(fs::exists(apache->folder("basic") / "Team" / "notes"));
    // A 401 during the connection test becomes a text about the username and app password.
    EXPECT_EQ(run(test_connection(config_for(apache->url("/basic"), "alice"), "wrong", m_store)),
              Result<void>(fail("Authentication failed: check the username and app password")));
    // Without a password argument the stored one is used, and without one nothing is sent.
    EXPECT_EQ(run(test_connection(config_for(apache->url("/basic"), "alice"), "", m_store)),
              Result<void>(fail("WebDAV password is not configured")));
    ASSERT_TRUE(set_password(m_store, "alice-pw"));
    // nullopt also uses the stored password, which is now set.
    EXPECT_EQ(run(test_connection(config_for(apache->url("/basic"), "alice"), std::nullopt, m_store)), Result<void>{});
    // Two levels are not created.
    EXPECT_EQ(run(test_connection(config_for(apache->url("/basic"), "alice", "a/b"), std::nullopt, m_store)),
              Result<void>(fail("Remote directory /a/b does not exist and could not be created")));
    // Schemes other than http and https are refused.
    EXPECT_EQ(run(test_connection(config_for("ftp://x", "alice"), std::nullopt, m_store)),
              Result<void>(fail("Server URL must use http or https")));
}

TEST_F(WebdavRequestsTest, SelfSignedCertificatesAreAcceptedOnlyWhenAllowed) {
    SetUpRoot();
    auto apache = start_apache(true);
    ASSERT_TRUE(apache);
    WebdavConfig config = config_for(apache->url("/basic"), "alice");
    // By default the certificate is verified, so the self-signed one fails at connect time.
    auto refused = run(propfind(make(config, "alice-pw")));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Cannot connect to the WebDAV server: ")) << refused.error();
    config.allow_self_signed = true;
    // With self-signed certificates allowed, PROPFIND gets through and reports 404 for the
    // not-yet-made folder.
    EXPECT_EQ(run(propfind(make(config, "alice-pw"))), Result<int>(404));
    // Over https Basic credentials are answered as well.
    EXPECT_EQ(run(test_connection(config, "alice-pw", m_store)), Result<void>{});
}

TEST_F(WebdavRequestsTest, CredentialsAreNeverSentAheadOfTheChallengeOverHttp) {
    ScriptedHttpServer server([](const RecordedRequest& request) {
        // Answers 401 with a Digest challenge to any request without credentials. A request with
        // credentials gets 207 if they match the challenge, else 403.
        if (!request.header("Authorization")) {
            HttpReply reply = HttpReply::status_only(401);
            reply.headers.emplace_back("WWW-Authenticate", quarn::testing::digest_challenge("r", "n0nce"));
            return reply;
        }
        return quarn::testing::digest_authorized(request, "carol", "pw", "r", "n0nce") ? HttpReply::status_only(207)
                                                                                       : HttpReply::status_only(403);
    });
    WebdavClient dav = make(config_for(server.url("/"), "carol"), "pw");
    EXPECT_EQ(run(propfind(dav)), Result<int>(207));
    auto requests = server.requests();
    // Exactly two requests: the first goes without Authorization, and the second answers the
    // challenge with Digest.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("Authorization"));
    EXPECT_TRUE(requests[1].header("Authorization")->starts_with("Digest "));
    // The PROPFIND asks with Depth 0, so only the folder itself is described.
    EXPECT_EQ(requests[0].header("Depth"), "0");
    EXPECT_EQ(requests[0].method, "PROPFIND");
}

TEST_F(WebdavRequestsTest, StatusesOutsideEachRequestsRangeFailWithTheirCode) {
    int status = 200;
    ScriptedHttpServer server([&status](const RecordedRequest&) { return HttpReply::status_only(status); });
    // The scripted server ignores credentials, so an empty username and password are enough here.
    WebdavClient dav = make(config_for(server.url("/dav"), ""), "");
    struct Case {
        int status;
        Result<std::optional<std::string>> get;
        Result<void> put;
        Result<void> remove;
    };
    for (const Case& c : {
             // Each case gives the expected GET, PUT and DELETE outcomes for one status. 200 is
             // accepted by all three, with an empty body for the GET. 204 fails only the GET. 404
             // reads as missing and counts as deleted but fails the PUT. 401 and 507 fail all
             // three.
             Case{200, std::optional<std::string>(""), {}, {}},
             Case{204, fail("Download failed with status 204"), {}, {}},
             Case{404, std::nullopt, fail("Upload failed with status 404"), {}},
             Case{401, fail("Download failed with status 401"), fail("Upload failed with status 401"),
                  fail("Delete failed with status 401")},
             Case{507, fail("Download failed with status 507"), fail("Upload failed with status 507"),
                  fail("Delete failed with status 507")},
         }) {
        // The handler reads status by reference, so each case changes every reply that follows.
        status = c.status;
        EXPECT_EQ(text_of(run(get_json(dav, {"m.json"}))), c.get) << c.status;
        EXPECT_EQ(run(put_json(dav, {"m.json"}, "{}")), c.put) << c.status;
        EXPECT_EQ(run(delete_item(dav, {"m.json"})), c.remove) << c.status;
    }
    status = 500;
    // Any status test_connection does not single out is reported in a general text.
    EXPECT_EQ(run(test_connection(config_for(server.url("/dav"), "u"), "pw", m_store)),
              Result<void>(fail("Server responded with status 500")));
    const auto requests = server.requests();
    // The first request is the first case's GET, aimed at /dav/Quarn/m.json and asking for JSON.
    // requests[1] is that case's PUT.
    EXPECT_EQ(requests.front().target, "/dav/Quarn/m.json");
    EXPECT_EQ(requests.front().header("Accept"), "application/json");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(WebdavRequestsTest, TransportFailuresAreNamed) {
    auto server = std::make_unique<ScriptedHttpServer>([](const RecordedRequest&) { return HttpReply::status_only(200); });
    const std::string gone_url = server->url("/");
    // Destroying the server frees its port, so the saved URL now points at nothing that listens.
    server.reset();
    auto refused = run(propfind(make(config_for(gone_url, "u"), "pw")));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Cannot connect to the WebDAV server: ")) << refused.error();
}

}  // namespace
}  // namespace quarn::webdav
