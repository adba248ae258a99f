// The HTTP client against the scripted servers: TLS trust, time-outs, the size cap, redirects,
// cancellation, resumption, authentication, and the texts of its failures.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/runtime.h"
#include "net/http_async.h"
#include "net/http_client.h"
#include "support/http_server.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/test_ca.h"

namespace quarn::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::HttpReply;
using quarn::testing::RecordedRequest;
using quarn::testing::ScriptedHttpServer;
using Clock = std::chrono::steady_clock;

HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

std::string describe(const HttpResult<HttpResponse>& result) {
    if (!result) return result.error().text;
    return fmt::format("{} {}", result->status, result->body);
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A proxy from the environment must not sit between the tests and their servers.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        std::string pattern = (fs::temp_directory_path() / "quarn-http-XXXXXX").string();
        m_dir = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    fs::path m_dir;
    HttpClient m_client;
};

TEST_F(HttpClientTest, GetsIntoMemoryWithTheRequestHeadersAndNoneOfItsOwn) {
    ScriptedHttpServer server([](const RecordedRequest&) {
        HttpReply reply = HttpReply::ok("hello");
        reply.headers.emplace_back("X-Answer", "42");
        return reply;
    });
    HttpRequest request = get(server.url("/a?b=c"));
    request.headers.emplace_back("X-Custom", "yes");
    request.headers.emplace_back("X-Empty", "");  // sent with no value, not dropped
    auto response = m_client.send(request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello");
    EXPECT_EQ(response->header("x-answer"), "42");
    EXPECT_EQ(response->url, server.url("/a?b=c"));
    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.target, "/a?b=c");
    EXPECT_EQ(seen.header("X-Custom"), "yes");
    EXPECT_EQ(seen.header("X-Empty"), "");
    EXPECT_FALSE(seen.header("User-Agent"));
}

TEST_F(HttpClientTest, SendsBodiesFromMemoryAndStreamedFromAFile) {
    ScriptedHttpServer server([](const RecordedRequest& r) { return HttpReply::ok(fmt::format("{}", r.body.size())); });
    HttpRequest put = get(server.url("/memory"));
    put.method = "PUT";
    put.body = std::string("in memory");
    put.headers.emplace_back("Content-Type", "text/plain");
    ASSERT_EQ(describe(m_client.send(put)), "200 9");

    std::string large(3u << 20, 'z');
    for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + i % 26);
    std::ofstream(m_dir / "upload.bin", std::ios::binary) << large;
    HttpRequest propfind = get(server.url("/file"));
    propfind.method = "PROPFIND";
    propfind.body = m_dir / "upload.bin";
    ASSERT_EQ(describe(m_client.send(propfind)), fmt::format("200 {}", large.size()));

    auto seen = server.requests();
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].body, "in memory");
    EXPECT_EQ(seen[0].header("content-type"), "text/plain");
    EXPECT_EQ(seen[1].method, "PROPFIND");
    EXPECT_EQ(seen[1].body, large);
    EXPECT_FALSE(seen[1].header("content-type"));
}

TEST_F(HttpClientTest, TlsIsVerifiedAgainstTheSystemAndTheClientsTrust) {
    auto ca = quarn::testing::TestCa::create();
    auto other_ca = quarn::testing::TestCa::create("Unknown CA");
    auto self_signed = quarn::testing::self_signed_identity({"127.0.0.1"});
    struct Row {
        std::string name;
        quarn::testing::TlsIdentity server;
        HttpClientOptions client;
        bool ok;
    };
    std::vector<Row> rows = {
        {"test CA trusted", ca.issue_for_loopback(), {ca.certificate_pem(), std::nullopt, ""}, true},
        {"system CAs only", ca.issue_for_loopback(), {}, false},
        {"unknown CA", other_ca.issue_for_loopback(), {ca.certificate_pem(), std::nullopt, ""}, false},
        {"wrong host name", ca.issue({"other.example"}), {ca.certificate_pem(), std::nullopt, ""}, false},
        {"pinned certificate", self_signed, {std::nullopt, self_signed.certificate_pem, ""}, true},
        {"another pinned certificate", ca.issue_for_loopback(), {std::nullopt, self_signed.certificate_pem, ""},
         false},
    };
    for (const Row& row : rows) {
        ScriptedHttpServer server([](const RecordedRequest&) { return HttpReply::ok("secure"); }, row.server);
        HttpClient client(row.client);
        auto response = client.send(get(server.url("/")));
        if (row.ok) {
            EXPECT_EQ(describe(response), "200 secure") << row.name;
            continue;
        }
        ASSERT_FALSE(response) << row.name;
        EXPECT_EQ(response.error().kind, HttpError::Kind::connect) << row.name;
        EXPECT_TRUE(response.error().text.starts_with(
            fmt::format("error sending request for url ({}): TLS: ", server.url("/"))))
            << row.name << ": " << response.error().text;
        EXPECT_EQ(server.request_count(), 0u) << row.name;
    }
}

TEST_F(HttpClientTest, EachTimeOutEndsItsTransferWithinItsLimit) {
    quarn::testing::SilentListener silent;
    ScriptedHttpServer server([](const RecordedRequest& r) {
        if (r.path() == "/stall") return HttpReply::stall();
        if (r.path() == "/stall-body") return HttpReply::headers_then_stall(100, "partial");
        HttpReply slow = HttpReply::ok(std::string(10'000, 's'));  // never stalls, never finishes in time
        slow.trickle_bytes = 100;
        slow.trickle_pause = 50ms;
        return slow;
    });
    struct Row {
        std::string name;
        std::string url;
        Timeouts timeouts;
        std::string text;
    };
    // A time-out that is ignored runs into the 20 s backstop, far beyond the limit below, which
    // leaves room for a loaded machine's scheduling.
    std::vector<Row> rows = {
        {"connect", silent.url("https"), {300ms, std::nullopt, 20s},
         fmt::format("error sending request for url ({}): timed out", silent.url("https"))},
        {"stall before the answer", server.url("/stall"), {5s, 300ms, 20s},
         fmt::format("error sending request for url ({}): timed out", server.url("/stall"))},
        {"stall in the body", server.url("/stall-body"), {5s, 300ms, 20s},
         fmt::format("error decoding response body for url ({}): timed out", server.url("/stall-body"))},
        {"total", server.url("/slow"), {5s, 300ms, 600ms},
         fmt::format("error decoding response body for url ({}): timed out", server.url("/slow"))},
    };
    for (const Row& row : rows) {
        HttpRequest request = get(row.url);
        request.timeouts = row.timeouts;
        const auto started = Clock::now();
        auto response = m_client.send(request);
        const auto took = Clock::now() - started;
        ASSERT_FALSE(response) << row.name;
        EXPECT_TRUE(response.error().timed_out) << row.name;
        EXPECT_EQ(response.error().text, row.text) << row.name;
        EXPECT_LT(took, 5s) << row.name;
    }
}

TEST_F(HttpClientTest, BodiesAreCappedWhateverTheyAnnounce) {
    ScriptedHttpServer server([](const RecordedRequest& r) {
        HttpReply reply = HttpReply::ok(std::string(r.path() == "/exact" ? 1000 : 1001, 'x'));
        if (r.path() == "/endless") {
            reply.body.clear();
            reply.endless = true;
        }
        return reply;
    });
    for (std::string path : {"/exact", "/over", "/endless"}) {
        HttpRequest request = get(server.url(path));
        request.max_response_bytes = 1000;
        request.timeouts.total = 10s;
        auto response = m_client.send(request);
        if (path == "/exact") {
            ASSERT_TRUE(response) << response.error().text;
            EXPECT_EQ(response->body.size(), 1000u);
            continue;
        }
        ASSERT_FALSE(response) << path;
        EXPECT_EQ(response.error().kind, HttpError::Kind::too_large) << path;
        EXPECT_EQ(response.error().text, fmt::format("response body is larger than the limit of 1000 bytes for url ({})",
                                                     server.url(path)));
    }
}

TEST_F(HttpClientTest, RedirectsFollowThePolicyOfTheCall) {
    auto ca = quarn::testing::TestCa::create();
    ScriptedHttpServer plain([](const RecordedRequest& r) {
        if (r.path().starts_with("/hop/")) {
            int left = std::stoi(r.path().substr(5));
            return left == 0 ? HttpReply::ok("arrived") : HttpReply::redirect(302, fmt::format("/hop/{}", left - 1));
        }
        if (r.path() == "/to-file") return HttpReply::redirect(301, "file:///etc/passwd");
        return HttpReply::ok("plain");
    });
    ScriptedHttpServer secure(
        [&](const RecordedRequest& r) {
            if (r.path() == "/down") return HttpReply::redirect(302, plain.url("/plain"));
            return HttpReply::ok("secure");
        },
        ca.issue_for_loopback());
    ScriptedHttpServer up([&](const RecordedRequest&) { return HttpReply::redirect(307, secure.url("/up")); });
    HttpClient client({ca.certificate_pem(), std::nullopt, ""});

    struct Row {
        std::string name;
        std::string url;
        RedirectPolicy policy;
        std::string expected;
    };
    std::vector<Row> rows = {
        {"none: the redirect is the answer", plain.url("/hop/1"), RedirectPolicy::none(), "302 "},
        {"within the limit", plain.url("/hop/2"), RedirectPolicy::follow(2), "200 arrived"},
        {"past the limit", plain.url("/hop/3"), RedirectPolicy::follow(2),
         fmt::format("error following redirect for url ({})", plain.url("/hop/1"))},
        {"to file:", plain.url("/to-file"), RedirectPolicy::follow(5),
         "error following redirect for url (file:///etc/passwd)"},
        {"https down to http", secure.url("/down"), RedirectPolicy::follow(5),
         fmt::format("error following redirect for url ({}): refused to leave https for http", plain.url("/plain"))},
        {"http up to https", up.url("/"), RedirectPolicy::follow(5), "200 secure"},
    };
    for (const Row& row : rows) {
        HttpRequest request = get(row.url);
        request.redirects = row.policy;
        EXPECT_EQ(describe(client.send(request)), row.expected) << row.name;
    }
    EXPECT_EQ(plain.requests().size(), 1u + 3u + 3u + 1u);  // never reached through the downgrade
}

TEST_F(HttpClientTest, CancellationEndsADownloadMidway) {
    ScriptedHttpServer server([](const RecordedRequest&) {
        HttpReply reply;
        reply.endless = true;
        reply.trickle_bytes = 1024;
        reply.trickle_pause = 5ms;
        return reply;
    });
    std::stop_source stop;
    HttpRequest request = get(server.url("/big"));
    request.max_response_bytes = std::uint64_t{1} << 40;
    request.stop = stop.get_token();
    std::atomic<bool> flowing{false};
    request.on_progress = [&](const Progress& progress) {
        if (progress.received > 0) flowing = true;
    };
    std::promise<HttpResult<HttpResponse>> answer;
    m_client.start(request, [&](HttpResult<HttpResponse> result) { answer.set_value(std::move(result)); });
    for (int i = 0; i < 500 && !flowing; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(flowing);
    const auto cancelled_at = Clock::now();
    stop.request_stop();
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
    EXPECT_LT(Clock::now() - cancelled_at, 1s);
    auto result = future.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpError::Kind::cancelled);
    EXPECT_EQ(result.error().text, fmt::format("request cancelled for url ({})", server.url("/big")));
}

TEST_F(HttpClientTest, ResumesADownloadWhereTheFileEnds) {
    std::string content(100'000, '\0');
    std::mt19937 random(7);
    for (char& c : content) c = static_cast<char>(random());
    std::atomic<bool> honour_ranges{true};
    ScriptedHttpServer server([&](const RecordedRequest& r) {
        auto range = r.header("range");
        if (!range || !honour_ranges) {
            HttpReply whole = HttpReply::ok(content);
            if (r.path() == "/cut") whole.cut_after = 40'000;  // the connection breaks midway
            return whole;
        }
        std::size_t from = std::stoul(range->substr(6));
        if (from >= content.size()) return HttpReply::status_only(416, "past the end");
        HttpReply part = HttpReply::ok(content.substr(from));
        part.status = 206;
        part.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", from, content.size() - 1, content.size()));
        return part;
    });
    const fs::path file = m_dir / "download.bin";
    HttpRequest first = get(server.url("/cut"));
    first.response_to = SaveToFile{file, false};
    auto broken = m_client.send(first);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, HttpError::Kind::body);
    const auto kept = fs::file_size(file);
    ASSERT_GT(kept, 0u);

    std::vector<Progress> progress;
    HttpRequest again = get(server.url("/file"));
    again.response_to = SaveToFile{file, true};
    again.on_progress = [&](const Progress& p) { progress.push_back(p); };
    auto resumed = m_client.send(again);
    ASSERT_TRUE(resumed) << resumed.error().text;
    EXPECT_EQ(resumed->status, 206);
    EXPECT_TRUE(resumed->resumed);
    EXPECT_EQ(resumed->body_bytes, content.size() - kept);
    EXPECT_EQ(server.requests().back().header("range"), fmt::format("bytes={}-", kept));
    std::ifstream in(file, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().received, content.size());
    EXPECT_EQ(progress.back().receive_total, content.size());

    // Nothing left to fetch: the error page stays out of the file.
    auto complete = m_client.send(again);
    ASSERT_TRUE(complete) << complete.error().text;
    EXPECT_EQ(complete->status, 416);
    EXPECT_EQ(complete->body, "past the end");
    EXPECT_EQ(fs::file_size(file), content.size());

    // A server that ignores the range sends everything: the file is written afresh.
    honour_ranges = false;
    fs::resize_file(file, 500);
    auto rewritten = m_client.send(again);
    ASSERT_TRUE(rewritten) << rewritten.error().text;
    EXPECT_FALSE(rewritten->resumed);
    EXPECT_EQ(fs::file_size(file), content.size());
}

TEST_F(HttpClientTest, DigestAndBasicAuthentication) {
    const std::string nonce = "0123456789abcdef";
    ScriptedHttpServer digest([&](const RecordedRequest& r) {
        if (quarn::testing::digest_authorized(r, "bob", "bob-pw", "DAV test", nonce)) return HttpReply::ok("welcome");
        HttpReply challenge = HttpReply::status_only(401);
        challenge.headers.emplace_back("WWW-Authenticate", quarn::testing::digest_challenge("DAV test", nonce));
        return challenge;
    });
    HttpRequest request = get(digest.url("/digest/file"));
    request.credentials = Credentials{"bob", "bob-pw", AuthScheme::digest};
    EXPECT_EQ(describe(m_client.send(request)), "200 welcome");
    request.credentials = Credentials{"bob", "wrong", AuthScheme::any};
    EXPECT_EQ(describe(m_client.send(request)), "401 ");

    auto basic_route = [](const RecordedRequest& r) {
        if (r.header("authorization") == "Basic YWxpY2U6YWxpY2UtcHc=") return HttpReply::ok("hi alice");
        HttpReply challenge = HttpReply::status_only(401);
        challenge.headers.emplace_back("WWW-Authenticate", "Basic realm=\"DAV test\"");
        return challenge;
    };
    auto ca = quarn::testing::TestCa::create();
    ScriptedHttpServer plain(basic_route);
    ScriptedHttpServer secure(basic_route, ca.issue_for_loopback());
    HttpClient client({ca.certificate_pem(), std::nullopt, ""});
    for (auto* server : {&plain, &secure}) {
        HttpRequest basic = get(server->url("/basic"));
        basic.credentials = Credentials{"alice", "alice-pw", AuthScheme::basic};
        EXPECT_EQ(describe(client.send(basic)), "200 hi alice");
    }
    // Over http the password waits for the challenge; over https it goes at once.
    ASSERT_EQ(plain.request_count(), 2u);
    EXPECT_FALSE(plain.requests()[0].header("authorization"));
    ASSERT_EQ(secure.request_count(), 1u);
}

TEST_F(HttpClientTest, SinksReceiveTheBodyAndMayRefuseIt) {
    ScriptedHttpServer server([](const RecordedRequest&) { return HttpReply::ok(std::string(200'000, 'k')); });
    std::string collected;
    HttpRequest request = get(server.url("/"));
    request.response_to = BodySink([&](std::string_view piece) -> Result<void> {
        collected.append(piece);
        return {};
    });
    auto response = m_client.send(request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(collected.size(), 200'000u);
    EXPECT_TRUE(response->body.empty());

    request.response_to = BodySink([](std::string_view) -> Result<void> { return fail("disk full"); });
    auto refused = m_client.send(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, fmt::format("error writing response body for url ({}): disk full", server.url("/")));
}

TEST_F(HttpClientTest, HugeHeadersAndBrokenAnswersFailClearly) {
    ScriptedHttpServer server([](const RecordedRequest& r) {
        HttpReply reply;
        if (r.path() == "/huge") {
            reply.raw = "HTTP/1.1 200 OK\r\n";
            for (int i = 0; i < 400; ++i) reply.raw += fmt::format("X-Filler-{}: {}\r\n", i, std::string(1000, 'h'));
            reply.raw += "Content-Length: 0\r\n\r\n";
        } else {
            reply = HttpReply::drop();
        }
        return reply;
    });
    auto huge = m_client.send(get(server.url("/huge")));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().text,
              fmt::format("error decoding response body for url ({}): response headers are too large", server.url("/huge")));
    auto dropped = m_client.send(get(server.url("/drop")));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().text, fmt::format("error sending request for url ({}): the server closed the connection "
                                                "without answering",
                                                server.url("/drop")));
}

// The user's text names why no answer came, not only that none did.
TEST_F(HttpClientTest, TransportFailuresNameTheirCause) {
    const auto ca = quarn::testing::TestCa::create();
    ScriptedHttpServer tls([](const RecordedRequest&) { return HttpReply::ok("secure"); }, ca.issue_for_loopback());
    const std::string closed = fmt::format("http://127.0.0.1:{}/x", quarn::testing::free_port());
    struct Row {
        std::string url;
        std::string text;
    };
    const std::vector<Row> rows = {
        {closed, fmt::format("error sending request for url ({}): connection refused", closed)},
        {"http://nowhere.invalid/x", "error sending request for url (http://nowhere.invalid/x): host not found"},
        {tls.url("/"), fmt::format("error sending request for url ({}): TLS: ", tls.url("/"))},
    };
    for (const Row& row : rows) {
        auto response = m_client.send(get(row.url));
        ASSERT_FALSE(response) << row.url;
        EXPECT_EQ(response.error().kind, HttpError::Kind::connect) << row.url;
        EXPECT_TRUE(response.error().text.starts_with(row.text)) << response.error().text;
    }
}

// A header that would end early and let the rest pose as another header is never sent.
TEST_F(HttpClientTest, HeadersThatCannotBeSentAsGivenAreRefused) {
    ScriptedHttpServer server([](const RecordedRequest&) { return HttpReply::ok("sent"); });
    struct Row {
        std::string name;
        std::string value;
        std::string cause;
    };
    const std::vector<Row> rows = {
        {"X-Token", "a\r\nX-Injected: 1", "header X-Token holds a line break"},
        {"X-Token", "a\nb", "header X-Token holds a line break"},
        {"X-Token", "a\rb", "header X-Token holds a line break"},
        {"X-Token", std::string("a\0b", 3), "header X-Token holds a NUL"},
        {"X-Bad Name", "v", "a header name is not a token"},
        {"X-Bad:Name", "v", "a header name is not a token"},
        {"", "v", "a header name is not a token"},
    };
    for (const Row& row : rows) {
        HttpRequest request = get(server.url("/h"));
        request.headers = {{"Accept", "text/plain"}, {row.name, row.value}};
        auto response = m_client.send(std::move(request));
        ASSERT_FALSE(response) << row.cause;
        EXPECT_EQ(response.error().kind, HttpError::Kind::builder);
        EXPECT_EQ(response.error().text, fmt::format("builder error for url ({}): {}", server.url("/h"), row.cause));
    }
    HttpRequest user = get(server.url("/h"));
    user.credentials = Credentials{"alice\r\nX-Injected: 1", "pw"};
    EXPECT_EQ(m_client.send(std::move(user)).error().text,
              fmt::format("builder error for url ({}): the user name holds a line break", server.url("/h")));
    EXPECT_EQ(server.request_count(), 0u);
    HttpRequest fine = get(server.url("/h"));
    fine.headers = {{"X-Token", "a b\tc"}, {"X-Empty", ""}};
    EXPECT_EQ(describe(m_client.send(std::move(fine))), "200 sent");
}

TEST_F(HttpClientTest, StatusErrorsAndBuilderErrorsUseTheSharedWordsWithSecretsRedacted) {
    ScriptedHttpServer server([](const RecordedRequest& r) {
        return HttpReply::status_only(r.path() == "/odd" ? 599 : 404, "nope");
    });
    auto missing = error_for_status(*m_client.send(get(server.url("/missing?token=abc&page=2"))));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, fmt::format("HTTP status client error (404 Not Found) for url ({})",
                                                server.url("/missing?token=REDACTED&page=2")));
    EXPECT_EQ(missing.error().status, 404);
    auto odd = error_for_status(*m_client.send(get(server.url("/odd"))));
    EXPECT_EQ(odd.error().text, fmt::format("HTTP status server error (599) for url ({})", server.url("/odd")));
    auto unreadable = body_error(*m_client.send(get(server.url("/odd?key=k"))), "not JSON");
    EXPECT_EQ(unreadable.kind, HttpError::Kind::body);
    EXPECT_EQ(unreadable.text,
              fmt::format("error decoding response body for url ({}): not JSON", server.url("/odd?key=REDACTED")));

    EXPECT_EQ(m_client.send(get("not a url")).error().text, "builder error");
    EXPECT_EQ(m_client.send(get("ftp://user:pw@127.0.0.1/x")).error().text,
              "builder error for url (ftp://user:REDACTED@127.0.0.1/x)");
    EXPECT_EQ(m_client.send(get("http://127.0.0.1:1/x?sig=s3cret")).error().text,
              "error sending request for url (http://127.0.0.1:1/x?sig=REDACTED): connection refused");
}

core::Task<void> fetch_into(HttpClient& client, std::string url, std::promise<std::string>& answer) {
    auto response = co_await send_async(client, get(std::move(url)));
    answer.set_value(describe(response));
}

// ---- open transfers: the head first, then the body piece by piece ----

HttpResult<HttpStreamResponse> open_blocking(HttpClient& client, HttpRequest request) {
    std::promise<HttpResult<HttpStreamResponse>> head;
    auto future = head.get_future();
    client.open(std::move(request), [&head](HttpResult<HttpStreamResponse> result) { head.set_value(std::move(result)); });
    if (future.wait_for(20s) != std::future_status::ready) std::abort();
    return future.get();
}

HttpBodyStream::Piece read_blocking(HttpBodyStream& body) {
    std::promise<HttpBodyStream::Piece> piece;
    auto future = piece.get_future();
    body.read([&piece](HttpBodyStream::Piece got) { piece.set_value(std::move(got)); });
    if (future.wait_for(20s) != std::future_status::ready) std::abort();
    return future.get();
}

// Reads to the end; the body, or the error text after what came before it.
std::string read_all(HttpBodyStream& body, std::size_t* pieces = nullptr) {
    std::string text;
    for (;;) {
        auto piece = read_blocking(body);
        if (!piece) return text + "|" + piece.error().text;
        if (!*piece) return text;
        text += **piece;
        if (pieces) ++*pieces;
    }
}

TEST_F(HttpClientTest, OpenAnswersTheHeadAtOnceAndTheBodyInOrderAsItComes) {
    std::string content;
    for (int i = 0; i < 200; ++i) content += fmt::format("data: event {}\n\n", i);
    ScriptedHttpServer server([&](const RecordedRequest& r) {
        if (r.path() == "/held") {
            HttpReply held;
            held.raw = "HTTP/1.1 200 OK\r\nX-Id: 7\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n";
            held.after = HttpReply::After::hold;
            return held;
        }
        HttpReply reply = HttpReply::ok(content, "text/event-stream");
        reply.chunked = true;
        reply.trickle_bytes = 97;
        reply.trickle_pause = 1ms;
        return reply;
    });
    // The head of a body that has not ended (and may never) comes at once; reading waits.
    auto held = open_blocking(m_client, get(server.url("/held")));
    ASSERT_TRUE(held) << held.error().text;
    EXPECT_EQ(held->head.status, 200);
    EXPECT_EQ(held->head.header("x-id"), "7");
    EXPECT_EQ(read_blocking(*held->body).value_or(std::nullopt), "first");
    std::promise<HttpBodyStream::Piece> waiting;
    held->body->read([&](HttpBodyStream::Piece piece) { waiting.set_value(std::move(piece)); });
    held->body->cancel();
    auto cancelled = waiting.get_future().get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, HttpError::Kind::cancelled);
    EXPECT_TRUE(quarn::testing::eventually([&] { return server.open_connections() == 0; }));

    auto opened = open_blocking(m_client, get(server.url("/stream")));
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(opened->head.header("content-type"), "text/event-stream");
    std::size_t pieces = 0;
    EXPECT_EQ(read_all(*opened->body, &pieces), content);
    EXPECT_GT(pieces, 1u);
    // Reading past the end keeps answering the end.
    EXPECT_EQ(read_blocking(*opened->body).value_or("failed"), std::nullopt);
}

TEST_F(HttpClientTest, OpenTransfersEndAsTheirServersAndLimitsSay) {
    quarn::testing::SilentListener silent;
    const std::uint16_t closed_port = quarn::testing::free_port();
    ScriptedHttpServer server([](const RecordedRequest& r) {
        if (r.path() == "/missing") return HttpReply::status_only(404, "no such stream");
        if (r.path() == "/redirect") return HttpReply::redirect(302, "/elsewhere");
        if (r.path() == "/cut") {
            HttpReply cut = HttpReply::ok(std::string(5000, 'c'));
            cut.chunked = true;
            cut.cut_after = 3000;
            cut.after = HttpReply::After::close;
            return cut;
        }
        HttpReply endless;
        endless.endless = true;
        return endless;
    });
    struct Row {
        std::string name;
        std::string url;
        std::uint64_t limit;
        std::string head;  // status, or the error text
        std::string body;  // what reading gives: the body, then "|" and the error text
    };
    const std::string closed_url = fmt::format("http://127.0.0.1:{}/", closed_port);
    std::vector<Row> rows = {
        {"refused", closed_url, 1000, fmt::format("error sending request for url ({}): connection refused", closed_url), ""},
        {"not found", server.url("/missing"), 1000, "404", "no such stream"},
        {"redirect not followed", server.url("/redirect"), 1000, "302", ""},
        {"cut off", server.url("/cut"), 1 << 20, "200",
         "|" + fmt::format("error decoding response body for url ({}): transfer closed with outstanding read data remaining",
                           server.url("/cut"))},
        {"over the limit", server.url("/endless"), 100'000, "200",
         "|" + fmt::format("response body is larger than the limit of 100000 bytes for url ({})", server.url("/endless"))},
    };
    for (const Row& row : rows) {
        HttpRequest request = get(row.url);
        request.redirects = RedirectPolicy::none();
        request.max_response_bytes = row.limit;
        auto opened = open_blocking(m_client, request);
        if (!opened) {
            EXPECT_EQ(opened.error().text, row.head) << row.name;
            continue;
        }
        EXPECT_EQ(std::to_string(opened->head.status), row.head) << row.name;
        std::string body = read_all(*opened->body);
        if (row.name == "cut off") body.erase(0, body.find('|'));  // what arrived before the cut varies
        if (row.name == "over the limit") body.erase(0, body.find('|'));
        EXPECT_EQ(body, row.body) << row.name;
    }
}

TEST_F(HttpClientTest, AnOpenTransferWaitsForItsReaderWithBoundedMemory) {
    ScriptedHttpServer server([](const RecordedRequest&) {
        HttpReply endless;
        endless.endless = true;
        return endless;
    });
    std::atomic<std::uint64_t> received{0};
    HttpRequest request = get(server.url("/endless"));
    request.max_response_bytes = std::uint64_t{1} << 40;
    request.timeouts.stall = 2s;  // a transfer waiting for its reader is not stalled
    request.on_progress = [&](const Progress& progress) { received = progress.received; };
    auto opened = open_blocking(m_client, request);
    ASSERT_TRUE(opened) << opened.error().text;
    std::uint64_t taken = 0;
    // At most the window waits for the reader, plus the piece that filled it.
    const std::uint64_t bound = 2 * (std::uint64_t{1} << 20) + (512u << 10);
    for (int round = 0; round < 3; ++round) {
        auto piece = read_blocking(*opened->body);
        ASSERT_TRUE(piece && *piece);
        taken += (*piece)->size();
        ASSERT_TRUE(quarn::testing::eventually([&] { return received >= taken + (1u << 20); }));
        std::this_thread::sleep_for(300ms);  // the server would have sent hundreds of MiB meanwhile
        EXPECT_LE(received.load(), taken + bound) << round;
        // Catching up lets the transfer go on.
        const std::uint64_t target = received;
        while (taken < target) {
            auto more = read_blocking(*opened->body);
            ASSERT_TRUE(more && *more);
            taken += (*more)->size();
        }
    }
    EXPECT_GT(received.load(), 3u << 20);
}

TEST_F(HttpClientTest, StallsAndTotalLimitsRunOnCoresClock) {
    core::ManualClock clock;
    core::ScopedClock installed(clock);
    ScriptedHttpServer server([](const RecordedRequest& r) {
        if (r.path() == "/stall") return HttpReply::stall();
        return HttpReply::headers_then_stall(100, "partial");
    });
    const std::string before_head = fmt::format("error sending request for url ({}): timed out", server.url("/stall"));
    for (Timeouts timeouts : {Timeouts{5s, std::nullopt, 60s}, Timeouts{5s, 30s, std::nullopt}}) {
        const std::size_t requests = server.request_count();
        HttpRequest request = get(server.url("/stall"));
        request.timeouts = timeouts;
        std::promise<HttpResult<HttpResponse>> answer;
        auto future = answer.get_future();
        m_client.start(request, [&](HttpResult<HttpResponse> result) { answer.set_value(std::move(result)); });
        ASSERT_TRUE(quarn::testing::eventually([&] { return server.request_count() > requests; }));
        // Real time alone ends nothing; the clock's time does.
        EXPECT_EQ(future.wait_for(300ms), std::future_status::timeout);
        clock.advance(timeouts.total.value_or(*timeouts.stall) + 1s);
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        auto result = future.get();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().timed_out);
        EXPECT_EQ(result.error().text, before_head);
    }
    // Once the head has come, the limit ends the body.
    HttpRequest request = get(server.url("/body"));
    request.timeouts.total = 60s;
    auto opened = open_blocking(m_client, request);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(read_blocking(*opened->body).value_or(std::nullopt), "partial");
    std::promise<HttpBodyStream::Piece> waiting;
    opened->body->read([&](HttpBodyStream::Piece piece) { waiting.set_value(std::move(piece)); });
    clock.advance(61s);
    auto future = waiting.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto piece = future.get();
    ASSERT_FALSE(piece);
    EXPECT_EQ(piece.error().text, fmt::format("error decoding response body for url ({}): timed out", server.url("/body")));
}

TEST_F(HttpClientTest, ConnectToReachesAHostNameAtAnotherAddress) {
    auto ca = quarn::testing::TestCa::create();
    ScriptedHttpServer server([](const RecordedRequest& r) { return HttpReply::ok(r.header("host").value_or("")); },
                              ca.issue({"service.test"}));
    HttpClientOptions options{ca.certificate_pem(), std::nullopt, ""};
    options.connect_to = {{"service.test", 443, "127.0.0.1", server.port()}};
    HttpClient client(options);
    EXPECT_EQ(describe(client.send(get("https://service.test/x"))), "200 service.test");
    // Only the host and port named go elsewhere.
    auto other = client.send(get(fmt::format("https://service.test:{}/x", quarn::testing::free_port())));
    EXPECT_FALSE(other);
}

TEST_F(HttpClientTest, CoroutinesAwaitTransfersOnTheRuntime) {
    ScriptedHttpServer server([](const RecordedRequest&) { return HttpReply::ok("from a coroutine"); });
    core::Runtime runtime(core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    std::promise<std::string> answer;
    core::spawn_task(runtime, fetch_into(m_client, server.url("/"), answer));
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "200 from a coroutine");
}

}  // namespace
}  // namespace quarn::net
