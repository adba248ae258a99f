// The loopback media endpoint on its own (no display): the real local-media handler behind the
// per-run token, keep-alive, and what it refuses.

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "gtk_host/loopback_media_server.h"
#include "net/http_client.h"
#include "platform/paths.h"
#include "support/eventually.h"
#include "support/raw_connection.h"

namespace quarn::host::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::RawConnection;

// Each test gets a fresh temporary root holding a 300000-byte staging file and a server whose
// handler counts its calls before serving from that root.
class LoopbackMediaServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Proxy variables are cleared so the client connects straight to the loopback address.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
        std::string pattern = (fs::temp_directory_path() / "quarn-media-endpoint-XXXXXX").string();
        m_root = ::mkdtemp(pattern.data());
        m_paths = platform::make_fixed_paths(m_root);
        const fs::path staging = *m_paths->app_data_dir() / "inspirations" / "staging";
        fs::create_directories(staging);
        m_content = std::string(300'000, '\0');
        // Neighbouring bytes differ by 7 modulo 251, so a range read from a shifted offset would
        // usually not match.
        for (std::size_t i = 0; i < m_content.size(); ++i) m_content[i] = static_cast<char>(i * 7 % 251);
        std::ofstream(staging / "photo.png", std::ios::binary) << m_content;
        // The handler counts every call that reaches it, so a test can show that a refused request
        // never got this far.
        auto server = LoopbackMediaServer::start(m_runtime, [this](std::string_view uri, const local_media::MediaHeaders& h) {
            ++m_handled;
            return local_media::serve_local_media(*m_paths, uri, h);
        });
        ASSERT_TRUE(server) << server.error();
        m_server = std::move(*server);
    }
    void TearDown() override {
        m_server.reset();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    std::uint16_t port() const {
        const std::string& base = m_server->base_url();
        return static_cast<std::uint16_t>(std::stoi(base.substr(17, base.find('/', 17) - 17)));
    }
    net::HttpResult<net::HttpResponse> fetch(const std::string& url, net::Headers headers = {}, std::string method = "GET") {
        net::HttpRequest request;
        request.url = url;
        request.method = std::move(method);
        request.headers = std::move(headers);
        // A 10 s total timeout keeps a stuck server from hanging the test.
        request.timeouts.total = 10s;
        return m_client.send(request);
    }

    fs::path m_root;
    std::string m_content;
    std::shared_ptr<platform::Paths> m_paths;
    core::Runtime m_runtime{core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
    std::atomic<int> m_handled{0};
    std::unique_ptr<LoopbackMediaServer> m_server;
    net::HttpClient m_client;
};

TEST_F(LoopbackMediaServerTest, ServesFilesAndRangesOverOneKeptConnection) {
    auto whole = fetch(m_server->base_url() + "staging:photo.png");
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->header("content-type"), "image/png");
    EXPECT_EQ(whole->header("access-control-allow-origin"), "*");
    EXPECT_TRUE(whole->body == m_content);

    // The colon is sent percent-encoded here and must name the same file; the inclusive range
    // 100000 to 165535 is 65536 bytes of the 300000.
    auto range = fetch(m_server->base_url() + "staging%3Aphoto.png", {{"Range", "bytes=100000-165535"}});
    ASSERT_TRUE(range) << range.error().text;
    EXPECT_EQ(range->status, 206);
    EXPECT_EQ(range->header("content-range"), "bytes 100000-165535/300000");
    EXPECT_TRUE(range->body == m_content.substr(100000, 65536));

    auto head = fetch(m_server->base_url() + "staging:photo.png", {}, "HEAD");
    ASSERT_TRUE(head) << head.error().text;
    // HEAD reports the full length but sends no body.
    EXPECT_EQ(head->header("content-length"), "300000");
    EXPECT_EQ(head->body, "");

    auto missing = fetch(m_server->base_url() + "staging:absent.png");
    ASSERT_TRUE(missing) << missing.error().text;
    EXPECT_EQ(missing->status, 404);
    // All four requests went over a single kept-alive connection, including the 404.
    EXPECT_EQ(m_server->open_connections(), 1u);
}

TEST_F(LoopbackMediaServerTest, AWrongTokenOrAnotherMethodNeverReachesTheHandler) {
    const std::string base = m_server->base_url();
    std::string wrong_token = base;
    // Only the next-to-last character changes: 'a' becomes 'b', anything else becomes 'a', so the
    // URL is wrong in exactly one place.
    wrong_token[wrong_token.size() - 2] = wrong_token[wrong_token.size() - 2] == 'a' ? 'b' : 'a';
    struct Row {
        std::string url, method;
        int status;
    };
    // A wrong token or no token gives 404 and other methods 405, all with empty bodies.
    for (const Row& row : std::vector<Row>{{wrong_token + "staging:photo.png", "GET", 404},
                                           {fmt::format("http://127.0.0.1:{}/staging:photo.png", port()), "GET", 404},
                                           {base + "staging:photo.png", "POST", 405},
                                           {base + "staging:photo.png", "DELETE", 405}}) {
        auto response = fetch(row.url, {}, row.method);
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->status, row.status) << row.method << " " << row.url;
        EXPECT_EQ(response->body, "") << row.url;
    }
    // None of these rows may reach the media handler.
    EXPECT_EQ(m_handled, 0);
}

TEST_F(LoopbackMediaServerTest, TheConnectionLimitHolds) {
    std::vector<std::unique_ptr<RawConnection>> held;
    // Opens 32 connections and waits until the server counts all of them as open.
    for (int i = 0; i < 32; ++i) held.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(quarn::testing::eventually([&] { return m_server->open_connections() == 32; }, 5s));
    // The next connection past the 32 is closed without any reply, even to a valid request.
    RawConnection refused(port());
    const std::string& base = m_server->base_url();
    // The request target is the path of base_url, taken from the first slash after the host and
    // port.
    refused.send(fmt::format("GET {}staging:photo.png HTTP/1.1\r\nHost: x\r\n\r\n", base.substr(base.find('/', 17))));
    EXPECT_EQ(refused.read_until_closed(2s), "");
    EXPECT_TRUE(refused.closed());
}

TEST_F(LoopbackMediaServerTest, StoppingEndsOpenConnections) {
    // One connection stays idle while the other has sent a request, so stopping must end both
    // kinds.
    RawConnection idle(port()), asking(port());
    asking.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(quarn::testing::eventually([&] { return m_server->open_connections() == 2; }, 5s));
    const auto started = std::chrono::steady_clock::now();
    // Destroying the server must return within 2 s even with open connections.
    m_server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // The idle client must see its connection closed by the server.
    idle.read_until_closed(2s);
    EXPECT_TRUE(idle.closed());
}

}  // namespace
}  // namespace quarn::host::gtk
