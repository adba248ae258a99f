// The sidecar engines against stand-in programs: what whisper and vibeasr are given, how their
// output is read, every way they fail, cancellation, and the engines that refuse on this platform.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/thread.h"
#include "platform/child_process.h"
#include "platform/paths.h"
#include "stt/fake_embedder.h"
#include "stt/stt.h"
#include "support/env_guard.h"

namespace quarn::stt {
namespace {

using namespace std::chrono_literals;

// The whole file as text; a file that cannot be opened gives an empty string.
std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> read_lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Stand-in sidecars in a folder at the front of PATH; Debian's ffmpeg and ffprobe behind them.
class SidecarEngines : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quarn-stt-engines-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        bin = root / "bin";
        models = root / "models";
        fs::create_directories(bin);
        fs::create_directories(models);
        paths = platform::make_fixed_paths(root);
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        audio = root / "meeting.ogg";
        // A one-second tone made by the real ffmpeg serves as the meeting audio for every test.
        auto made = platform::run_child({.program = "ffmpeg",
                                         .args = {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                                                  audio.string()}});
        ASSERT_TRUE(made && made->exit.success());
    }
    void TearDown() override { fs::remove_all(root); }

    // A shell script named `name` that writes its arguments, one a line, to <name>.args beside it
    // and then runs body.
    void put_sidecar(const std::string& name, const std::string& body) {
        // Arguments are recorded before body runs, so a test can check them even when body fails;
        // each run overwrites the .args file.
        fs::path file = bin / name;
        std::ofstream(file) << "#!/bin/sh\nfor arg in \"$@\"; do printf '%s\\n' \"$arg\"; done > \"$0.args\"\n"
                            << body << "\n";
        fs::permissions(file, fs::perms::owner_all);
    }
    // A whisper that writes json_text to <-of>.json (or, with alternate, to <-f>.json).
    void put_whisper(const std::string& json_text, bool alternate = false) {
        // Remembers the arguments after -of and -f; with alternate the output base becomes the wav
        // path itself, so the JSON lands at input.wav.json. The quoted heredoc delimiter keeps the
        // shell from expanding anything in json_text.
        put_sidecar("whisper-cli", std::string("prev=; for a in \"$@\"; do\n"
                                           "  case \"$prev\" in -of) out=$a;; -f) wav=$a;; esac; prev=$a\n"
                                           "done\n") +
                                   (alternate ? "out=\"$wav\"\n" : "") + "cat > \"$out.json\" <<'JSON'\n" +
                                   json_text + "\nJSON\n");
    }
    std::vector<std::string> whisper_args() { return read_lines(bin / "whisper-cli.args"); }
    void put_model(const std::string& name) { std::ofstream(models / name) << "model"; }

    // Creates the model file that the default Whisper configuration expects and points the request
    // at the fixture audio.
    SttRequest whisper_request(WhisperProviderConfig config = {}) {
        put_model("ggml-large-v3-turbo-q5_0.bin");
        return SttRequest{.provider_config = config, .audio_path = audio.string(), .model_dir = models};
    }
    Result<SttOutput> run(const SttRequest& request) {
        // engine_for picks the engine from the request's provider_config.
        return engine_for(request.provider_config).transcribe(*paths, request);
    }

    fs::path root, bin, models, audio;
    std::unique_ptr<platform::Paths> paths;
    testing::EnvGuard path_guard{"PATH"};
};

// Three segments, the last one only whitespace, so the parser must trim texts and drop blank
// segments.
constexpr const char* kTwoSegments = R"({"result": {"language": "en"}, "transcription": [
  {"offsets": {"from": 0, "to": 1500}, "text": " Hello"},
  {"offsets": {"from": 1500, "to": 4000}, "text": "world "},
  {"offsets": {"from": 4000, "to": 4200}, "text": "   "}]})";

TEST_F(SidecarEngines, WhisperGetsTheConvertedAudioLanguageThreadsAndPrompt) {
    put_whisper(kTwoSegments);
    SttRequest request = whisper_request();
    request.language = " EN ";
    request.prior_context = "  meeting notes  ";
    request.hotword_text = "alpha beta";
    auto output = run(request);
    ASSERT_TRUE(output) << output.error();

    auto args = whisper_args();
    // Thirteen arguments: model, converted wav, the JSON output flags and base name, language,
    // thread count and prompt.
    ASSERT_EQ(args.size(), 13u);
    EXPECT_EQ(args[0], "-m");
    EXPECT_EQ(args[1], (models / "ggml-large-v3-turbo-q5_0.bin").string());
    EXPECT_EQ(args[2], "-f");
    // Whisper gets a converted copy in a per-run folder named quarn-stt-..., not the original ogg.
    fs::path wav = args[3];
    EXPECT_EQ(wav.filename(), "input.wav");
    EXPECT_TRUE(wav.parent_path().filename().string().starts_with("quarn-stt-"));
    EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.begin() + 6), (std::vector<std::string>{"-oj", "-of"}));
    EXPECT_EQ(args[6], (wav.parent_path() / "whisper-output").string());
    EXPECT_EQ(std::vector<std::string>(args.begin() + 7, args.end()),
              (std::vector<std::string>{"-l", "en", "-t", thread_count(), "--prompt", "meeting notes alpha beta"}));
    // The per-run folder must be gone once transcription returns.
    EXPECT_FALSE(fs::exists(wav.parent_path())) << "the run folder goes with the run";

    // The text joins the trimmed segment texts with no separator; ids number segments by position,
    // times come from the offsets, and without diarization every segment gets one speaker.
    EXPECT_EQ(output->text, "Helloworld");
    ASSERT_EQ(output->segments.size(), 2u);
    EXPECT_EQ(output->segments[1], (Json{{"id", "seg-2"}, {"text", "world"}, {"startMs", 1500}, {"endMs", 4000},
                                         {"speakerId", "spk-1"}, {"speakerName", "发言人1"}, {"rawSpeaker", "0"}}));
}

TEST_F(SidecarEngines, WhisperWithoutPromptOrLanguage) {
    put_whisper(kTwoSegments);
    ASSERT_TRUE(run(whisper_request()));
    auto args = whisper_args();
    // Without hotwords or prior context the --prompt pair is left out, leaving 11 arguments, and
    // the language falls back to auto.
    ASSERT_EQ(args.size(), 11u);
    EXPECT_EQ(args[8], "auto");
}

TEST_F(SidecarEngines, WhisperOutputUnderTheInputNameAndOtherArrays) {
    // Here transcription is an object, so the parser takes segments instead, whose times are
    // seconds: 1.2345 s is expected as 1234 ms and 2 s as 2000 ms.
    put_whisper(R"({"transcription": {"x": 1}, "segments": [{"start": 1.2345, "end": 2, "text": "only"}]})", true);
    auto output = run(whisper_request());
    ASSERT_TRUE(output) << output.error();
    ASSERT_EQ(output->segments.size(), 1u);
    EXPECT_EQ(output->segments[0]["startMs"], 1234);
    EXPECT_EQ(output->segments[0]["endMs"], 2000);
}

TEST_F(SidecarEngines, WhisperFailures) {
    struct Case {
        std::string script;  // empty: no whisper at all
        std::string error_start, error_end;
    };
    // Rows: no whisper-cli gives the not-found message; a failing run keeps only the "error:
    // failed to read WAV" line of stderr, not the lines around it; exit 0 without JSON names a
    // path ending in input.wav.json; only blank or non-string texts means no speech; a cut-off
    // JSON file must give some nonempty error.
    for (const auto& [script, error_start, error_end] : std::vector<Case>{
             {"", "未找到 whisper-cli（已查找 ", " 和 PATH），请按“离线转写设置”安装它"},
             {"echo 'whisper_init: loading' >&2; echo 'error: failed to read WAV' >&2;"
              " echo 'whisper_print_timings: total' >&2; exit 3",
              "Whisper 转写失败：error: failed to read WAV", ""},
             {"exit 0", "Whisper 未生成转写结果（期望 ", "input.wav.json），音频可能没有可识别的语音"},
             {"prev=; for a in \"$@\"; do [ \"$prev\" = -of ] && out=$a; prev=$a; done; echo '{\"transcription\": "
              "[{\"text\": \"  \"}, {\"text\": 5}]}' > \"$out.json\"",
              "Whisper 未识别到语音，请确认音频不是静音", ""},
             {"prev=; for a in \"$@\"; do [ \"$prev\" = -of ] && out=$a; prev=$a; done; echo '{\"transcription\": [' > "
              "\"$out.json\"",
              "", ""},
         }) {
        // The previous row's script is removed first, so the empty-script row finds no
        // whisper-cli.
        fs::remove(bin / "whisper-cli");
        if (!script.empty()) put_sidecar("whisper-cli", script);
        auto failed = run(whisper_request());
        ASSERT_FALSE(failed) << script;
        EXPECT_TRUE(failed.error().starts_with(error_start)) << failed.error();
        EXPECT_TRUE(failed.error().ends_with(error_end)) << failed.error();
        EXPECT_FALSE(failed.error().empty());
    }
}

TEST_F(SidecarEngines, WhisperRefusesBeforeRunningAnything) {
    put_whisper(kTwoSegments);
    // The small model's file was never created (whisper_request only creates the default one), so
    // the request fails naming that missing file.
    auto missing_model = engine_for(WhisperProviderConfig{.model = WhisperModel::small_q5_1})
                             .transcribe(*paths, SttRequest{.provider_config = WhisperProviderConfig{
                                                                .model = WhisperModel::small_q5_1},
                                                            .audio_path = audio.string(),
                                                            .model_dir = models});
    ASSERT_FALSE(missing_model);
    EXPECT_EQ(missing_model.error(), "Whisper 模型缺失：" + (models / "ggml-small-q5_1.bin").string());

    SttRequest wrong = whisper_request();
    wrong.provider_config = VibeVoiceProviderConfig{};
    // whisper_engine called directly with a VibeVoice configuration refuses instead of
    // transcribing.
    auto mismatch = whisper_engine().transcribe(*paths, wrong);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), "Whisper 适配器收到非 Whisper 配置");

    FakeEmbedder embedder;
    embedder.installed = false;
    SttRequest separated = whisper_request({.campp_diarization = true});
    // Diarization needs an installed speaker embedder; an uninstalled one and none at all give the
    // same refusal.
    for (const SpeakerEmbedder* speakers : {static_cast<const SpeakerEmbedder*>(&embedder),
                                            static_cast<const SpeakerEmbedder*>(nullptr)}) {
        separated.speaker_embedder = speakers;
        auto refused = run(separated);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "声纹模型未安装，请在设置中下载 3D-Speaker 声纹模型");
    }
    // The script always writes an args file when run, so its absence shows that all three refusals
    // came before whisper-cli started.
    EXPECT_FALSE(fs::exists(bin / "whisper-cli.args")) << "whisper never ran";
}

TEST_F(SidecarEngines, WhisperSeparatesSpeakersOnTheSourceAudio) {
    put_whisper(kTwoSegments);
    FakeEmbedder embedder;
    // Each segment gets a different orthogonal embedding, so the two segments must land under
    // different speakers.
    embedder.embeddings = SegmentEmbeddings{{"seg-1", {1, 0}}, {"seg-2", {0, 1}}};
    SttRequest request = whisper_request({.campp_diarization = true});
    request.speaker_embedder = &embedder;
    auto output = run(request);
    ASSERT_TRUE(output) << output.error();
    // The embedder must be given the original audio, not the converted wav.
    EXPECT_EQ(embedder.seen_audio, audio.string());
    EXPECT_EQ(output->segments[0]["speakerId"], "spk-1");
    EXPECT_EQ(output->segments[1]["speakerId"], "spk-2");
    EXPECT_EQ(output->segments[1]["rawSpeaker"], 1);
}

TEST_F(SidecarEngines, CancellingEndsTheSidecarAndItsChildren) {
    // The sidecar leaves a grandchild behind that would keep running without the group's end.
    put_sidecar("whisper-cli", "sleep 60 & echo $! > \"$0.grandchild\"; wait");
    SttRequest request = whisper_request();
    std::stop_source cancel;
    request.stop = cancel.get_token();
    std::thread canceller = core::spawn_named_thread("test-cancel", [&] {
        // Waits up to 30 s (600 × 50 ms) for the grandchild file, then 100 ms more, before
        // requesting stop.
        for (int i = 0; i < 600 && !fs::exists(bin / "whisper-cli.grandchild"); ++i) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(100ms);
        cancel.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto cancelled = run(request);
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Whisper 转写失败：已取消");
    // Twenty seconds is far below the 60-second sleep, so returning in time means the wait was cut
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    pid_t grandchild = std::stoi(read_text(bin / "whisper-cli.grandchild"));
    bool gone = false;
    // Polls for up to 5 s; the grandchild counts as gone when signal 0 fails or its /proc stat
    // shows state Z, since a killed process that nobody has reaped still exists as a zombie.
    for (int i = 0; i < 100 && !gone; ++i, std::this_thread::sleep_for(50ms))
        gone = ::kill(grandchild, 0) != 0 || read_text("/proc/" + std::to_string(grandchild) + "/stat").find(") Z") !=
                                                  std::string::npos;
    EXPECT_TRUE(gone) << "grandchild " << grandchild << " still runs";
}

// ---- VibeVoice ----

class VibeVoice : public SidecarEngines {
protected:
    SttRequest request(std::string hotwords = {}) {
        // Creates the two model files that the VibeVoice engine looks for in model_dir.
        std::ofstream(models / "vibeasr-vae-encoder-i8_s.gguf") << "m";
        std::ofstream(models / "vibeasr-lm-i2_s-embed-q6_k.gguf") << "m";
        return SttRequest{.provider_config = VibeVoiceProviderConfig{},
                          .audio_path = audio.string(),
                          .model_dir = models,
                          .hotword_text = std::move(hotwords)};
    }
    // help: what --help prints; run: what a transcription run does after reading its input line.
    void put_vibeasr(const std::string& help, const std::string& run) {
        // The script answers --help by printing help and exiting; otherwise it reads the wav path
        // from its first input line, records it in .input, exits with 4 if that file is empty or
        // absent, and then runs run.
        put_sidecar("vibeasr", "if [ \"$1\" = --help ]; then printf '%s\\n' '" + help +
                                   "'; exit 0; fi\nread -r wav; printf '%s\\n' \"$wav\" > \"$0.input\"\n"
                                   "[ -s \"$wav\" ] || { echo 'error: cannot open input' >&2; exit 4; }\n" +
                                   run);
    }
};

TEST_F(VibeVoice, ReadsThePathFromInputAndTheTranscriptFromOutput) {
    // Help mentions --no-token-stream, so the engine passes it. Between the markers, lines
    // starting with [ERROR] are dropped, lowercase [error] lines are kept, and the rest are joined
    // with spaces.
    put_vibeasr("usage: vibeasr [--no-token-stream] ---READY---",
                "printf '%s\\n' '---READY---' hello '---ACK---' '[ERROR] lost token' '[error] kept' world '---END---'");
    auto output = run(request("  hot words  "));
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->text, "hello [error] kept world");
    ASSERT_EQ(output->segments.size(), 1u);
    // One segment with zero times holds the whole transcript.
    EXPECT_EQ(output->segments[0], (Json{{"text", "hello [error] kept world"}, {"speakerId", "spk-1"},
                                         {"speakerName", "发言人1"}, {"startMs", 0}, {"endMs", 0}}));
    auto args = read_lines(bin / "vibeasr.args");
    // Hotwords reach --context exactly as given, untrimmed, unlike Whisper's prompt.
    EXPECT_EQ(args, (std::vector<std::string>{"--vae-model", (models / "vibeasr-vae-encoder-i8_s.gguf").string(),
                                              "--lm-model", (models / "vibeasr-lm-i2_s-embed-q6_k.gguf").string(),
                                              "-t", thread_count(), "--max-tokens", "16384", "--greedy",
                                              "--no-token-stream", "--context", "  hot words  "}));
    // Drops the newline that printf added after the recorded path.
    fs::path wav = read_text(bin / "vibeasr.input").substr(0, read_text(bin / "vibeasr.input").size() - 1);
    EXPECT_EQ(wav.filename(), "input.wav");
    EXPECT_FALSE(fs::exists(wav.parent_path())) << "the run folder goes with the run";
}

TEST_F(VibeVoice, HelpProbeRefusesASingleFileSidecar) {
    struct Case {
        std::string help;
        bool refused;
    };
    // Help that names --audio without --no-token-stream is refused before any transcription run;
    // help that includes --no-token-stream, or empty help, goes ahead.
    for (const auto& [help, refused] : std::vector<Case>{{"usage: vibeasr --audio FILE", true},
                                                         {"usage: vibeasr --audio FILE [--no-token-stream]", false},
                                                         {"", false}}) {
        // Removing .input first lets a refused row prove that no run read its input.
        fs::remove(bin / "vibeasr.input");
        put_vibeasr(help, "echo text");
        auto output = run(request());
        EXPECT_EQ(!output, refused) << help;
        if (refused) {
            EXPECT_EQ(output.error(),
                      "离线转写组件与当前引擎不匹配（VibeVoice 组件为单文件模式）。请在设置中删除并重新下载该模型以更新"
                      "组件，或改用 Whisper 引擎。");
            EXPECT_FALSE(fs::exists(bin / "vibeasr.input")) << "no transcription run";
        }
    }
}

TEST_F(VibeVoice, Failures) {
    // Only markers and no text means no speech was recognised.
    put_vibeasr("", "printf '%s\\n' '---READY---' '---END---'");
    auto silent = run(request());
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "VibeVoice 未识别到语音，请确认音频不是静音");

    // Only the "ggml_init: out of memory" line of stderr reaches the message, not the "loading
    // model" line before it.
    put_vibeasr("", "echo 'loading model' >&2; echo 'ggml_init: out of memory' >&2; exit 1");
    auto crashed = run(request());
    ASSERT_FALSE(crashed);
    EXPECT_EQ(crashed.error(), "VibeVoice 转写失败：ggml_init: out of memory");

    // With nothing on stderr, a fixed message stands in place of the reason.
    put_vibeasr("", "exit 1");
    auto quiet = run(request());
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error(), "VibeVoice 转写失败：转写组件未输出原因");

    // The request is built first and a model file deleted afterwards, so the missing-model check
    // has to happen at transcription time.
    SttRequest no_model = request();
    fs::remove(models / "vibeasr-lm-i2_s-embed-q6_k.gguf");
    auto missing = run(no_model);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "VibeVoice 模型缺失：" + (models / "vibeasr-lm-i2_s-embed-q6_k.gguf").string());
}

TEST(WhisperLanguage, KnownCodesByTheirBaseElseAuto) {
    struct Case {
        std::optional<std::string> given;
        std::string language;
    };
    // Codes are trimmed, lowercased and cut at '-' or '_' to their base; bases the engine does not
    // know, here xx and yue, give auto, as do blank and absent input.
    for (const auto& [given, language] : std::vector<Case>{{" EN ", "en"},
                                                           {"en-US", "en"},
                                                           {"zh-CN", "zh"},
                                                           {"PT_br", "pt"},
                                                           {"fa", "fa"},
                                                           {"Auto", "auto"},
                                                           {"xx", "auto"},
                                                           {"yue", "auto"},
                                                           {"  ", "auto"},
                                                           {std::nullopt, "auto"}})
        EXPECT_EQ(whisper_language(given), language) << given.value_or("(none)");
}

TEST(VibeVoiceTranscript, MarkersAndErrorLinesLeaveTheText) {
    // Marker lines and [ERROR] lines are dropped, CRLF endings and surrounding spaces trimmed, and
    // the rest joined with single spaces; input with only markers yields empty text.
    EXPECT_EQ(vibevoice_transcript("---READY---\nhello\r\n---ACK---\n  world  \n---END---\n"), "hello world");
    EXPECT_EQ(vibevoice_transcript("[ERROR] x\n[error] y\n"), "[error] y");
    EXPECT_EQ(vibevoice_transcript("---READY---\n---END---"), "");
}

TEST(UnavailableEngines, RefuseAtOnceWithoutRunningAnything) {
    // A scripted child runner takes over process launching, so any command an engine tried to run
    // would show up in commands.
    auto runner = std::make_shared<platform::ScriptedChildRunner>();
    platform::install_child_runner(runner);
    // These fixed paths point at a folder that must never be created.
    auto paths = platform::make_fixed_paths(fs::temp_directory_path() / "quarn-stt-unavailable");
    struct Case {
        ProviderConfig config;
        std::string key, refusal;
    };
    for (const auto& [config, key, refusal] : std::vector<Case>{
             {MlxProviderConfig{}, "mlx", "MLX 引擎仅支持 macOS（Apple Silicon）。请在设置中改用 FunASR / Whisper。"},
             {Qwen3ProviderConfig{}, "qwen3",
              "Qwen3-ASR（MLX）引擎仅支持 macOS（Apple Silicon）。请在设置中改用 Whisper / VibeVoice。"},
             {MossProviderConfig{}, "moss",
              "MOSS 转写引擎（MLX）仅支持 macOS（Apple Silicon）。请在设置中改用 Whisper / VibeVoice。"},
             {WhisperXProviderConfig{}, "whisperx", "WhisperX 引擎目前仅支持 macOS。请在设置中改用其他引擎。"},
         }) {
        const SttEngine& engine = engine_for(config);
        EXPECT_EQ(engine.name(), key);
        auto refused = engine.transcribe(*paths, SttRequest{.provider_config = config, .audio_path = "/missing.wav"});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), refusal);
    }
    // No engine launched a program or created the folder behind its paths.
    EXPECT_TRUE(runner->commands().empty());
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "quarn-stt-unavailable"));
    // Passing nullptr takes the scripted runner out again for the tests that follow.
    platform::install_child_runner(nullptr);
}

TEST(EngineTable, KeysFollowTheConfigurationVariants) {
    // One configuration per variant, in variant order, so config.index() selects the matching key
    // in kProviderKeys.
    std::vector<ProviderConfig> configs = {FunasrProviderConfig{}, WhisperProviderConfig{}, VibeVoiceProviderConfig{},
                                           MlxProviderConfig{},    Qwen3ProviderConfig{},   MossProviderConfig{},
                                           WhisperXProviderConfig{}};
    for (const ProviderConfig& config : configs) EXPECT_EQ(engine_for(config).name(), kProviderKeys[config.index()]);
}

}  // namespace
}  // namespace quarn::stt
