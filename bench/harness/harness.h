#pragma once
// What every benchmark program repeats: running the selected benchmarks and then the line that
// sets our figure beside the reference's, private scratch folders, a wall-clock stopwatch, and
// timing a reference program run to its end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/child_process.h"

namespace quarn::bench {

// Runs the benchmarks the command line selects, then `summary` (the comparison with the
// reference, from the figures the benchmarks left); 1 when an argument is not understood.
int run_benchmarks(int argc, char** argv, const std::function<void()>& summary = {});

// A fresh folder of this process's own (mkdtemp, 0700) under `parent`, removed with everything in
// it when the object goes.
class ScratchDir {
public:
    static Result<ScratchDir> make(std::string_view prefix, const std::filesystem::path& parent =
                                                                 std::filesystem::temp_directory_path());
    ScratchDir(ScratchDir&& other) noexcept;
    ScratchDir& operator=(ScratchDir&& other) noexcept;
    ~ScratchDir();

    const std::filesystem::path& path() const { return m_path; }

private:
    explicit ScratchDir(std::filesystem::path path) : m_path(std::move(path)) {}
    void remove();
    std::filesystem::path m_path;
};

// Where output goes so that the disk is not what is measured: /dev/shm when the system has it,
// else the system temp folder.
std::filesystem::path memory_folder();

// Loopback peers are reached directly, never through a proxy named in the environment.
void bypass_proxies();

// Wall seconds since it was made.
class Stopwatch {
public:
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
    }

private:
    std::chrono::steady_clock::time_point m_started = std::chrono::steady_clock::now();
};

// Runs a reference program to its end; its wall seconds, or why it did not succeed.
Result<double> timed_run(const platform::ChildCommand& command, const platform::ChildRunOptions& options = {});

// The download reference: `curl -o` of `url` into a file under memory_folder() once per iteration,
// each checked to hold `bytes`; the mean wall seconds, or 0 when it skipped (with the reason).
double curl_to_file(benchmark::State& state, const std::string& url, std::uint64_t bytes);

}  // namespace quarn::bench
