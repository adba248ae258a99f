// The live session's audio road, in one run beside a reference doing the same network work:
// - frames routed per second the way the capture loop routes them (route_audio) into the
//   provider stream tasks of one or two sources, each over its own WebSocket to a scripted
//   provider that answers every frame with a partial result, counted when every answer has come
//   back as a segment event;
// - the latency from routing one frame to its segment event;
// - beside both, a raw Beast client on this thread sending the same 640-byte frame to the same
//   scripted provider and reading its answer.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "core/runtime.h"
#include "harness/harness.h"
#include "host/headless_window_host.h"
#include "live_translation/session_lifecycle.h"
#include "platform/paths.h"
#include "support/eventually.h"
#include "support/websocket_server.h"

namespace quarn::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using live_translation::AudioSource;
using live_translation::LiveSession;

constexpr int kFrames = 20'000;
constexpr int kLatencyRounds = 2'000;
const std::string kPartial = R"({"method":"recognizedTempResult","asr":"partial","startTs":0,"taskId":"t"})";

struct Figures {
    double routed_per_s[3] = {0, 0, 0};
    double latency_us = 0, latency_p95_us = 0;
    double beast_us = 0, beast_p95_us = 0;
};
Figures& figures() {
    static Figures f;
    return f;
}

testing::ScriptedWebSocketServer& provider() {
    static testing::ScriptedWebSocketServer server([](const testing::RecordedRequest&) {
        return testing::WebSocketScript::play({testing::WebSocketStep::answer(kPartial)});
    });
    return server;
}

// A session of `sources` routes whose stream tasks talk to the scripted provider, and a count of
// the segment events that come back.
class Road {
public:
    explicit Road(int sources) : m_sources(sources) {
        m_app.listen(live_translation::kEventName, [this](const host::EmittedEvent& event) {
            if (!event.payload.contains("segment")) return;
            std::lock_guard lock(m_mutex);
            ++m_segments;
            m_changed.notify_all();
        });
        live_translation::LiveSessionStart start;
        start.session_id = "bench";
        start.source_language = "en";
        start.target_language = "zh";
        start.folder = m_root / "session";
        m_session = std::make_shared<LiveSession>(start);
        std::vector<live_translation::ConnectionDescriptor> connections;
        for (int i = 0; i < sources; ++i)
            connections.push_back({i == 0 ? AudioSource::mic : AudioSource::system, provider().url("/"), "direct", {}, {}});
        m_ready = live_translation::attach_connections(m_app, m_session, 1, 0, connections).has_value();
    }
    ~Road() {
        live_translation::abort_streams(*m_session);
        m_runtime->shutdown();
    }
    bool ready() const { return m_ready; }

    void route(int frame) {
        const AudioSource source = m_sources > 1 && frame % 2 ? AudioSource::system : AudioSource::mic;
        live_translation::route_audio(*m_session, source, static_cast<std::uint64_t>(frame) * 20, std::string(640, '\x01'));
    }
    // Until `count` segment events have arrived in all; false after 60 s.
    bool wait_segments(std::uint64_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 60s, [&] { return m_segments >= count; });
    }
    std::uint64_t segments() {
        std::lock_guard lock(m_mutex);
        return m_segments;
    }

private:
    int m_sources;
    ScratchDir m_scratch = must(ScratchDir::make("quarn-live-bench"));
    fs::path m_root = m_scratch.path();
    std::shared_ptr<core::Runtime> m_runtime =
        std::make_shared<core::Runtime>(core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    host::AppHandle m_app{host::AppOptions{platform::make_fixed_paths(m_root), std::make_shared<host::HeadlessWindowHost>(),
                                           m_runtime}};
    std::shared_ptr<LiveSession> m_session;
    bool m_ready = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_segments = 0;
};

// Waits until the stream tasks answer, so that connecting is not timed.
bool warm_up(Road& road) {
    road.route(0);
    return road.wait_segments(1);
}

void BM_RouteToProviders(benchmark::State& state) {
    const int sources = static_cast<int>(state.range(0));
    double seconds = 0;
    for (auto _ : state) {
        Road road(sources);
        if (!road.ready() || !warm_up(road)) return state.SkipWithError("the providers did not answer");
        const std::uint64_t before = road.segments();
        const auto started = Clock::now();
        for (int frame = 1; frame <= kFrames; ++frame) road.route(frame);
        if (!road.wait_segments(before + kFrames)) return state.SkipWithError("answers went missing");
        seconds += std::chrono::duration<double>(Clock::now() - started).count();
    }
    figures().routed_per_s[sources] = kFrames * double(state.iterations()) / seconds;
    state.counters["frames_per_s"] = figures().routed_per_s[sources];
}

std::pair<double, double> mean_and_p95(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double sample : samples) sum += sample;
    return {sum / double(samples.size()), samples[samples.size() * 95 / 100]};
}

void BM_FrameToSegmentLatency(benchmark::State& state) {
    std::vector<double> latencies;
    for (auto _ : state) {
        Road road(1);
        if (!road.ready() || !warm_up(road)) return state.SkipWithError("the provider did not answer");
        for (int round = 1; round <= kLatencyRounds; ++round) {
            const std::uint64_t before = road.segments();
            const auto started = Clock::now();
            road.route(round);
            if (!road.wait_segments(before + 1)) return state.SkipWithError("an answer went missing");
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        }
    }
    std::tie(figures().latency_us, figures().latency_p95_us) = mean_and_p95(latencies);
    state.counters["mean_us"] = figures().latency_us;
    state.counters["p95_us"] = figures().latency_p95_us;
}

// The same frame and answer through Beast directly: one synchronous stream on this thread.
void BM_RawBeastRoundTrip(benchmark::State& state) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    using tcp = boost::asio::ip::tcp;
    std::vector<double> latencies;
    for (auto _ : state) {
        boost::asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        tcp::resolver resolver(io);
        boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(provider().port())));
        ws.handshake(fmt::format("127.0.0.1:{}", provider().port()), "/");
        ws.binary(true);
        const std::string frame(640, '\x01');
        beast::flat_buffer answer;
        for (int round = 0; round < kLatencyRounds; ++round) {
            const auto started = Clock::now();
            ws.write(boost::asio::buffer(frame));
            answer.clear();
            ws.read(answer);
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        }
        ws.close(websocket::close_code::normal);
    }
    std::tie(figures().beast_us, figures().beast_p95_us) = mean_and_p95(latencies);
    state.counters["mean_us"] = figures().beast_us;
    state.counters["p95_us"] = figures().beast_p95_us;
}

BENCHMARK(BM_RouteToProviders)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FrameToSegmentLatency)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RawBeastRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quarn::bench

int main(int argc, char** argv) {
    return quarn::bench::run_benchmarks(argc, argv, [] {
        const auto& f = quarn::bench::figures();
        std::printf("routed frames answered: 1 provider %.0f/s, 2 providers %.0f/s (a live source needs 50/s)\n",
                    f.routed_per_s[1], f.routed_per_s[2]);
        if (f.latency_us > 0 && f.beast_us > 0)
            std::printf("frame to segment event: mean %.0f us, p95 %.0f us; raw Beast round trip: mean %.0f us, "
                        "p95 %.0f us; session/Beast = %.2f\n",
                        f.latency_us, f.latency_p95_us, f.beast_us, f.beast_p95_us, f.latency_us / f.beast_us);
    });
}
