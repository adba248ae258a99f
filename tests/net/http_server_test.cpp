// The loopback HTTP server: keep-alive, answers from other threads, file bodies through sendfile,
// its limits, the idle time-out and a stop with connections open.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "support/eventually.h"
#include "support/raw_connection.h"

namespace quarn::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quarn::testing::RawConnection;

// A file body: the first bytes read into memory, the rest handed over for sendfile.
class FileSource final : public BodySource {
public:
    // Opens the file read-only with close-on-exec; length is how many bytes the body has, and
    // read_first is how many of them read() may hand out before the rest can only leave through
    // take_file_rest().
    FileSource(const fs::path& path, std::uint64_t length, std::size_t read_first)
        : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), m_left(length), m_read_first(read_first) {}
    ~FileSource() override { ::close(m_fd); }
    // Reads with pread at m_offset, so the descriptor's own file position is never used and never
    // moved. n is the smallest of the buffer, what is left and what remains of the read budget;
    // with read_first 64 KiB and 16 KiB buffers, four full reads use the budget up and every later
    // call gets n == 0 and returns 0.
    Result<std::size_t> read(std::span<char> buffer) override {
        const std::size_t n = std::min<std::uint64_t>({buffer.size(), m_left, m_read_first});
        ssize_t got = ::pread(m_fd, buffer.data(), n, static_cast<off_t>(m_offset));
        if (got < 0) return fail("read failed");
        m_offset += static_cast<std::uint64_t>(got);
        m_left -= static_cast<std::uint64_t>(got);
        m_read_first -= static_cast<std::size_t>(got);
        return static_cast<std::size_t>(got);
    }
    // Hands over a span only once the read budget is spent and bytes remain; with read_first 0
    // that is the whole file from offset 0. Setting m_left to zero makes a second call return
    // nothing. The descriptor in the span stays owned by this object and is closed by its
    // destructor.
    std::optional<FileSpan> take_file_rest() override {
        if (m_read_first > 0 || m_left == 0) return std::nullopt;
        FileSpan span{m_fd, m_offset, m_left};
        m_left = 0;
        return span;
    }

private:
    // Owned descriptor, closed in the destructor.
    int m_fd;
    // Next byte to read; it is also where a handed-over span starts.
    std::uint64_t m_offset = 0;
    // Bytes of the body not yet read nor handed over.
    std::uint64_t m_left;
    // What is left of the budget for read(); it counts down as bytes are read.
    std::size_t m_read_first;
};

// Each test gets a fresh temporary directory, a runtime with its own pools and one client; servers
// are locals of the test body, so they are destroyed before the fixture's members.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears proxy settings inherited from the environment so they cannot change how the
        // client reaches the loopback server.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
        // mkdtemp replaces the trailing XXXXXX in place in the string's buffer and creates a
        // directory with that unique name.
        std::string pattern = (fs::temp_directory_path() / "quarn-server-XXXXXX").string();
        m_dir = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload is used so cleanup never throws out of TearDown.
        fs::remove_all(m_dir, ignored);
    }

    // On failure this records a non-fatal failure with the error and returns null, so every caller
    // follows it with ASSERT_TRUE(server).
    std::unique_ptr<HttpServer> start(ServerHandler handler, HttpServerOptions options = {}) {
        auto server = HttpServer::start(std::move(handler), options);
        EXPECT_TRUE(server) << server.error();
        return server ? std::move(*server) : nullptr;
    }
    std::string url(const HttpServer& server, std::string_view path) {
        return fmt::format("http://127.0.0.1:{}{}", server.port(), path);
    }
    // The 10 s total bound makes a server that never answers fail the test instead of hanging it.
    HttpResult<HttpResponse> get(const std::string& url, std::string method = "GET") {
        HttpRequest request;
        request.url = url;
        request.method = std::move(method);
        request.timeouts.total = 10s;
        return m_client.send(request);
    }

    fs::path m_dir;
    // Two blocking threads are enough for the handlers that answer from or hold a Responder in the
    // blocking pool.
    core::Runtime m_runtime{core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
    HttpClient m_client;
};

TEST_F(HttpServerTest, KeepsConnectionsAliveAndAnswersFromOtherThreads) {
    std::atomic<int> calls{0};
    // The Responder is held through a shared_ptr, so the task lambda stays copyable whatever
    // Responder's own copy rules are.
    auto server = start([&](ServerRequest request, Responder respond) {
        ++calls;
        // Answered later, from the blocking pool.
        m_runtime.spawn_blocking([request = std::move(request), respond = std::make_shared<Responder>(std::move(respond))] {
            (*respond)(ServerResponse::text(200, fmt::format("{} {}", request.method, request.target)));
        });
    });
    ASSERT_TRUE(server);
    for (int i = 0; i < 3; ++i) {
        auto response = get(url(*server, fmt::format("/item/{}?x=1", i)));
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->body, fmt::format("GET /item/{}?x=1", i));
    }
    // The handler answers "HEAD /head", which is 10 characters, so the length header says 10 while
    // no body is sent.
    auto head = get(url(*server, "/head"), "HEAD");
    ASSERT_TRUE(head) << head.error().text;
    EXPECT_EQ(head->header("content-length"), "10");
    EXPECT_EQ(head->body, "");
    // Three GETs and one HEAD each reach the handler once.
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(server->open_connections(), 1u);  // one connection served them all
}

// 3 << 20 gives 3,145,728 bytes of pseudo-random data; the fixed seed makes every run send the
// same content.
TEST_F(HttpServerTest, FileBodiesGoOutWithSendfileAfterWhatWasRead) {
    std::string content(3u << 20, '\0');
    std::mt19937 random(11);
    for (char& c : content) c = static_cast<char>(random());
    const fs::path file = m_dir / "media.bin";
    std::ofstream(file, std::ios::binary) << content;
    auto server = start([&](ServerRequest request, Responder respond) {
        ServerResponse response;
        response.headers.emplace_back("Content-Type", "application/octet-stream");
        // "/mixed" reads the first 64 KiB and leaves the other 3 MiB − 64 KiB to the file span;
        // "/all-read" has a budget as large as the file, so it is read in full and no span is
        // handed over.
        std::size_t first = request.target == "/all-read" ? content.size() : 64 * 1024;
        response.source = std::make_unique<FileSource>(file, content.size(), first);
        response.source_length = content.size();
        respond(std::move(response));
    });
    ASSERT_TRUE(server);
    for (std::string path : {"/mixed", "/all-read"}) {
        auto response = get(url(*server, path));
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->body.size(), content.size()) << path;
        // The comparison goes through EXPECT_TRUE so a mismatch does not print 3 MiB of bytes.
        EXPECT_TRUE(response->body == content) << path;
    }
}

// The whole 16 MiB body is handed over as a file span, because read_first is 0.
TEST_F(HttpServerTest, AFileBodyEndsWhenThePeerStopsTakingItNotWhileItTakesItSlowly) {
    const std::string content(16u << 20, 'q');
    const fs::path file = m_dir / "big.bin";
    std::ofstream(file, std::ios::binary) << content;
    HttpServerOptions options;
    options.idle_timeout = 1s;
    auto server = start([&](ServerRequest, Responder respond) {
        ServerResponse response;
        response.source = std::make_unique<FileSource>(file, content.size(), 0);
        response.source_length = content.size();
        respond(std::move(response));
    }, options);
    ASSERT_TRUE(server);

    // Taken a little at a time for several idle times: every piece the socket takes counts.
    {
        RawConnection slow(server->port());
        slow.send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::size_t received = 0;
        const auto started = Clock::now();
        // Each pass takes at most 64 KiB and then sleeps 10 ms, so the 16,777,216 bytes need at
        // least 256 passes, about 2.56 s, which is more than twice the 1 s idle time-out. The 60 s
        // bound stops the loop if the connection never closes.
        while (!slow.closed() && Clock::now() - started < 60s) {
            received += slow.read_some(64 * 1024).size();
            std::this_thread::sleep_for(10ms);
        }
        // Had the server timed the transfer out as idle while bytes were still being taken, the
        // connection would have closed near 1 s.
        EXPECT_GT(Clock::now() - started, 2 * options.idle_timeout);
        // More than the body arrives because the status line and headers are counted as well.
        EXPECT_GT(received, content.size());
        EXPECT_TRUE(slow.closed());
    }
    // The slow connection was closed when its scope ended; the count must reach zero before the
    // next case counts to one.
    ASSERT_TRUE(quarn::testing::eventually([&] { return server->open_connections() == 0; }, 5s));

    // Not taken at all once the buffers are full: the connection ends an idle time after the
    // last bytes the socket took, and not before.
    RawConnection stalled(server->port());
    // Taken before sending, so the measured time covers at least everything after the request.
    const auto asked = Clock::now();
    stalled.send("GET /stalled HTTP/1.1\r\nHost: x\r\n\r\n");
    // The stalled client never reads, so once the socket buffers are full the server can make no
    // progress, and only the idle time-out can end the connection.
    ASSERT_TRUE(quarn::testing::eventually([&] { return server->open_connections() == 1; }, 5s));
    EXPECT_TRUE(quarn::testing::eventually([&] { return server->open_connections() == 0; }, 10s));
    EXPECT_GE(Clock::now() - asked, options.idle_timeout);
}

// The limits are chosen so each row crosses exactly one: a 4000-byte header against 1024, a
// declared body of 1000 against 100, and a line that is not a request.
TEST_F(HttpServerTest, RefusesWhatIsTooLargeOrMalformed) {
    HttpServerOptions options;
    options.max_header_bytes = 1024;
    options.max_body_bytes = 100;
    auto server = start([](ServerRequest, Responder respond) { respond(ServerResponse::text(200, "fine")); }, options);
    ASSERT_TRUE(server);
    struct Row {
        std::string name, request, status_line;
    };
    for (const Row& row : std::vector<Row>{
             {"huge header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'b') + "\r\n\r\n",
              "HTTP/1.1 431 Request Header Fields Too Large"},
             {"huge body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'p'),
              "HTTP/1.1 413 Payload Too Large"},
             {"not http", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
         }) {
        RawConnection client(server->port());
        ASSERT_TRUE(client.connected());
        client.send(row.request);
        std::string answer = client.read_until_closed();
        // Each refusal must be the first thing on the connection, followed by Connection: close,
        // and the server must close the socket itself.
        EXPECT_TRUE(answer.starts_with(row.status_line + "\r\n")) << row.name << ": " << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << row.name;
        EXPECT_TRUE(client.closed()) << row.name;
    }
}

// Only two connections are allowed at once.
TEST_F(HttpServerTest, ConnectionsBeyondTheLimitAreClosed) {
    HttpServerOptions options;
    options.max_connections = 2;
    auto server = start([](ServerRequest, Responder respond) { respond(ServerResponse::text(200, "fine")); }, options);
    ASSERT_TRUE(server);
    RawConnection first(server->port()), second(server->port());
    // Both are counted before the third connects, so the third is surely over the limit.
    ASSERT_TRUE(quarn::testing::eventually([&] { return server->open_connections() == 2; }, 5s));
    RawConnection third(server->port());
    third.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // An empty answer means the excess connection was closed without any response, even though it
    // sent a full request.
    EXPECT_EQ(third.read_until_closed(), "");
    EXPECT_TRUE(third.closed());
    first.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The first connection stays in keep-alive after its answer, so the server does not close it;
    // the 1 s bound is what ends the read.
    EXPECT_TRUE(first.read_until_closed(1s).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(HttpServerTest, IdleConnectionsAndMissingAnswersAreBounded) {
    HttpServerOptions options;
    // Short idle time-out so the silent connection below is closed well inside its 3 s bound.
    options.idle_timeout = 300ms;
    auto server = start(
        [](ServerRequest request, Responder respond) {
            // The handler returns without calling respond, so the Responder is destroyed
            // unanswered; the client is expected to get 500.
            if (request.target == "/forgotten") return;  // dropped: answers 500
            if (request.target == "/kept") {
                // The static optional keeps the Responder alive past the test, so it is never
                // called and never destroyed during it; the client is expected to get 503 rather
                // than wait until its own 10 s limit.
                static std::optional<Responder> kept;  // never answered: the wait is bounded
                kept.emplace(std::move(respond));
                return;
            }
            respond(ServerResponse::text(200, "fine"));
        },
        options);
    ASSERT_TRUE(server);
    // This connection sends nothing at all, so only the idle time-out can end it.
    RawConnection silent(server->port());
    const auto started = Clock::now();
    EXPECT_EQ(silent.read_until_closed(), "");
    EXPECT_TRUE(silent.closed());
    EXPECT_LT(Clock::now() - started, 3s);
    auto forgotten = get(url(*server, "/forgotten"));
    ASSERT_TRUE(forgotten) << forgotten.error().text;
    EXPECT_EQ(forgotten->status, 500);
    auto kept = get(url(*server, "/kept"));
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_EQ(kept->status, 503);
}

TEST_F(HttpServerTest, StopEndsOpenConnectionsPromptly) {
    std::string content(16u << 20, 'z');
    const fs::path file = m_dir / "big.bin";
    std::ofstream(file, std::ios::binary) << content;
    auto server = start([&](ServerRequest request, Responder respond) {
        // "/never" keeps the Responder alive for 200 ms in the blocking pool and then drops it
        // without answering.
        if (request.target == "/never") return m_runtime.spawn_blocking([r = std::make_shared<Responder>(std::move(respond))] {
            std::this_thread::sleep_for(200ms);
        });
        ServerResponse response;
        response.source = std::make_unique<FileSource>(file, content.size(), 0);
        response.source_length = content.size();
        respond(std::move(response));
    });
    ASSERT_TRUE(server);
    // Three states are open when stop() is called: a connection that sent nothing, one whose 16
    // MiB body is not read, and one whose request is still waiting for its answer.
    RawConnection idle(server->port()), reading(server->port()), waiting(server->port());
    // A body the client does not read: the server is stuck in the middle of sending it.
    reading.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    waiting.send("GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(quarn::testing::eventually([&] { return server->open_connections() == 3; }, 5s));
    // Gives the server time to fill the unread connection's buffers and get stuck part-way through
    // the body.
    std::this_thread::sleep_for(100ms);
    const auto started = Clock::now();
    // stop() has to end all three connections itself: within 2 s, with none left open by the time
    // it returns.
    server->stop();
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(server->open_connections(), 0u);
    idle.read_until_closed(2s);
    EXPECT_TRUE(idle.closed());
    // A new connection fails, which shows the listening socket was closed too.
    EXPECT_FALSE(RawConnection(server->port()).connected());
}

TEST_F(HttpServerTest, AScreenAnswersFromTheHeadBeforeTheBodyIsRead) {
    std::atomic<int> handled{0};
    HttpServerOptions options;
    // A body of 16 bytes is allowed and 17 is too large.
    options.max_body_bytes = 16;
    // The screen sees only the head, so the body is still empty; a request without the key gets a
    // 401 and is never read further.
    options.screen = [](const ServerRequest& head) -> std::optional<ServerResponse> {
        EXPECT_TRUE(head.body.empty());
        if (head.header("x-key") != "open") return ServerResponse::text(401, "who are you");
        return std::nullopt;
    };
    // Replaces only the body of a 413 refusal with JSON; returning nothing keeps the default
    // response for every other status.
    options.refusal = [](int status) -> std::optional<ServerResponse> {
        if (status == 413) return ServerResponse::text(413, R"({"error":"too large"})", "application/json");
        return std::nullopt;
    };
    auto server = start([&](ServerRequest request, Responder respond) {
        ++handled;
        respond(ServerResponse::text(200, "got " + request.body));
    }, options);
    ASSERT_TRUE(server);
    struct Case {
        std::string request;
        std::string status_line;
        std::string body;
    };
    const std::vector<Case> cases = {
        // Refused from the head even though the body is over the limit, which is never read.
        {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
         "HTTP/1.1 401 Unauthorized", "who are you"},
        {"POST /x HTTP/1.1\r\nHost: h\r\nx-key: open\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'),
         "HTTP/1.1 413 Payload Too Large", R"({"error":"too large"})"},
        {"POST /x HTTP/1.1\r\nHost: h\r\nx-key: open\r\nContent-Length: 16\r\nConnection: close\r\n\r\n" +
             std::string(16, 'b'),
         "HTTP/1.1 200 OK", "got " + std::string(16, 'b')},
    };
    // None of the refused requests asks for a close, so the closed checks show that refusals close
    // the connection themselves.
    for (const auto& c : cases) {
        RawConnection client(server->port());
        client.send(c.request);
        std::string answer = client.read_until_closed();
        EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
        EXPECT_TRUE(client.closed());
    }
    // Only the third case reaches the handler: the first is stopped by the screen and the second
    // by the body limit.
    EXPECT_EQ(handled, 1);
}

TEST_F(HttpServerTest, AConnectionEndsAtItsTimeLimitAndItsRequestIsAbandoned) {
    HttpServerOptions options;
    // The whole connection may last at most 300 ms, whether or not it is busy.
    options.connection_limit = 300ms;
    std::atomic<bool> abandoned{false};
    // Each stop_callback runs its lambda when the request's abandoned token is stopped. The
    // callbacks are kept alive until the end of the test and cleared under the mutex, which
    // unregisters them before the locals they capture go away.
    std::vector<std::shared_ptr<std::stop_callback<std::function<void()>>>> watches;
    std::mutex mutex;
    auto server = start([&](ServerRequest request, Responder respond) {
        std::lock_guard lock(mutex);
        // Never answered while the connection lasts.
        watches.push_back(std::make_shared<std::stop_callback<std::function<void()>>>(
            request.abandoned, std::function<void()>([&] { abandoned = true; })));
        // The Responder is held for 1 s, longer than the 300 ms limit, so no answer can come while
        // the connection lasts.
        m_runtime.spawn_blocking([r = std::make_shared<Responder>(std::move(respond))] { std::this_thread::sleep_for(1s); });
    }, options);
    ASSERT_TRUE(server);
    RawConnection client(server->port());
    const auto started = Clock::now();
    client.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(client.read_until_closed(3s), "");
    EXPECT_TRUE(client.closed());
    // A close well under the 1 s the handler holds its Responder shows the time limit ended the
    // connection, not the answer or the idle time-out.
    EXPECT_LT(Clock::now() - started, 900ms);
    EXPECT_TRUE(quarn::testing::eventually([&] { return abandoned.load(); }, 2s));
    std::lock_guard lock(mutex);
    watches.clear();
}

TEST_F(HttpServerTest, AClientThatLeavesAbandonsItsRequestAndAPipelinedOneDoesNot) {
    std::atomic<int> abandoned{0};
    std::mutex mutex;
    std::vector<std::shared_ptr<std::stop_callback<std::function<void()>>>> watches;
    std::vector<std::shared_ptr<Responder>> held;
    auto server = start([&](ServerRequest request, Responder respond) {
        std::lock_guard lock(mutex);
        watches.push_back(std::make_shared<std::stop_callback<std::function<void()>>>(
            request.abandoned, std::function<void()>([&] { ++abandoned; })));
        // Responders are kept unanswered; the test calls them itself later, by index.
        held.push_back(std::make_shared<Responder>(std::move(respond)));
    });
    ASSERT_TRUE(server);
    {
        // Leaving the scope closes this socket while its request is still held without an answer.
        RawConnection leaving(server->port());
        leaving.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_TRUE(quarn::testing::eventually([&] { std::lock_guard lock(mutex); return held.size() == 1; }, 5s));
    }
    EXPECT_TRUE(quarn::testing::eventually([&] { return abandoned == 1; }, 5s));
    EXPECT_TRUE(quarn::testing::eventually([&] { return server->open_connections() == 0; }, 5s));

    // A client that sends its next request before the first answer still gets both answers.
    RawConnection eager(server->port());
    // Both requests go out in one write; the second asks for a close, so the server ends the
    // connection after answering it.
    eager.send("GET /b HTTP/1.1\r\nHost: h\r\n\r\nGET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // Two held means /b has reached the handler; the pause that follows leaves time for a wrong
    // abandonment to show.
    ASSERT_TRUE(quarn::testing::eventually([&] { std::lock_guard lock(mutex); return held.size() == 2; }, 5s));
    std::this_thread::sleep_for(50ms);
    // A request that comes in behind one still waiting does not stop the waiting request's
    // abandoned token.
    EXPECT_EQ(abandoned, 1);
    {
        std::lock_guard lock(mutex);
        (*held[1])(ServerResponse::text(200, "first"));
    }
    // /c is looked for only after /b has been answered.
    ASSERT_TRUE(quarn::testing::eventually([&] { std::lock_guard lock(mutex); return held.size() == 3; }, 5s));
    {
        std::lock_guard lock(mutex);
        (*held[2])(ServerResponse::text(200, "second"));
    }
    std::string answers = eager.read_until_closed();
    EXPECT_NE(answers.find("first"), std::string::npos) << answers;
    // Answers come back in request order, and the close after /c leaves "second" at the very end.
    EXPECT_TRUE(answers.ends_with("second")) << answers;
    EXPECT_EQ(abandoned, 1);
    std::lock_guard lock(mutex);
    watches.clear();
    held.clear();
}

TEST_F(HttpServerTest, AStoppedServerNoLongerAccepts) {
    auto server = start([](ServerRequest, Responder respond) { respond(ServerResponse::text(200, "ok")); });
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->accepting());
    server->stop();
    EXPECT_FALSE(server->accepting());
}

// Descriptors of this process used up until released (at the end of the scope at the latest),
// under a lowered limit so that it takes few.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &m_limit);
        // Counts the descriptors now open from the entries in /proc/self/fd.
        const auto in_use = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
        rlimit lowered = m_limit;
        // Leaves room for only 32 more; with 10 already open the soft limit becomes 42.
        lowered.rlim_cur = static_cast<rlim_t>(in_use + 32);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        // dup fails once the lowered limit is reached, so the loop stops with no descriptor left
        // for the process.
        for (int fd; (fd = ::dup(0)) >= 0;) m_taken.push_back(fd);
    }
    ~DescriptorsUsedUp() {
        // Closes whatever is still held and then restores the old limit, so the server can accept
        // again after the scope ends.
        release(m_taken.size());
        ::setrlimit(RLIMIT_NOFILE, &m_limit);
    }
    // Closes the most recently taken descriptors first and stops early if none are left.
    void release(std::size_t count) {
        for (; count > 0 && !m_taken.empty(); --count) {
            ::close(m_taken.back());
            m_taken.pop_back();
        }
    }

private:
    rlimit m_limit{};
    std::vector<int> m_taken;
};

// User plus system CPU time of the whole process, in seconds, so a server thread busy retrying
// would show here.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST_F(HttpServerTest, RunningOutOfDescriptorsMakesTheAcceptLoopWaitNotSpin) {
    auto server = start([](ServerRequest, Responder respond) { respond(ServerResponse::text(200, "ok")); });
    ASSERT_TRUE(server);
    // One request served first: the sanitizers check a type the first time they meet it, which
    // takes them a descriptor, so the server's machinery must have been met before none is left.
    ASSERT_TRUE(get(url(*server, "/warm-up")));
    std::optional<RawConnection> client;
    {
        DescriptorsUsedUp used_up;
        // Exactly one descriptor is freed, and the client's socket takes it, so the server has
        // none left to accept this connection with.
        used_up.release(1);
        client.emplace(server->port());  // takes the last descriptor: the server cannot accept it
        ASSERT_TRUE(client->connected());
        client->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const double cpu_before = cpu_seconds();
        std::this_thread::sleep_for(500ms);
        // Under 0.2 s of CPU over a 500 ms sleep shows the server is waiting for descriptors
        // rather than retrying accept in a tight loop.
        EXPECT_LT(cpu_seconds() - cpu_before, 0.2) << "the accept loop spun";
        // The connection counted is the warm-up's, which the client keeps open; the new one is
        // still waiting to be accepted.
        EXPECT_EQ(server->open_connections(), 1u);  // the warm-up's, kept alive
        EXPECT_TRUE(server->accepting());
    }
    // With descriptors free again the waiting connection is taken and answered.
    const std::string answer = client->read_until_closed(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("ok")) << answer;
}

}  // namespace
}  // namespace quarn::net
