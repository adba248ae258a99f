// A model file through the model-download path (the shared HTTP client into the .part file, the
// progress pacing, the SHA-256 check and the move into place) beside `curl -o` of the same file
// from the same loopback nginx, in one run. The 500 MB file is made here and removed afterwards.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "core/digest.h"
#include "local_transcription/downloads.h"
#include "platform/child_process.h"
#include "support/nginx_peer.h"

namespace quarn::bench {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr std::uint64_t kFileBytes = 500ull * 1000 * 1000;

class Fixture {
public:
    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "quarn-bench-model-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
        fs::create_directories(m_root / "www");
        fs::create_directories(m_root / "nginx");
        // Real bytes, so neither side reads zero pages nor hashes a run of zeros.
        std::ofstream out(m_root / "www" / "model.bin", std::ios::binary);
        std::mt19937_64 random(7);
        std::vector<std::uint64_t> block(1 << 17);
        for (std::uint64_t written = 0; written < kFileBytes;) {
            for (auto& word : block) word = random();
            std::size_t bytes = std::min<std::uint64_t>(block.size() * 8, kFileBytes - written);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(bytes));
            written += bytes;
        }
        out.close();
        digest = core::sha256_file_hex(m_root / "www" / "model.bin").value_or("");
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
        m_nginx = testing::NginxPeer::start(m_root / "nginx", m_root / "www");
    }
    ~Fixture() {
        m_nginx.reset();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // Downloads land in memory (tmpfs) when it exists, so the disk is not what is measured.
    fs::path target_dir(std::string_view name) const {
        const fs::path shm = "/dev/shm";
        fs::path dir = fs::is_directory(shm) ? shm / fmt::format("quarn-bench-{}-{}", ::getpid(), name) : m_root / name;
        fs::create_directories(dir);
        return dir;
    }
    testing::NginxPeer* nginx() { return m_nginx.get(); }

    std::string digest;
    double model_seconds = 0, curl_seconds = 0;

private:
    fs::path m_root;
    std::unique_ptr<testing::NginxPeer> m_nginx;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_ModelDownload(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.nginx()) return state.SkipWithError("nginx could not be started (Debian package nginx)");
    const fs::path dir = f.target_dir("model");
    local_transcription::DownloadService service({});
    local_transcription::ModelFileSpec file{"model.bin", f.nginx()->url("/model.bin"), f.digest, kFileBytes};
    std::uint64_t events = 0;
    auto progress = [&](const local_transcription::DownloadProgress&) { ++events; };
    double total = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto done = local_transcription::install_model_files(service, progress, "whisper", "bench", dir, {file});
        total += Seconds(std::chrono::steady_clock::now() - started).count();
        if (!done) return state.SkipWithError(done.error().c_str());
        fs::remove(dir / "model.bin");
    }
    fs::remove_all(dir);
    f.model_seconds = total / double(state.iterations());
    state.counters["events"] = double(events) / double(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(kFileBytes * state.iterations()));
}

void BM_CurlToFile(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.nginx()) return state.SkipWithError("nginx could not be started (Debian package nginx)");
    const fs::path dir = f.target_dir("curl");
    double total = 0;
    for (auto _ : state) {
        platform::ChildCommand curl;
        curl.program = "curl";
        curl.args = {"-s", "-f", "--noproxy", "*", "-o", (dir / "model.bin").string(), f.nginx()->url("/model.bin")};
        const auto started = std::chrono::steady_clock::now();
        auto done = platform::run_child(curl);
        total += Seconds(std::chrono::steady_clock::now() - started).count();
        if (!done || !done->exit.success()) return state.SkipWithError("curl failed (Debian package curl)");
        fs::remove(dir / "model.bin");
    }
    fs::remove_all(dir);
    f.curl_seconds = total / double(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(kFileBytes * state.iterations()));
}

BENCHMARK(BM_ModelDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quarn::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    auto& f = quarn::bench::fixture();
    if (f.model_seconds > 0 && f.curl_seconds > 0)
        std::printf("500 MB model file: download path (fetch + SHA-256 + move) %.0f MB/s, curl -o %.0f MB/s: "
                    "curl/ours time = %.2f\n",
                    500 / f.model_seconds, 500 / f.curl_seconds, f.curl_seconds / f.model_seconds);
    benchmark::Shutdown();
    return 0;
}
