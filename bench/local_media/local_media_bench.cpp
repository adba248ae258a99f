// The local-media handler on a 1 GiB WAV: 200 random single ranges and one "bytes=0-", streamed
// through the handler, then the same requests against nginx serving the same file over loopback.
// Prints the peak memory the handler added and the ratio of the two times.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "local_media/local_media.h"
#include "nginx_peer.h"
#include "platform/paths.h"

namespace quarn::bench {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr std::uint64_t kFileBytes = 1ull << 30;
constexpr int kRandomRanges = 200;
constexpr std::uint64_t kMaxRangeBytes = 8ull << 20;
constexpr const char* kFileName = "meeting.wav";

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

std::vector<std::string> make_ranges() {
    std::mt19937_64 random(20240611);
    std::uniform_int_distribution<std::uint64_t> start(0, kFileBytes - 1), length(1, kMaxRangeBytes);
    std::vector<std::string> ranges;
    for (int i = 0; i < kRandomRanges; ++i) {
        std::uint64_t first = start(random);
        ranges.push_back(fmt::format("bytes={}-{}", first, std::min(first + length(random) - 1, kFileBytes - 1)));
    }
    ranges.push_back("bytes=0-");
    return ranges;
}

class Fixture {
public:
    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "quarn-bench-media-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
        m_paths = platform::make_fixed_paths(m_root);
        m_staging = *m_paths->app_data_dir() / "inspirations" / "staging";
        fs::create_directories(m_staging);
        write_sparse_wav(m_staging / kFileName);
        // nginx's workers run as www-data: let them walk down to the file.
        for (fs::path dir = m_staging; dir != m_root.parent_path(); dir = dir.parent_path())
            fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(m_root / "nginx");
        m_ranges = make_ranges();
    }
    ~Fixture() {
        m_nginx.reset();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    const platform::Paths& paths() const { return *m_paths; }
    const std::vector<std::string>& ranges() const { return m_ranges; }
    NginxPeer* nginx() {
        if (!m_nginx_tried) {
            m_nginx_tried = true;
            m_nginx = NginxPeer::start(m_root / "nginx", m_staging);
        }
        return m_nginx.get();
    }

    double handler_seconds = 0;
    double nginx_seconds = 0;
    long handler_peak_growth_kib = 0;

private:
    fs::path m_root;
    fs::path m_staging;
    std::unique_ptr<platform::Paths> m_paths;
    std::vector<std::string> m_ranges;
    bool m_nginx_tried = false;
    std::unique_ptr<NginxPeer> m_nginx;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_Handler(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<char> buffer(256 * 1024);
    const long peak_before = peak_rss_kib();
    std::uint64_t bytes = 0;
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const std::string& range : f.ranges()) {
            local_media::MediaResponse response =
                local_media::serve_local_media(f.paths(), fmt::format("/staging:{}", kFileName), {{"range", range}});
            if (response.status != 206 || !response.body) {
                state.SkipWithError("the handler did not answer 206");
                return;
            }
            for (;;) {
                auto got = response.body->read(buffer);
                if (!got) {
                    state.SkipWithError(got.error().c_str());
                    return;
                }
                if (*got == 0) break;
                bytes += *got;
            }
        }
    }
    f.handler_seconds = Seconds(std::chrono::steady_clock::now() - started).count() / double(state.iterations());
    f.handler_peak_growth_kib = peak_rss_kib() - peak_before;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["peak_rss_growth_MiB"] = double(f.handler_peak_growth_kib) / 1024.0;
}

size_t discard(char*, size_t size, size_t count, void* total) {
    *static_cast<std::uint64_t*>(total) += size * count;
    return size * count;
}

void BM_Nginx(benchmark::State& state) {
    Fixture& f = fixture();
    NginxPeer* nginx = f.nginx();
    if (!nginx) {
        state.SkipWithError("nginx could not be started (Debian package nginx)");
        return;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    const std::string url = nginx->url(fmt::format("/{}", kFileName));
    std::uint64_t bytes = 0;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &bytes);
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const std::string& range : f.ranges()) {
            curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.substr(6).c_str());
            long status = 0;
            if (curl_easy_perform(curl.get()) != CURLE_OK ||
                curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 206) {
                state.SkipWithError("nginx did not answer 206");
                return;
            }
        }
    }
    f.nginx_seconds = Seconds(std::chrono::steady_clock::now() - started).count() / double(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_Handler)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Nginx)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace quarn::bench

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    auto& f = quarn::bench::fixture();
    if (f.handler_seconds > 0 && f.nginx_seconds > 0)
        std::printf("handler %.1f ms, nginx %.1f ms per round of %zu requests: handler/nginx = %.2f; "
                    "handler peak memory growth %.1f MiB\n",
                    f.handler_seconds * 1e3, f.nginx_seconds * 1e3, f.ranges().size(),
                    f.handler_seconds / f.nginx_seconds, double(f.handler_peak_growth_kib) / 1024.0);
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
