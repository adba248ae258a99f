// The editor's trim and silence removal of a one-hour recording, by the road a user's click takes:
// `quarn invoke audio_editor_trim` / `audio_editor_remove_silence` on a WAV file, each a whole run
// of the program (start, ffmpeg, the result's duration from ffprobe, the new record stored).
// Beside each, in alternating rounds of the same run, ffmpeg alone with the arguments the editor
// gives it. The summary prints both times and ours/ffmpeg (goal: at most 1.05).

#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "harness/harness.h"

namespace quarn::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 3600;
// What the editor passes ffmpeg for a trim of [60 s, 3540 s) and for silence removal with the
// default threshold, minimum silence and padding.
constexpr double kTrimStart = 60, kTrimEnd = 3540;
const std::string kSilenceFilter =
    "silenceremove=stop_periods=-1:stop_duration=0.6:stop_threshold=-35dB:stop_silence=0.25";

struct Figures {
    double quarn_trim = 0, ffmpeg_trim = 0, quarn_silence = 0, ffmpeg_silence = 0;
};
Figures figures;

// A one-hour 16 kHz mono recording: seven seconds of tone, then three of silence, all along.
const fs::path& recording() {
    static ScratchDir folder = [] {
        auto made = ScratchDir::make("quarn-bench-editor-source", memory_folder());
        if (!made) {
            std::fprintf(stderr, "%s\n", made.error().c_str());
            std::exit(1);
        }
        return std::move(*made);
    }();
    static const fs::path wav = [] {
        fs::path path = folder.path() / "hour.wav";
        platform::ChildCommand ffmpeg{.program = "ffmpeg",
                                      .args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                               fmt::format("aevalsrc=0.5*sin(2*PI*440*t)*lt(mod(t\\,10)\\,7):s=16000:d={}",
                                                           kSeconds),
                                               "-c:a", "pcm_s16le", path.string()}};
        if (auto made = timed_run(ffmpeg); !made) {
            std::fprintf(stderr, "making the recording (Debian package ffmpeg): %s\n", made.error().c_str());
            std::exit(1);
        }
        return path;
    }();
    return wav;
}

// Each round runs Quarn's command and then ffmpeg alone, each in a fresh folder (output and, for
// Quarn, its data folder), so both see the same load; the mean wall seconds of each, or false when
// a run failed (with the reason).
template <typename Ours, typename Reference>
bool alternate(benchmark::State& state, Ours ours, Reference reference, double& ours_seconds, double& reference_seconds) {
    double totals[2] = {0, 0};
    for (auto _ : state) {
        int side = 0;
        for (const auto& command : {ours, reference}) {
            auto folder = ScratchDir::make("quarn-bench-editor-run", memory_folder());
            if (!folder) {
                state.SkipWithError(folder.error().c_str());
                return false;
            }
            auto took = timed_run(command(folder->path()));
            if (!took) {
                state.SkipWithError(took.error().c_str());
                return false;
            }
            totals[side++] += *took;
        }
    }
    ours_seconds = totals[0] / double(state.iterations());
    reference_seconds = totals[1] / double(state.iterations());
    return true;
}

platform::ChildCommand quarn_invoke(const fs::path& data_home, std::string command, std::string arguments) {
    return {.program = QUARN_PROGRAM,
            .args = {"invoke", std::move(command), std::move(arguments)},
            .env = {{"XDG_DATA_HOME", data_home.string()}, {"HOME", data_home.string()}}};
}

platform::ChildCommand ffmpeg_alone(std::vector<std::string> edit, const fs::path& folder) {
    std::vector<std::string> args = {"-y", "-xerror"};
    args.insert(args.end(), edit.begin(), edit.end());
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k", "file:" + (folder / "out.m4a").string()});
    return {.program = "ffmpeg", .args = std::move(args)};
}

using MakeCommand = std::function<platform::ChildCommand(const fs::path&)>;

void BM_Trim(benchmark::State& state) {
    const std::string source = recording().string();
    const MakeCommand ours = [&](const fs::path& folder) {
        return quarn_invoke(folder, "audio_editor_trim",
                            fmt::format(R"({{"source":"{}","startSec":{},"endSec":{}}})", source, kTrimStart, kTrimEnd));
    };
    const MakeCommand reference = [&](const fs::path& folder) {
        return ffmpeg_alone({"-ss", fmt::format("{}", kTrimStart), "-to", fmt::format("{}", kTrimEnd), "-i",
                             "file:" + source, "-map", "0:a:0"},
                            folder);
    };
    alternate(state, ours, reference, figures.quarn_trim, figures.ffmpeg_trim);
}

void BM_RemoveSilence(benchmark::State& state) {
    const std::string source = recording().string();
    const MakeCommand ours = [&](const fs::path& folder) {
        return quarn_invoke(folder, "audio_editor_remove_silence", fmt::format(R"({{"source":"{}"}})", source));
    };
    const MakeCommand reference = [&](const fs::path& folder) {
        return ffmpeg_alone({"-i", "file:" + source, "-map", "0:a:0", "-af", kSilenceFilter}, folder);
    };
    alternate(state, ours, reference, figures.quarn_silence, figures.ffmpeg_silence);
}

BENCHMARK(BM_Trim)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RemoveSilence)->Unit(benchmark::kMillisecond)->Iterations(3);

void summary() {
    auto line = [](const char* edit, double ours, double reference) {
        if (ours > 0 && reference > 0)
            std::printf("%s of one hour: quarn invoke %.0f ms, ffmpeg alone %.0f ms, ours/ffmpeg %.3f (goal <= 1.05)\n",
                        edit, ours * 1e3, reference * 1e3, ours / reference);
    };
    line("trim", figures.quarn_trim, figures.ffmpeg_trim);
    line("silence removal", figures.quarn_silence, figures.ffmpeg_silence);
}

}  // namespace
}  // namespace quarn::bench

int main(int argc, char** argv) { return quarn::bench::run_benchmarks(argc, argv, quarn::bench::summary); }
