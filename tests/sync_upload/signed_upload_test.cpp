// The signed recording upload: URL, date and signature tables, and the whole upload against a
// scripted HTTPS server that checks the signature from the request it received.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "core/text.h"
#include "store/store.h"
#include "store/store_test_support.h"
#include "support/http_server.h"
#include "support/run_task.h"
#include "support/test_ca.h"
#include "sync_upload/upload.h"

namespace quarn::sync_upload {
namespace {

using local_store::testing::write_bytes;
using nlohmann::json;
using quarn::testing::HttpReply;
using quarn::testing::RecordedRequest;
using quarn::testing::ScriptedHttpServer;
using quarn::testing::TestCa;
using namespace std::chrono_literals;

// Shared by the tickets and by the server-side check, so a signature made with any other secret
// gets a 403.
constexpr std::string_view kSecret = "s3cr3t-key";

// What the service does with the request: rebuilds the string to sign from what arrived.
std::string expected_signature(const RecordedRequest& request, std::string_view bucket) {
    // The object key is the request path without its leading slash, percent-decoded. For example,
    // "/rec/2026%2001/a%20b.wav" gives "rec/2026 01/a b.wav".
    const std::string key = core::percent_decode(request.path().substr(1));
    const std::string to_sign = "PUT\n\n" + request.header("Content-Type").value_or("") + "\n" +
                                request.header("Date").value_or("") + "\nx-oss-security-token:" +
                                request.header("x-oss-security-token").value_or("<none>") + "\n/" + std::string(bucket) +
                                "/" + key;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // HMAC-SHA1 gives a 20-byte digest, and length receives its size.
    HMAC(EVP_sha1(), kSecret.data(), static_cast<int>(kSecret.size()),
         reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), digest, &length);
    // Base64 of 20 bytes is 28 characters plus the terminating NUL EVP_EncodeBlock writes, well
    // inside 64.
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    // "AKID" matches the access key id that ticket() puts in every request.
    return "OSS AKID:" + std::string(reinterpret_cast<const char*>(encoded));
}

// Passed as the upload's clock so the Date header and its signature are the same on every run; it
// formats as "Tue, 02 Jan 2024 03:04:05 GMT".
std::chrono::system_clock::time_point fixed_now() {
    return std::chrono::sys_days{std::chrono::January / 2 / 2024} + 3h + 4min + 5s;
}

class SignedUploadTest : public local_store::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Each test gets its own CA, whose certificate the upload trusts and which issues the
        // servers' certificates.
        m_ca = std::make_unique<TestCa>(TestCa::create());
    }
    // A record whose audio is `bytes` (none: no sourcePath; a folder when `folder`).
    void add_record(const std::string& id, std::optional<std::string> bytes, bool folder = false) {
        json record{{"id", id}, {"createdAt", "2026-01-01T00:00:00.000Z"}};
        // substr(6) drops the "local:" prefix, so "local:rec" is stored as rec.wav under m_root.
        fs::path audio = m_root / (id.substr(6) + ".wav");
        if (folder) fs::create_directories(audio);
        if (bytes) write_bytes(audio, *bytes);
        // sourcePath is set only when there is a file or folder. The "local:empty" case relies on
        // this to produce a record with no audio path.
        if (bytes || folder) record["sourcePath"] = audio.string();
        ASSERT_TRUE(local_store::upsert_record(paths(), "local-transcriptions", record));
    }
    // The endpoint is "localhost:<port>", and each server's certificate is issued for
    // "bucket.localhost", the bucket in front of the endpoint host. The default key holds spaces
    // and a slash to test encoding.
    SignedOssPut ticket(std::uint16_t port, std::string record_id = "local:rec", std::string key = "rec/2026 01/a b.wav") {
        return {std::move(record_id), "bucket", "localhost:" + std::to_string(port), std::move(key), "AKID",
                std::string(kSecret), "tok/en+=", "audio/wav"};
    }
    // The 20 s default stall timeout lets slow cases finish; the silence test passes 500 ms
    // instead.
    Result<std::uint64_t> upload(SignedOssPut put, std::chrono::milliseconds stall = 20s) {
        UploadOptions options;
        options.extra_ca_pem = m_ca->certificate_pem();
        options.stall_timeout = stall;
        options.now = fixed_now;
        return quarn::testing::run_task(m_runtime, put_signed_file(paths(), std::move(put), std::move(options)));
    }

    std::unique_ptr<TestCa> m_ca;
    // Two workers and one blocking thread run the upload task.
    core::Runtime m_runtime{core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(SignedUploadTest, TheServiceAcceptsTheSignatureAndReceivesTheWholeFile) {
    std::string audio(700'000, '\0');
    // Fills the bytes with a varying pattern, so a body that was shifted, truncated or reordered
    // would not compare equal.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>((i * 7919) >> 3);
    add_record("local:rec", audio);
    ScriptedHttpServer server(
        [](const RecordedRequest& request) {
            // The server recomputes the signature from what actually arrived; 200 therefore proves
            // that the signed headers and path match the ones sent.
            if (request.header("Authorization") != expected_signature(request, "bucket")) return HttpReply::status_only(403);
            return HttpReply::status_only(200);
        },
        m_ca->issue({"bucket.localhost"}));
    // The successful result is the number of bytes uploaded.
    EXPECT_EQ(upload(ticket(server.port())), Result<std::uint64_t>(700'000u));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    // Each key segment is percent-encoded while its slashes are kept.
    EXPECT_EQ(requests[0].target, "/rec/2026%2001/a%20b.wav");
    EXPECT_EQ(requests[0].header("Date"), "Tue, 02 Jan 2024 03:04:05 GMT");
    EXPECT_EQ(requests[0].header("Content-Type"), "audio/wav");
    EXPECT_EQ(requests[0].header("x-oss-security-token"), "tok/en+=");
    EXPECT_FALSE(requests[0].header("Content-MD5"));
    EXPECT_TRUE(requests[0].body == audio);

    // Empty token and content type: sent empty and signed as empty lines.
    SignedOssPut bare = ticket(server.port());
    bare.security_token.clear();
    bare.content_type.clear();
    EXPECT_EQ(upload(bare), Result<std::uint64_t>(700'000u));
    EXPECT_EQ(server.requests().back().header("x-oss-security-token"), "");
}

TEST_F(SignedUploadTest, RefusalsCarryTheStatusAndTheStartOfTheBody) {
    add_record("local:rec", std::string("RIFF"));
    // 2,000 characters of several bytes each: the excerpt counts characters, not bytes.
    std::string body;
    // "é" takes two bytes in UTF-8, so the body is 2,000 characters but 3,000 bytes.
    for (int i = 0; i < 2000; ++i) body += i % 2 ? "é" : "<";
    ScriptedHttpServer server([&body](const RecordedRequest&) { return HttpReply{.status = 403, .body = body}; },
                              m_ca->issue({"bucket.localhost"}));
    std::string excerpt;
    // The expected excerpt is the first 800 characters (1,200 bytes). A byte-count cut would end
    // elsewhere and could split a character.
    for (int i = 0; i < 800; ++i) excerpt += i % 2 ? "é" : "<";
    EXPECT_EQ(upload(ticket(server.port())), Result<std::uint64_t>(fail("OSS 上传失败 (HTTP 403): " + excerpt)));
}

TEST_F(SignedUploadTest, RecordsAndFilesThatCannotBeUploaded) {
    add_record("local:empty", std::nullopt);
    add_record("local:folder", std::nullopt, true);
    add_record("local:gone", std::string("x"));
    // The record still names gone.wav, but the file no longer exists.
    fs::remove(m_root / "gone.wav");
    struct Case {
        std::string id;
        std::string error;
    };
    // "local:none" was never added. The folder case shows that a path naming a directory counts as
    // a missing file.
    for (const Case& c : {Case{"local:none", "本地记录不存在"}, Case{"local:empty", "本地记录缺少音频路径"},
                          Case{"local:folder", "本地音频文件不存在或已被清理"},
                          Case{"local:gone", "本地音频文件不存在或已被清理"}}) {
        // Port 1 has no server, so these errors must arise before any connection is tried.
        // audio_size reports the same error for each record.
        EXPECT_EQ(upload(ticket(1, c.id)), Result<std::uint64_t>(fail(c.error))) << c.id;
        EXPECT_EQ(audio_size(paths(), c.id), Result<std::uint64_t>(fail(c.error))) << c.id;
    }
    add_record("local:ok", std::string(12345, 'a'));
    // On a readable file, audio_size returns its byte count.
    EXPECT_EQ(audio_size(paths(), "local:ok"), Result<std::uint64_t>(12345u));
}

TEST_F(SignedUploadTest, TicketValuesWithLineBreaksAreRefusedBeforeAnythingIsSent) {
    add_record("local:rec", std::string(1000, 'a'));
    ScriptedHttpServer server([](const RecordedRequest&) { return HttpReply::status_only(200); },
                              m_ca->issue({"bucket.localhost"}));
    struct Case {
        std::string key;
        std::function<void(SignedOssPut&, std::string)> set;
    };
    const std::vector<Case> cases = {
        {"recordId", [](SignedOssPut& p, std::string v) { p.record_id = v; }},
        {"bucket", [](SignedOssPut& p, std::string v) { p.bucket = v; }},
        {"endpoint", [](SignedOssPut& p, std::string v) { p.endpoint = v; }},
        {"objectKey", [](SignedOssPut& p, std::string v) { p.object_key = v; }},
        {"accessKeyId", [](SignedOssPut& p, std::string v) { p.access_key_id = v; }},
        {"accessKeySecret", [](SignedOssPut& p, std::string v) { p.access_key_secret = v; }},
        {"securityToken", [](SignedOssPut& p, std::string v) { p.security_token = v; }},
        {"contentType", [](SignedOssPut& p, std::string v) { p.content_type = v; }},
    };
    for (const Case& c : cases) {
        // Each field is tried with CRLF, a bare LF and a bare CR: 8 fields × 3 values = 24
        // refusals, each naming the field by its JSON key.
        for (std::string broken : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\rb")}) {
            SignedOssPut put = ticket(server.port());
            c.set(put, broken);
            EXPECT_EQ(upload(put), Result<std::uint64_t>(fail("上传凭证的 " + c.key + " 含有换行符"))) << c.key;
        }
    }
    // No request reached the server for any of them, and the final valid upload shows the server
    // was usable all along.
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(upload(ticket(server.port())), Result<std::uint64_t>(1000u));
}

TEST_F(SignedUploadTest, NoAnswerIsANetworkErrorAndSilenceEndsInTime) {
    add_record("local:rec", std::string(1000, 'a'));
    auto gone = std::make_unique<ScriptedHttpServer>([](const RecordedRequest&) { return HttpReply::status_only(200); },
                                                     m_ca->issue({"bucket.localhost"}));
    const std::uint16_t port = gone->port();
    // Destroying the server frees its port, so the next upload finds nothing listening there.
    gone.reset();
    auto refused = upload(ticket(port));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("OSS 上传网络错误：")) << refused.error();

    ScriptedHttpServer silent([](const RecordedRequest&) { return HttpReply::stall(); }, m_ca->issue({"bucket.localhost"}));
    const auto started = std::chrono::steady_clock::now();
    // The server never answers, so only the 500 ms stall timeout can end the upload.
    auto stalled = upload(ticket(silent.port()), 500ms);
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().starts_with("OSS 上传网络错误：")) << stalled.error();
    // The bound checks that the stall timeout, not some longer default, ended the upload.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    // A certificate from an unknown authority is refused.
    ScriptedHttpServer stranger([](const RecordedRequest&) { return HttpReply::status_only(200); },
                                TestCa::create("Stranger").issue({"bucket.localhost"}));
    auto untrusted = upload(ticket(stranger.port()));
    ASSERT_FALSE(untrusted);
    // TLS verification fails during the handshake, so the server never records a request.
    EXPECT_EQ(stranger.request_count(), 0u);
}

TEST(ObjectUrl, KeysBecomeEncodedSegmentsAndOnlyAHostComesFromTheTicket) {
    struct Case {
        std::string bucket, endpoint, key;
        Result<std::string> url;
    };
    for (const Case& c : {
             Case{"b", "oss-cn.example.com", "a/b c.wav", "https://b.oss-cn.example.com/a/b%20c.wav"},
             Case{"b", "oss.example.com", "/lead/./x/../音.wav", "https://b.oss.example.com/lead/x/%E9%9F%B3.wav"},
             Case{"b", "oss.example.com", "q?#%.wav", "https://b.oss.example.com/q%3F%23%25.wav"},
             Case{"b", "oss.example.com", "", "https://b.oss.example.com/"},
             Case{"b", "oss.example.com:8443", "k", "https://b.oss.example.com:8443/k"},
             Case{"b", "oss example.com", "k", fail("OSS 上传地址无效（b / oss example.com）：")},
             Case{"b", "x@evil.example", "k", fail("OSS 上传地址无效")},
             Case{"b", "evil.example/path", "k", fail("OSS 上传地址无效")},
             Case{"b", "evil.example?q", "k", fail("OSS 上传地址无效")},
         }) {
        auto url = object_url(c.bucket, c.endpoint, c.key);
        // Expected errors ending in the full-width colon are prefixes: the actual message must
        // start with them and add detail. Every other case must match exactly.
        if (c.url || !c.url.error().ends_with("：")) {
            EXPECT_EQ(url, c.url) << c.endpoint << " " << c.key;
        } else {
            ASSERT_FALSE(url) << c.endpoint;
            EXPECT_TRUE(url.error().starts_with(c.url.error())) << url.error();
            EXPECT_GT(url.error().size(), c.url.error().size()) << url.error();
        }
    }
}

// A known-answer check of sign_put. It also shows that expected_signature builds the same string
// to sign, which the upload tests rely on.
TEST(SignPut, IsTheBase64HmacSha1OfTheStringToSign) {
    // From `printf 'PUT\n\naudio/wav\n<date>\nx-oss-security-token:tok\n/bucket/a b.wav' |
    // openssl dgst -sha1 -hmac s3cr3t-key -binary | base64`.
    const std::string date = "Tue, 02 Jan 2024 03:04:05 GMT";
    const std::string signature = sign_put(kSecret, "audio/wav", date, "tok", "bucket", "a b.wav");
    EXPECT_EQ(signature, "AvxTTBVhIcEBb3HeFNaOEUjVdKM=");
    RecordedRequest request{"PUT", "/a%20b.wav", {{"Content-Type", "audio/wav"}, {"Date", date}, {"x-oss-security-token", "tok"}}, ""};
    EXPECT_EQ("OSS AKID:" + signature, expected_signature(request, "bucket"));
}

TEST(HttpDate, EnglishNamesTwoDigitDaysInGmt) {
    using std::chrono::sys_days;
    EXPECT_EQ(http_date(fixed_now()), "Tue, 02 Jan 2024 03:04:05 GMT");
    // These cases check a year boundary and the leap day of 2028, each with a two-digit day and
    // the English weekday.
    EXPECT_EQ(http_date(sys_days{std::chrono::December / 31 / 2023} + 23h + 59min + 59s), "Sun, 31 Dec 2023 23:59:59 GMT");
    EXPECT_EQ(http_date(sys_days{std::chrono::February / 29 / 2028}), "Tue, 29 Feb 2028 00:00:00 GMT");
}

}  // namespace
}  // namespace quarn::sync_upload
