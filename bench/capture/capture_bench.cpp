// CPU time per minute of dual-source capture through the PulseAudio backend, with the echo gate on
// and off, beside parecord recording the same speakers' monitor for the same time. A private
// PulseAudio daemon plays pink noise into the speakers and the microphone bus meanwhile.

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "support/pulse_daemon.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<quarn::testing::PulseDaemon> g_daemon;
std::shared_ptr<quarn::platform::AudioBackend> g_backend;
fs::path g_noise;
double g_gate_on = 0, g_gate_off = 0, g_parecord = 0;

double capture_seconds() {
    const char* value = std::getenv("QUARN_BENCH_CAPTURE_SECONDS");
    return value ? std::max(2.0, std::atof(value)) : 15.0;
}

double cpu_seconds(const rusage& usage) {
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return cpu_seconds(usage);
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

// Stops a client and returns the CPU seconds it used.
double stop(pid_t pid) {
    if (pid <= 0) return 0;
    kill(pid, SIGTERM);
    int status = 0;
    rusage usage{};
    for (int i = 0; i < 50; ++i) {
        if (wait4(pid, &status, WNOHANG, &usage) == pid) return cpu_seconds(usage);
        std::this_thread::sleep_for(100ms);
    }
    kill(pid, SIGKILL);
    wait4(pid, &status, 0, &usage);
    return cpu_seconds(usage);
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

void report(benchmark::State& state, double cpu, double seconds, double& summary) {
    summary = cpu / seconds * 60.0 * 1000.0;
    state.SetIterationTime(seconds);
    state.counters["cpu_ms_per_min"] = summary;
}

void capture(benchmark::State& state, bool echo_gate) {
    const double seconds = capture_seconds();
    for (auto _ : state) {
        Players players;
        const auto folder = g_daemon->dir() / (echo_gate ? "gate-on" : "gate-off");
        const double cpu_before = process_cpu_seconds();
        auto engine = quarn::audio::CaptureEngine::start({std::nullopt, std::nullopt, true, echo_gate}, true, true,
                                                         folder, {g_backend, 8s, {}});
        if (!engine) {
            state.SkipWithError(engine.error().c_str());
            return;
        }
        // The owner's side as the live session runs it: drain every 100 ms at most.
        std::uint64_t frames = 0;
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < until)
            if (auto event = (*engine)->recv_event(100ms); event && std::holds_alternative<quarn::audio::engine_event::Frame>(*event))
                ++frames;
        (*engine)->finalize();
        while ((*engine)->recv_event(0ms)) {
        }
        report(state, process_cpu_seconds() - cpu_before, seconds, echo_gate ? g_gate_on : g_gate_off);
        state.counters["frames"] = static_cast<double>(frames);
    }
}

void BM_CaptureGateOn(benchmark::State& state) { capture(state, true); }
void BM_CaptureGateOff(benchmark::State& state) { capture(state, false); }

void BM_Parecord(benchmark::State& state) {
    const double seconds = capture_seconds();
    for (auto _ : state) {
        Players players;
        const auto file = g_daemon->dir() / "parecord.wav";
        pid_t recorder = launch({"parecord", "-d", "speakers.monitor", "--latency-msec=20", "--file-format=wav",
                                 file.string()});
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        report(state, stop(recorder), seconds, g_parecord);
    }
}

BENCHMARK(BM_CaptureGateOn)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CaptureGateOff)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Parecord)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_parecord > 0)
        fmt::print("CPU per minute of capture: both sources, gate on {:.0f} ms, gate off {:.0f} ms; "
                   "parecord (one source) {:.0f} ms; ours/parecord {:.1f}x (gate on), {:.1f}x (gate off)\n",
                   g_gate_on, g_gate_off, g_parecord, g_gate_on / g_parecord, g_gate_off / g_parecord);
    g_backend.reset();
    g_daemon.reset();
    return 0;
}
