// The shared clients against references doing the same work by the same route, in one run:
// - a 1 GiB file from nginx on 127.0.0.1 into a file through net::HttpClient, beside `curl -o`;
// - WebSocket echo round trips through net::WebSocket against the scripted server, beside a raw
//   Beast client on the same server.

#include <benchmark/benchmark.h>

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
#include "harness/harness.h"
#include "net/http_client.h"
#include "net/websocket_client.h"
#include "support/nginx_peer.h"
#include "support/websocket_server.h"

namespace quarn::bench {
namespace {

namespace fs = std::filesystem;

// 2^30 bytes; the summary divides 1024 MiB by the mean seconds.
constexpr std::uint64_t kFileBytes = 1ull << 30;
// Each echo iteration sends 20,000 text messages of 64 bytes.
constexpr int kEchoRounds = 20'000;
constexpr std::size_t kEchoBytes = 64;

class Fixture {
public:
    // Built on the first fixture() call, so the file is made once per process and removed with the
    // static at exit.
    Fixture() {
        fs::create_directories(root() / "www");
        fs::create_directories(root() / "nginx");
        // Sparse: nginx reads zero pages, so the disk is not what is measured.
        std::ofstream(root() / "www" / "big.bin").close();
        // Extends the empty file with a hole: its size reads as 1 GiB without writing any data.
        fs::resize_file(root() / "www" / "big.bin", kFileBytes);
        bypass_proxies();
    }

    // nginx starts on first use only, and a failed start is not retried, so both download
    // benchmarks skip alike; the echo benchmarks never call this and run without nginx.
    testing::NginxPeer* nginx() {
        if (!m_nginx_tried) {
            m_nginx_tried = true;
            m_nginx = testing::NginxPeer::start(root() / "nginx", root() / "www");
        }
        return m_nginx.get();
    }

    // Stored by the benchmarks and read by the summary; a zero means skipped or not run, and the
    // summary prints a line only when both sides are nonzero.
    double client_seconds = 0, curl_seconds = 0;
    double websocket_rate = 0, beast_rate = 0;

private:
    const fs::path& root() const { return m_root.path(); }

    ScratchDir m_root = must(ScratchDir::make("quarn-bench-download"));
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
    // Downloads land in memory when the system has it, so the disk is not what is measured.
    auto out = ScratchDir::make("quarn-bench-client-out", memory_folder());
    if (!out) return state.SkipWithError(out.error().c_str());
    const fs::path target = out->path() / "big.bin";
    net::HttpClient client;
    double total = 0;
    for (auto _ : state) {
        net::HttpRequest request;
        request.url = f.nginx()->url("/big.bin");
        request.response_to = net::SaveToFile{target, false};
        request.max_response_bytes = kFileBytes;
        // Timing starts after the request is built, so only send is measured.
        const Stopwatch watch;
        auto response = client.send(std::move(request));
        total += watch.seconds();
        // A non-200 status also skips, before the size check.
        if (!response || response->status != 200) return state.SkipWithError("the download failed");
        if (!check_download(state, target)) return;
        // Removing it means the next size check cannot pass on a stale file.
        fs::remove(target);
    }
    f.client_seconds = total / double(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(kFileBytes * state.iterations()));
}

void BM_CurlToFile(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.nginx()) return state.SkipWithError("nginx could not be started (Debian package nginx)");
    // curl_to_file yields 0 when it skipped, which suppresses the summary line.
    f.curl_seconds = curl_to_file(state, f.nginx()->url("/big.bin"), kFileBytes);
}

core::Task<bool> echo_rounds(std::string url) {
    auto connected = co_await net::WebSocket::connect(url, {});
    if (!connected) co_return false;
    auto& socket = **connected;
    const std::string payload(kEchoBytes, 'e');
    for (int i = 0; i < kEchoRounds; ++i) {
        if (!co_await socket.send_text(payload)) co_return false;
        auto echoed = co_await socket.receive();
        // Only the length of each echo is checked, not its content.
        if (!echoed || echoed->data.size() != kEchoBytes) co_return false;
    }
    co_await socket.close();
    co_return true;
}

// Bridges the coroutine to the benchmark thread: it awaits the task on the runtime and sets the
// promise that the benchmark thread blocks on, which keeps the promise alive until it is set.
core::Task<void> deliver(core::Task<bool> task, std::promise<bool>* done) { done->set_value(co_await std::move(task)); }

// Made on first use and shared by both echo benchmarks; each connection plays a script that
// echoes.
testing::ScriptedWebSocketServer& echo_server() {
    static testing::ScriptedWebSocketServer server(
        [](const testing::RecordedRequest&) { return testing::WebSocketScript::play({testing::WebSocketStep::echo()}); });
    return server;
}

void BM_WebSocketEcho(benchmark::State& state) {
    Fixture& f = fixture();
    // Built once per benchmark run, outside the timed loop.
    core::Runtime runtime(core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    double total = 0;
    for (auto _ : state) {
        std::promise<bool> done;
        // The timing covers connect, rounds and close, as in BM_RawBeastEcho.
        const Stopwatch watch;
        core::spawn_task(runtime, deliver(echo_rounds(echo_server().url("/")), &done));
        if (!done.get_future().get()) return state.SkipWithError("the echo failed");
        total += watch.seconds();
    }
    // For example, 3 iterations of 20,000 rounds in 6 s total give 10,000 round trips per second.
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
        // Started before connect so the handshake is timed, matching BM_WebSocketEcho.
        const Stopwatch watch;
        boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(echo_server().port())));
        ws.handshake(fmt::format("127.0.0.1:{}", echo_server().port()), "/");
        const std::string payload(kEchoBytes, 'e');
        beast::flat_buffer buffer;
        for (int i = 0; i < kEchoRounds; ++i) {
            ws.write(boost::asio::buffer(payload));
            // Cleared so each read holds only its own reply.
            buffer.clear();
            ws.read(buffer);
        }
        ws.close(websocket::close_code::normal);
        total += watch.seconds();
    }
    f.beast_rate = kEchoRounds * double(state.iterations()) / total;
    state.counters["round_trips_per_s"] = f.beast_rate;
}

// Real time, because the work runs in the runtime's threads, in nginx and in curl, which this
// thread's CPU time would not count.
BENCHMARK(BM_HttpClientToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WebSocketEcho)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawBeastEcho)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quarn::bench

int main(int argc, char** argv) {
    return quarn::bench::run_benchmarks(argc, argv, [] {
        const auto& f = quarn::bench::fixture();
        // The curl/client seconds ratio equals client throughput over curl's: client 2 s and curl
        // 3 s give 512 and 341 MiB/s and a ratio of 1.50.
        if (f.client_seconds > 0 && f.curl_seconds > 0)
            std::printf("1 GiB into a file: client %.0f MiB/s, curl -o %.0f MiB/s: client/curl throughput = %.2f\n",
                        1024.0 / f.client_seconds, 1024.0 / f.curl_seconds, f.curl_seconds / f.client_seconds);
        if (f.websocket_rate > 0 && f.beast_rate > 0)
            std::printf("WebSocket echo: client %.0f round trips/s, raw Beast %.0f round trips/s: client/Beast = %.2f\n",
                        f.websocket_rate, f.beast_rate, f.websocket_rate / f.beast_rate);
    });
}
