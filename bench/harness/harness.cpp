/*
 * Shared by the benchmark programs: each keeps its figures in a static fixture while Google
 * Benchmark runs, and run_benchmarks hands control to the summary only afterwards. Scratch folders
 * come from mkdtemp and are removed when their owner goes, moved-from owners holding an empty
 * path. curl_to_file builds on timed_run and memory_folder: one curl target file, timed per
 * iteration, size-checked and deleted.
 */
#include "harness/harness.h"

#include <stdlib.h>

#include <string>

namespace quarn::bench {

namespace fs = std::filesystem;

int run_benchmarks(int argc, char** argv, const std::function<void()>& summary) {
    benchmark::Initialize(&argc, argv);
    // Initialize strips the flags it knows, so any argument left is unknown, and the program stops
    // before running anything.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    // Called after every selected benchmark has finished, so the figures they stored are final.
    if (summary) summary();
    benchmark::Shutdown();
    return 0;
}

Result<ScratchDir> ScratchDir::make(std::string_view prefix, const fs::path& parent) {
    // mkdtemp rewrites the six X's in place, so it needs this writable string.
    std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return fail("cannot make a scratch folder under " + parent.string() + ": " + last_os_error_text());
    return ScratchDir(fs::path(pattern));
}

// The emptied source path makes the moved-from destructor a no-op, so the folder is removed once.
ScratchDir::ScratchDir(ScratchDir&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

ScratchDir::~ScratchDir() { remove(); }

void ScratchDir::remove() {
    if (m_path.empty()) return;
    std::error_code ignored;
    // Errors are dropped so the destructor cannot throw.
    fs::remove_all(m_path, ignored);
}

fs::path memory_folder() {
    std::error_code ignored;
    const fs::path shm = "/dev/shm";
    return fs::is_directory(shm, ignored) ? shm : fs::temp_directory_path();
}

void bypass_proxies() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
}

Result<double> timed_run(const platform::ChildCommand& command, const platform::ChildRunOptions& options) {
    const Stopwatch watch;
    auto ran = platform::run_child(command, options);
    const double seconds = watch.seconds();
    if (!ran) return fail(command.program + ": " + ran.error());
    // A child that did not exit on its own, such as one stopped by run_child, is a failure.
    if (ran->ended != platform::ChildEnd::exited) return fail(command.program + " did not finish in time");
    if (!ran->exit.success()) return fail(command.program + " failed: " + ran->exit.describe() + " " + ran->err);
    return seconds;
}

double curl_to_file(benchmark::State& state, const std::string& url, std::uint64_t bytes) {
    auto out = ScratchDir::make("quarn-bench-curl", memory_folder());
    if (!out) {
        state.SkipWithError(out.error().c_str());
        return 0;
    }
    const fs::path target = out->path() / "download";
    platform::ChildCommand curl;
    curl.program = "curl";
    // -f turns an HTTP error into a non-zero exit instead of saving the error page; --noproxy "*"
    // keeps the request direct.
    curl.args = {"-s", "-f", "--noproxy", "*", "-o", target.string(), url};
    double total = 0;
    for (auto _ : state) {
        auto took = timed_run(curl);
        std::error_code error;
        // On error file_size returns the all-ones value, which never matches `bytes`, so a missing
        // file also skips.
        if (!took || fs::file_size(target, error) != bytes) {
            state.SkipWithError(took ? "curl's file has the wrong size" : ("curl (Debian package curl): " + took.error()).c_str());
            return 0;
        }
        total += *took;
        // Keeps the memory folder from holding the file between iterations.
        fs::remove(target, error);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    return total / double(state.iterations());
}

}  // namespace quarn::bench
