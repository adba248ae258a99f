// CPU time per minute of dual-source capture through the PulseAudio backend, with the echo gate on
// and off, beside two parecord processes recording the same two sources (the speakers' monitor and
// the microphone) for the same time, at 20 ms and at 10 ms of latency. A private PulseAudio daemon
// plays pink noise into the speakers and the microphone bus meanwhile. The four runs take turns,
// round after round, so that a machine whose load changes meets them alike; the summary compares
// medians. Each frame's latency (from the end of its audio on the timeline to its arrival at the
// owner) is reported too, and the wake-ups (voluntary context switches) per second of each side,
// which a machine's load does not change. QUARN_BENCH_CAPTURE_ROUNDS sets the number of rounds (3).

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "harness/harness.h"
#include "support/pulse_daemon.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<quarn::testing::PulseDaemon> g_daemon;
std::shared_ptr<quarn::platform::AudioBackend> g_backend;
fs::path g_noise;

// CPU milliseconds per minute and wake-ups per second of each kind of run, one value per round.
struct Figures {
    std::vector<double> gate_on, gate_off, parecord_20, parecord_10, latency_on, latency_off;
    std::vector<double> wakes_on, wakes_off, wakes_20, wakes_10;
} g_figures;

double capture_seconds() {
    const char* value = std::getenv("QUARN_BENCH_CAPTURE_SECONDS");
    return value ? std::max(2.0, std::atof(value)) : 15.0;
}

int rounds() {
    const char* value = std::getenv("QUARN_BENCH_CAPTURE_ROUNDS");
    return value ? std::max(1, std::atoi(value)) : 3;
}

double cpu_seconds(const rusage& usage) {
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds and voluntary context switches (each one a sleep, so a wake-up after it).
struct Usage {
    double cpu = 0;
    double wakes = 0;
    Usage operator+(const Usage& other) const { return {cpu + other.cpu, wakes + other.wakes}; }
    Usage operator-(const Usage& other) const { return {cpu - other.cpu, wakes - other.wakes}; }
};

Usage usage_of(const rusage& usage) { return {cpu_seconds(usage), static_cast<double>(usage.ru_nvcsw)}; }

Usage process_usage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage_of(usage);
}

// A client of the daemon, started without a shell.
pid_t launch(const std::vector<std::string>& argv) {
    std::vector<std::string> env_text;
    for (const auto& [key, value] : g_daemon->client_env()) env_text.push_back(key + "=" + value);
    std::vector<char*> args, env;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    for (const auto& entry : env_text) env.push_back(const_cast<char*>(entry.c_str()));
    args.push_back(nullptr);
    env.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) return -1;
    return pid;
}

// Stops a client and returns what it used.
Usage stop(pid_t pid) {
    if (pid <= 0) return {};
    kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    for (int i = 0; i < 50; ++i) {
        if (wait4(pid, &status, WNOHANG, &usage) == pid) return usage_of(usage);
        std::this_thread::sleep_for(100ms);
    }
    kill(pid, SIGKILL);
    wait4(pid, &status, 0, &usage);
    return usage_of(usage);
}

// Noise keeps both sinks busy, as during a meeting; the players run in processes of their own.
struct Players {
    Players()
        : speakers(launch({"paplay", "-d", "speakers", g_noise.string()})),
          micbus(launch({"paplay", "-d", "micbus", g_noise.string()})) {
        std::this_thread::sleep_for(300ms);
    }
    ~Players() {
        stop(speakers);
        stop(micbus);
    }
    pid_t speakers, micbus;
};

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    auto at = values.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

double median(const std::vector<double>& values) { return percentile(values, 0.5); }

double per_minute(double cpu_seconds, double seconds) { return cpu_seconds / seconds * 60.0 * 1000.0; }

struct CaptureRun {
    double cpu_ms_per_min = 0;
    double wakes_per_s = 0;
    std::vector<double> latencies;
};

struct ParecordRun {
    double cpu_ms_per_min = 0;
    double wakes_per_s = 0;
};

CaptureRun capture(bool echo_gate, double seconds) {
    const auto folder = g_daemon->dir() / (echo_gate ? "gate-on" : "gate-off");
    const Usage before = process_usage();
    auto engine = quarn::audio::CaptureEngine::start({std::nullopt, std::nullopt, true, echo_gate}, true, true, folder,
                                                     {g_backend, 8s, {}});
    if (!engine) {
        fmt::print(stderr, "capture did not start: {}\n", engine.error());
        std::exit(1);
    }
    // The owner's side as the live session runs it: drain every 100 ms at most.
    CaptureRun run;
    const auto origin = (*engine)->timeline_start();
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
        auto event = (*engine)->recv_event(100ms);
        if (!event) continue;
        if (const auto* frame = std::get_if<quarn::audio::engine_event::Frame>(&*event)) {
            const auto audio_end = origin + std::chrono::milliseconds(frame->position_ms + 20);
            run.latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - audio_end).count());
        }
    }
    (*engine)->finalize();
    while ((*engine)->recv_event(0ms)) {
    }
    const Usage used = process_usage() - before;
    run.cpu_ms_per_min = per_minute(used.cpu, seconds);
    run.wakes_per_s = used.wakes / seconds;
    return run;
}

// Two parecords, one per source, for the same time; their CPU from their resource usage.
ParecordRun parecord(int latency_ms, double seconds) {
    auto record = [&](const char* source, const char* file) {
        return launch({"parecord", "-d", source, fmt::format("--latency-msec={}", latency_ms), "--file-format=wav",
                       (g_daemon->dir() / file).string()});
    };
    pid_t system = record("speakers.monitor", "parecord-system.wav");
    pid_t mic = record("mic", "parecord-mic.wav");
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Usage used = stop(system) + stop(mic);
    return {per_minute(used.cpu, seconds), used.wakes / seconds};
}

void BM_CaptureRound(benchmark::State& state) {
    const double seconds = capture_seconds();
    for (auto _ : state) {
        Players players;
        const CaptureRun on = capture(true, seconds);
        const CaptureRun off = capture(false, seconds);
        const ParecordRun at_20 = parecord(20, seconds);
        const ParecordRun at_10 = parecord(10, seconds);
        g_figures.gate_on.push_back(on.cpu_ms_per_min);
        g_figures.gate_off.push_back(off.cpu_ms_per_min);
        g_figures.parecord_20.push_back(at_20.cpu_ms_per_min);
        g_figures.parecord_10.push_back(at_10.cpu_ms_per_min);
        g_figures.wakes_on.push_back(on.wakes_per_s);
        g_figures.wakes_off.push_back(off.wakes_per_s);
        g_figures.wakes_20.push_back(at_20.wakes_per_s);
        g_figures.wakes_10.push_back(at_10.wakes_per_s);
        g_figures.latency_on.insert(g_figures.latency_on.end(), on.latencies.begin(), on.latencies.end());
        g_figures.latency_off.insert(g_figures.latency_off.end(), off.latencies.begin(), off.latencies.end());
        state.SetIterationTime(4 * seconds);
    }
    const auto average = benchmark::Counter::kAvgIterations;
    state.counters["gate_on_cpu_ms_per_min"] = benchmark::Counter(median(g_figures.gate_on) * state.iterations(), average);
    state.counters["gate_off_cpu_ms_per_min"] =
        benchmark::Counter(median(g_figures.gate_off) * state.iterations(), average);
    state.counters["parecord20_cpu_ms_per_min"] =
        benchmark::Counter(median(g_figures.parecord_20) * state.iterations(), average);
}

}  // namespace

int main(int argc, char** argv) {
    auto daemon = quarn::testing::PulseDaemon::start();
    if (!daemon) {
        fmt::print(stderr, "no PulseAudio daemon: {}\n", daemon.error());
        return 1;
    }
    g_daemon = std::move(*daemon);
    g_daemon->use_in_this_process();
    g_backend = quarn::platform::make_pulse_audio_backend("quarn-capture-bench");
    g_noise = g_daemon->dir() / "noise.wav";
    const auto made = quarn::testing::run_program({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", g_noise.string(),
                                                   "synth", "120", "pinknoise", "vol", "0.3"},
                                                  {{"PATH", "/usr/bin:/bin"}}, "", 60s);
    if (made.exit_code != 0) {
        fmt::print(stderr, "sox could not make the noise: {}\n", made.out);
        return 1;
    }

    benchmark::RegisterBenchmark("BM_CaptureRound", BM_CaptureRound)
        ->Iterations(rounds())
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    const int status = quarn::bench::run_benchmarks(argc, argv, [] {
        const auto& f = g_figures;
        if (f.parecord_20.empty()) return;
        const double on = median(f.gate_on), off = median(f.gate_off);
        const double p20 = median(f.parecord_20), p10 = median(f.parecord_10);
        fmt::print("CPU per minute of capture (medians of {} rounds): both sources, gate on {:.0f} ms, gate off {:.0f} ms; "
                   "two parecords {:.0f} ms at 20 ms latency, {:.0f} ms at 10 ms\n",
                   f.parecord_20.size(), on, off, p20, p10);
        fmt::print("ours/parecord at 20 ms: {:.2f}x (gate on), {:.2f}x (gate off); at 10 ms: {:.2f}x, {:.2f}x\n",
                   on / p20, off / p20, on / p10, off / p10);
        fmt::print("frame latency p50/p95: gate on {:.1f}/{:.1f} ms, gate off {:.1f}/{:.1f} ms\n",
                   percentile(f.latency_on, 0.5), percentile(f.latency_on, 0.95), percentile(f.latency_off, 0.5),
                   percentile(f.latency_off, 0.95));
        fmt::print("wake-ups per second: gate on {:.0f}, gate off {:.0f}; two parecords {:.0f} at 20 ms, {:.0f} at 10 ms\n",
                   median(f.wakes_on), median(f.wakes_off), median(f.wakes_20), median(f.wakes_10));
    });
    g_backend.reset();
    g_daemon.reset();
    return status;
}
