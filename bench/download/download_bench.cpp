// A model file through the model-download path (the shared HTTP client into the .part file, the
// progress pacing, the SHA-256 check and the move into place) beside `curl -o` of the same file
// from the same loopback nginx, in one run. The 500 MB file is made here and removed afterwards.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/digest.h"
#include "harness/harness.h"
#include "local_transcription/downloads.h"
#include "support/nginx_peer.h"

namespace quarn::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFileBytes = 500ull * 1000 * 1000;

class Fixture {
public:
    Fixture() {
        fs::create_directories(root() / "www");
        fs::create_directories(root() / "nginx");
        // Real bytes, so neither side reads zero pages nor hashes a run of zeros.
        std::ofstream out(root() / "www" / "model.bin", std::ios::binary);
        std::mt19937_64 random(7);
        std::vector<std::uint64_t> block(1 << 17);
        for (std::uint64_t written = 0; written < kFileBytes;) {
            for (auto& word : block) word = random();
            std::size_t bytes = std::min<std::uint64_t>(block.size() * 8, kFileBytes - written);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(bytes));
            written += bytes;
        }
        out.close();
        digest = core::sha256_file_hex(root() / "www" / "model.bin").value_or("");
        bypass_proxies();
        m_nginx = testing::NginxPeer::start(root() / "nginx", root() / "www");
    }

    testing::NginxPeer* nginx() { return m_nginx.get(); }

    std::string digest;
    double model_seconds = 0, curl_seconds = 0;

private:
    const fs::path& root() const { return m_root.path(); }

    ScratchDir m_root = must(ScratchDir::make("quarn-bench-model"));
    std::unique_ptr<testing::NginxPeer> m_nginx;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_ModelDownload(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.nginx()) return state.SkipWithError("nginx could not be started (Debian package nginx)");
    // Downloads land in memory when the system has it, so the disk is not what is measured.
    auto out = ScratchDir::make("quarn-bench-model-out", memory_folder());
    if (!out) return state.SkipWithError(out.error().c_str());
    const fs::path dir = out->path();
    local_transcription::DownloadService service({});
    local_transcription::ModelFileSpec file{"model.bin", f.nginx()->url("/model.bin"), f.digest, kFileBytes};
    std::uint64_t events = 0;
    auto progress = [&](const local_transcription::DownloadProgress&) { ++events; };
    double total = 0;
    for (auto _ : state) {
        const Stopwatch watch;
        auto done = local_transcription::install_model_files(service, progress, "whisper", "bench", dir, {file});
        total += watch.seconds();
        if (!done) return state.SkipWithError(done.error().c_str());
        fs::remove(dir / "model.bin");
    }
    f.model_seconds = total / double(state.iterations());
    state.counters["events"] = double(events) / double(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(kFileBytes * state.iterations()));
}

void BM_CurlToFile(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.nginx()) return state.SkipWithError("nginx could not be started (Debian package nginx)");
    f.curl_seconds = curl_to_file(state, f.nginx()->url("/model.bin"), kFileBytes);
}

BENCHMARK(BM_ModelDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quarn::bench

int main(int argc, char** argv) {
    return quarn::bench::run_benchmarks(argc, argv, [] {
        const auto& f = quarn::bench::fixture();
        if (f.model_seconds > 0 && f.curl_seconds > 0)
            std::printf("500 MB model file: download path (fetch + SHA-256 + move) %.0f MB/s, curl -o %.0f MB/s: "
                        "curl/ours time = %.2f\n",
                        500 / f.model_seconds, 500 / f.curl_seconds, f.curl_seconds / f.model_seconds);
    });
}
