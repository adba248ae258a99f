// The loopback media endpoint (the local-media handler behind the shared HTTP server) beside
// nginx serving the same 1 GiB WAV, over HTTP with keep-alive on both and the same client: the
// whole file, and 64 KiB seeks at random places, as a media element asks; the seeks once more
// with the file named as a recording among 1,000 in the store, whose id each request resolves.
// The rounds alternate between the two, so a busy machine weighs on both alike.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "gtk_host/loopback_media_server.h"
#include "harness/harness.h"
#include "local_media/local_media.h"
#include "net/http_client.h"
#include "platform/paths.h"
#include "store/store.h"
#include "support/nginx_peer.h"

namespace quarn::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFileBytes = 1ull << 30;
constexpr int kSeeks = 500;
constexpr std::uint64_t kSeekBytes = 64 * 1024;
constexpr const char* kFileName = "meeting.wav";
constexpr int kRecordings = 1000;
constexpr const char* kRecordingId = "local:live:bench-0500";

// Recordings with an hour of transcript each (about 60 KB as stored), one of them the file above.
void write_recordings(const fs::path& index, const fs::path& source) {
    std::vector<nlohmann::json> records;
    for (int i = 0; i < kRecordings; ++i) {
        nlohmann::json segments = nlohmann::json::array();
        for (int s = 0; s < 360; ++s)
            segments.push_back({{"start", s * 10'000}, {"end", s * 10'000 + 9'500}, {"text", std::string(80, 'x')}});
        const std::string id = fmt::format("local:live:bench-{:04}", i);
        records.push_back({{"id", id},
                           {"sourcePath", id == kRecordingId ? source.string() : "/nowhere/" + id + ".wav"},
                           {"segments", std::move(segments)}});
    }
    fs::create_directories(index.parent_path());
    if (auto written = local_store::write_records(index, records); !written) throw std::runtime_error(written.error());
}

// A canonical 44-byte header (48 kHz stereo 16-bit) over a sparse data chunk.
void write_sparse_wav(const fs::path& file) {
    const std::uint32_t data = static_cast<std::uint32_t>(kFileBytes - 44);
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    std::string header = "RIFF" + u32(data + 36) + "WAVEfmt " + u32(16) + u16(1) + u16(2) + u32(48000) +
                         u32(48000 * 4) + u16(4) + u16(16) + "data" + u32(data);
    std::ofstream(file, std::ios::binary).write(header.data(), static_cast<std::streamsize>(header.size()));
    fs::resize_file(file, kFileBytes);
}

std::vector<std::string> seek_ranges() {
    std::mt19937_64 random(20240611);
    std::uniform_int_distribution<std::uint64_t> start(0, kFileBytes - kSeekBytes);
    std::vector<std::string> ranges;
    for (int i = 0; i < kSeeks; ++i) {
        std::uint64_t first = start(random);
        ranges.push_back(fmt::format("bytes={}-{}", first, first + kSeekBytes - 1));
    }
    return ranges;
}

class Fixture {
public:
    Fixture() {
        bypass_proxies();
        m_paths = platform::make_fixed_paths(m_root.path());
        const fs::path staging = *m_paths->app_data_dir() / "inspirations" / "staging";
        fs::create_directories(staging);
        write_sparse_wav(staging / kFileName);
        write_recordings(*m_paths->app_data_dir() / "local-transcriptions" / "index.json", staging / kFileName);
        fs::create_directories(m_root.path() / "nginx");
        m_nginx = testing::NginxPeer::start(m_root.path() / "nginx", staging);
        auto endpoint = host::gtk::LoopbackMediaServer::start(
            m_runtime, [paths = m_paths](std::string_view uri, const local_media::MediaHeaders& headers) {
                return local_media::serve_local_media(*paths, uri, headers);
            });
        if (endpoint) m_endpoint = std::move(*endpoint);
    }
    ~Fixture() {
        m_endpoint.reset();
        m_nginx.reset();
    }

    std::string endpoint_url() const { return m_endpoint ? m_endpoint->base_url() + "staging:" + kFileName : ""; }
    std::string nginx_url() const { return m_nginx ? m_nginx->url(std::string("/") + kFileName) : ""; }
    std::string recording_url() const { return m_endpoint ? m_endpoint->base_url() + kRecordingId : ""; }

    const std::vector<std::string> ranges = seek_ranges();
    double endpoint_whole = 0, nginx_whole = 0, endpoint_seeks = 0, nginx_seeks = 0, recording_seeks = 0;

private:
    ScratchDir m_root = must(ScratchDir::make("quarn-bench-media"));
    std::shared_ptr<platform::Paths> m_paths;
    core::Runtime m_runtime;
    std::unique_ptr<testing::NginxPeer> m_nginx;
    std::unique_ptr<host::gtk::LoopbackMediaServer> m_endpoint;
};

// One GET through the client, the body counted and dropped; its time, or none when it failed.
std::optional<double> timed_get(net::HttpClient& client, const std::string& url, std::optional<std::string> range,
                                int status, std::uint64_t length) {
    std::uint64_t received = 0;
    net::HttpRequest request;
    request.url = url;
    if (range) request.headers.emplace_back("Range", *range);
    request.max_response_bytes = kFileBytes;
    request.response_to = net::BodySink([&](std::string_view piece) -> Result<void> {
        received += piece.size();
        return {};
    });
    const Stopwatch watch;
    auto response = client.send(std::move(request));
    const double took = watch.seconds();
    if (!response || response->status != status || received != length) return std::nullopt;
    return took;
}

void BM_EndpointBesideNginx(benchmark::State& state) {
    static Fixture f;
    if (f.endpoint_url().empty()) return state.SkipWithError("the loopback media endpoint did not start");
    if (f.nginx_url().empty()) return state.SkipWithError("nginx could not be started (Debian package nginx)");
    // One client each, so each keeps its own connection alive.
    net::HttpClient to_endpoint, to_nginx;
    // The file is new and sparse: whoever reads it first fills the page cache (zeroing 1 GiB of
    // pages) and would pay for both. One untimed whole read each first.
    for (auto [client, url] : {std::pair{&to_endpoint, f.endpoint_url()}, std::pair{&to_nginx, f.nginx_url()}})
        if (!timed_get(*client, url, std::nullopt, 200, kFileBytes))
            return state.SkipWithError(("the warm-up read failed from " + url).c_str());
    // A collection changed just now is read again at each request until it has settled. The
    // first request by id reads it (what every request cost while nothing was kept): timed alone.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    auto first = timed_get(to_endpoint, f.recording_url(), f.ranges.front(), 206, kSeekBytes);
    if (!first) return state.SkipWithError("the first seek by recording id failed");
    auto seek_all = [&](net::HttpClient& client, const std::string& url, double& seeks) {
        for (const std::string& range : f.ranges) {
            auto seek = timed_get(client, url, range, 206, kSeekBytes);
            if (!seek) return false;
            seeks += *seek;
        }
        return true;
    };
    for (auto _ : state) {
        for (auto [client, url, whole, seeks] : {std::tuple{&to_endpoint, f.endpoint_url(), &f.endpoint_whole, &f.endpoint_seeks},
                                                 std::tuple{&to_nginx, f.nginx_url(), &f.nginx_whole, &f.nginx_seeks}}) {
            auto took = timed_get(*client, url, std::nullopt, 200, kFileBytes);
            if (!took) return state.SkipWithError(("the whole file failed from " + url).c_str());
            *whole += *took;
            if (!seek_all(*client, url, *seeks)) return state.SkipWithError(("a seek failed from " + url).c_str());
        }
        if (!seek_all(to_endpoint, f.recording_url(), f.recording_seeks))
            return state.SkipWithError("a seek by recording id failed");
    }
    const double rounds = double(state.iterations());
    state.counters["whole_ratio"] = f.endpoint_whole / f.nginx_whole;
    state.counters["seeks_ratio"] = f.endpoint_seeks / f.nginx_seeks;
    std::printf("whole file: endpoint %.0f ms, nginx %.0f ms (%.2fx); %d seeks of 64 KiB: endpoint %.0f ms, "
                "nginx %.0f ms (%.2fx); all: endpoint/nginx = %.2f\n",
                f.endpoint_whole / rounds * 1e3, f.nginx_whole / rounds * 1e3, f.endpoint_whole / f.nginx_whole, kSeeks,
                f.endpoint_seeks / rounds * 1e3, f.nginx_seeks / rounds * 1e3, f.endpoint_seeks / f.nginx_seeks,
                (f.endpoint_whole + f.endpoint_seeks) / (f.nginx_whole + f.nginx_seeks));
    state.counters["recording_seeks_ratio"] = f.recording_seeks / f.nginx_seeks;
    std::printf("%d seeks of 64 KiB by recording id among %d: endpoint %.0f ms, nginx (by file name) %.0f ms "
                "(%.2fx); the first, which reads the collection, %.0f ms\n",
                kSeeks, kRecordings, f.recording_seeks / rounds * 1e3, f.nginx_seeks / rounds * 1e3,
                f.recording_seeks / f.nginx_seeks, *first * 1e3);
}

BENCHMARK(BM_EndpointBesideNginx)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quarn::bench

BENCHMARK_MAIN();
