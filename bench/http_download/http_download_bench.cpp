// The shared clients against references doing the same work by the same route, in one run:
// - a 1 GiB file from nginx on 127.0.0.1 into a file through net::HttpClient, beside `curl -o`;
// - WebSocket echo round trips through net::WebSocket against the scripted server, beside a raw
//   Beast client on the same server.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/async.h"
#include "core/runtime.h"
#include "net/http_client.h"
#include "net/websocket_client.h"
#include "platform/child_process.h"
#include "support/nginx_peer.h"
#include "support/websocket_server.h"

namespace quarn::bench {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr std::uint64_t kFileBytes = 1ull << 30;
constexpr int kEchoRounds = 20'000;
constexpr std::size_t kEchoBytes = 64;

class Fixture {
public:
    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "quarn-bench-download-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
        fs::create_directories(m_root / "www");
        fs::create_directories(m_root / "nginx");
        // Sparse: nginx reads zero pages, so the disk is not what is measured.
        std::ofstream(m_root / "www" / "big.bin").close();
        fs::resize_file(m_root / "www" / "big.bin", kFileBytes);
        for (fs::path dir = m_root / "www"; dir != m_root.parent_path(); dir = dir.parent_path())
            fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(m_root / "www" / "big.bin", fs::perms::owner_read | fs::perms::owner_write |
                                                        fs::perms::group_read | fs::perms::others_read);
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    }
    ~Fixture() {
        m_nginx.reset();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    const fs::path& root() const { return m_root; }
    // Downloads land in memory (tmpfs) when it exists, so the disk is not what is measured.
    fs::path target(std::string_view name) const {
        const fs::path shm = "/dev/shm";
        return fs::is_directory(shm) ? shm / fmt::format("quarn-bench-{}-{}", ::getpid(), name) : m_root / name;
    }
    testing::NginxPeer* nginx() {
        if (!m_nginx_tried) {
            m_nginx_tried = true;
            m_nginx = testing::NginxPeer::start(m_root / "nginx", m_root / "www");
        }
        return m_nginx.get();
    }

    double client_seconds = 0, curl_seconds = 0;
    double websocket_rate = 0, beast_rate = 0;

private:
    fs::path m_root;
    bool m_nginx_tried = false;
    std::unique_ptr<testing::NginxPeer> m_nginx;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

bool check_download(benchmark::State& state, const fs::path& file) {
    std::error_code error;
    if (fs::file_size(file, error) == kFileBytes) return true;
    state.SkipWithError("the downloaded file has the wrong size");
    return false;
}

void BM_HttpClientToFile(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.nginx()) return state.SkipWithError("nginx could not be started (Debian package nginx)");
    const fs::path target = f.target("client.bin");
    net::HttpClient client;
    double total = 0;
    for (auto _ : state) {
        net::HttpRequest request;
        request.url = f.nginx()->url("/big.bin");
        request.response_to = net::SaveToFile{target, false};
        request.max_response_bytes = kFileBytes;
        const auto started = std::chrono::steady_clock::now();
        auto response = client.send(std::move(request));
        total += Seconds(std::chrono::steady_clock::now() - started).count();
        if (!response || response->status != 200) return state.SkipWithError("the download failed");
        if (!check_download(state, target)) return;
        fs::remove(target);
    }
    f.client_seconds = total / double(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(kFileBytes * state.iterations()));
}

void BM_CurlToFile(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.nginx()) return state.SkipWithError("nginx could not be started (Debian package nginx)");
    const fs::path target = f.target("curl.bin");
    double total = 0;
    for (auto _ : state) {
        platform::ChildCommand curl;
        curl.program = "curl";
        curl.args = {"-s", "--noproxy", "*", "-o", target.string(), f.nginx()->url("/big.bin")};
        const auto started = std::chrono::steady_clock::now();
        auto done = platform::run_child(curl);
        total += Seconds(std::chrono::steady_clock::now() - started).count();
        if (!done || !done->exit.success()) return state.SkipWithError("curl failed (Debian package curl)");
        if (!check_download(state, target)) return;
        fs::remove(target);
    }
    f.curl_seconds = total / double(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(kFileBytes * state.iterations()));
}

core::Task<bool> echo_rounds(std::string url) {
    auto connected = co_await net::WebSocket::connect(url, {});
    if (!connected) co_return false;
    auto& socket = **connected;
    const std::string payload(kEchoBytes, 'e');
    for (int i = 0; i < kEchoRounds; ++i) {
        if (!co_await socket.send_text(payload)) co_return false;
        auto echoed = co_await socket.receive();
        if (!echoed || echoed->data.size() != kEchoBytes) co_return false;
    }
    co_await socket.close();
    co_return true;
}

core::Task<void> deliver(core::Task<bool> task, std::promise<bool>* done) { done->set_value(co_await std::move(task)); }

testing::ScriptedWebSocketServer& echo_server() {
    static testing::ScriptedWebSocketServer server(
        [](const testing::RecordedRequest&) { return testing::WebSocketScript::play({testing::WebSocketStep::echo()}); });
    return server;
}

void BM_WebSocketEcho(benchmark::State& state) {
    Fixture& f = fixture();
    core::Runtime runtime(core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    double total = 0;
    for (auto _ : state) {
        std::promise<bool> done;
        const auto started = std::chrono::steady_clock::now();
        core::spawn_task(runtime, deliver(echo_rounds(echo_server().url("/")), &done));
        if (!done.get_future().get()) return state.SkipWithError("the echo failed");
        total += Seconds(std::chrono::steady_clock::now() - started).count();
    }
    f.websocket_rate = kEchoRounds * double(state.iterations()) / total;
    state.counters["round_trips_per_s"] = f.websocket_rate;
}

// The same rounds through Beast directly: one synchronous stream on this thread.
void BM_RawBeastEcho(benchmark::State& state) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    using tcp = boost::asio::ip::tcp;
    Fixture& f = fixture();
    double total = 0;
    for (auto _ : state) {
        boost::asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        tcp::resolver resolver(io);
        const auto started = std::chrono::steady_clock::now();
        boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(echo_server().port())));
        ws.handshake(fmt::format("127.0.0.1:{}", echo_server().port()), "/");
        const std::string payload(kEchoBytes, 'e');
        beast::flat_buffer buffer;
        for (int i = 0; i < kEchoRounds; ++i) {
            ws.write(boost::asio::buffer(payload));
            buffer.clear();
            ws.read(buffer);
        }
        ws.close(websocket::close_code::normal);
        total += Seconds(std::chrono::steady_clock::now() - started).count();
    }
    f.beast_rate = kEchoRounds * double(state.iterations()) / total;
    state.counters["round_trips_per_s"] = f.beast_rate;
}

BENCHMARK(BM_HttpClientToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WebSocketEcho)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawBeastEcho)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quarn::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    auto& f = quarn::bench::fixture();
    if (f.client_seconds > 0 && f.curl_seconds > 0)
        std::printf("1 GiB into a file: client %.0f MiB/s, curl -o %.0f MiB/s: client/curl throughput = %.2f\n",
                    1024.0 / f.client_seconds, 1024.0 / f.curl_seconds, f.curl_seconds / f.client_seconds);
    if (f.websocket_rate > 0 && f.beast_rate > 0)
        std::printf("WebSocket echo: client %.0f round trips/s, raw Beast %.0f round trips/s: client/Beast = %.2f\n",
                    f.websocket_rate, f.beast_rate, f.websocket_rate / f.beast_rate);
    benchmark::Shutdown();
    return 0;
}
