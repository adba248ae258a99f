// The engines' environments and the script runner against a fake interpreter: a shell script that
// logs each call with its environment and answers version queries, import probes, venv creation,
// pip and script runs from files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "logging/logging.h"
#include "platform/paths.h"
#include "python_bridge/python_bridge.h"
#include "support/env_guard.h"

namespace quarn::python_bridge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One logged run of the fake: the name it was started under, its arguments, and the environment it
// recorded.
struct Call {
    std::string program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

// getline drops a final empty part: "a,b," gives two parts and an empty text gives none.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator)) parts.push_back(part);
    return parts;
}

// Each test gets a temporary root with bin for the fakes, home for the fake's answer files and
// log, and the data folder of the fixed paths.
class FakeInterpreter : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quarn-python-env-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        fs::create_directories(root / "bin");
        fs::create_directories(root / "home");
        paths = platform::make_fixed_paths(root);
        // Overrides inherited from the outer environment would bypass the interpreter search these
        // tests check.
        for (const char* variable : {"QUARN_FUNASR_PYTHON", "QUARN_SHERPA_PYTHON", "QUARN_MLX_PYTHON", "QUARN_WHISPERX_PYTHON"})
            unsetenv(variable);
        setenv("FAKE_PYTHON_HOME", (root / "home").c_str(), 1);
        // PATH holds the fakes and the few tools they use, never the system's interpreters.
        fs::create_directories(root / "tools");
        for (const char* tool : {"basename", "cat", "cp", "mkdir", "sleep"})
            fs::create_symlink(fs::path("/bin") / tool, root / "tools" / tool);
        setenv("PATH", ((root / "bin").string() + ":" + (root / "tools").string()).c_str(), 1);
        // Cleared so that the logs show "unset" unless the code under test sets them itself.
        for (const char* variable : {"MODELSCOPE_CACHE", "HF_HOME", "HF_HUB_OFFLINE"}) unsetenv(variable);
    }
    void TearDown() override { fs::remove_all(root); }

    // Puts the fake on PATH under a name.
    void install(const std::string& name) {
        // copy_file keeps the script's permissions, so the fake stays executable; installing the
        // same name twice throws.
        fs::copy_file(QUARN_SOURCE_DIR "/tests/python_bridge/fake_python.sh", root / "bin" / name);
    }
    // The file name picks the step of the fake and the text gives its answer, for example
    // version-exit with 1 makes version queries fail.
    void answer(const std::string& file, std::string_view text) { std::ofstream(root / "home" / file) << text; }
    // The tests expect environments to be created and found below this folder.
    fs::path data() const { return root / "data" / "com.quarn.vellumkit"; }
    // A ready environment in the data folder, as if created before.
    std::string existing_venv(const std::string& name) {
        fs::create_directories(data() / name / "bin");
        fs::copy_file(QUARN_SOURCE_DIR "/tests/python_bridge/fake_python.sh", data() / name / "bin" / "python");
        return (data() / name / "bin" / "python").string();
    }

    // One log line per call: records are split on 0x1e; the first record's words, split on 0x1f,
    // give the program and its arguments, and later records are NAME=value pairs. A missing log
    // gives no calls.
    std::vector<Call> calls() const {
        std::vector<Call> result;
        std::ifstream log(root / "home" / "log");
        for (std::string line; std::getline(log, line);) {
            auto records = split(line, '\x1e');
            auto words = split(records[0], '\x1f');
            Call call{words[0], {words.begin() + 1, words.end()}, {}};
            for (std::size_t i = 1; i < records.size(); ++i) {
                auto equals = records[i].find('=');
                // Split at the first '=', so a value may itself contain '='.
                call.env[records[i].substr(0, equals)] = records[i].substr(equals + 1);
            }
            result.push_back(std::move(call));
        }
        return result;
    }

    // Members are built when the fixture is constructed, which is before SetUp changes these
    // variables.
    testing::EnvGuard path_guard{"PATH"}, home_guard{"FAKE_PYTHON_HOME"};
    testing::EnvGuard overrides[4] = {testing::EnvGuard("QUARN_FUNASR_PYTHON"), testing::EnvGuard("QUARN_SHERPA_PYTHON"),
                                      testing::EnvGuard("QUARN_MLX_PYTHON"), testing::EnvGuard("QUARN_WHISPERX_PYTHON")};
    fs::path root;
    std::unique_ptr<platform::Paths> paths;
};

const std::vector<std::string> kInstallFlags = {"install", "--quiet", "--disable-pip-version-check"};

// Expected pip argument lists: the prefix ("-m", "pip" when the interpreter runs pip, empty when
// pip itself is the program), then the three install flags, then the packages.
std::vector<std::string> pip_args(std::vector<std::string> prefix, std::vector<std::string> packages) {
    prefix.insert(prefix.end(), kInstallFlags.begin(), kInstallFlags.end());
    prefix.insert(prefix.end(), packages.begin(), packages.end());
    return prefix;
}

TEST_F(FakeInterpreter, OverrideIsTakenAsItStandsAndItsStartFailsWithTheStepsText) {
    setenv("QUARN_FUNASR_PYTHON", (root / "missing-python").c_str(), 1);
    // The override names a file that does not exist, yet it is returned as it stands; only running
    // it fails.
    EXPECT_EQ(find_or_create_venv(*paths, Environment::funasr).value(), (root / "missing-python").string());
    auto run = run_funasr_script(*paths, {"script.py"}, root);
    ASSERT_FALSE(run);
    EXPECT_THAT(run.error(), StartsWith("无法运行 FunASR Python："));
    EXPECT_FALSE(fs::exists(data() / "funasr-venv")) << "an override never creates an environment";
}

TEST_F(FakeInterpreter, InterpretersAreTriedInOrderAndThoseFailingTheirVersionQueryPassedOver) {
    install("python");
    install("python3");
    // Both fakes are tried and logged, python before python3, and both are rejected, so no
    // environment is made.
    answer("version-exit", "1");  // each prints a version, then fails
    EXPECT_EQ(find_or_create_venv(*paths, Environment::funasr).error(), "未找到可用的 python3 解释器");
    auto log = calls();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].program, "python");
    EXPECT_EQ(log[1].program, "python3");
    EXPECT_FALSE(fs::exists(data() / "funasr-venv"));
}

TEST_F(FakeInterpreter, CreationUsesTheFirstInterpreterThatAnswers) {
    install("python3");
    std::ofstream(root / "bin" / "python") << "#!/bin/sh\necho 'Python 2.7'\nexit 1\n";
    // ofstream creates the file without execute bits, and owner_all adds them.
    fs::permissions(root / "bin" / "python", fs::perms::owner_all);

    logging::LineCapture lines;
    auto python = find_or_create_venv(*paths, Environment::funasr);
    ASSERT_TRUE(python) << python.error();
    fs::path venv = data() / "funasr-venv";
    EXPECT_EQ(*python, (venv / "bin" / "python").string());
    auto log = calls();
    ASSERT_EQ(log.size(), 2u) << "python is passed over (it does not log)";
    EXPECT_THAT(log[0].args, ElementsAre("--version"));
    EXPECT_EQ(log[0].program, "python3");
    EXPECT_THAT(log[1].args, ElementsAre("-m", "venv", venv.string()));
    EXPECT_THAT(lines.lines(), ::testing::Contains(HasSubstr("[stt] 创建 funasr-venv 虚拟环境（python3）：" + venv.string())));

    // Found by its interpreter file from now on: nothing runs.
    EXPECT_EQ(find_or_create_venv(*paths, Environment::funasr).value(), *python);
    // Still two entries: the second lookup started no process.
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(FakeInterpreter, CreationFailuresNameTheirEnvironment) {
    struct Row {
        Environment environment;
        const char* file;  // the answer that fails
        std::string expected;
    };
    // One failing answer per row; venv-exit rows fail creation for each environment, and pip-exit
    // rows exist only for mlx and whisperx, which install as part of creation, as the test at 493
    // shows.
    const Row rows[] = {
        {Environment::sherpa, "venv-exit", "创建 sherpa-venv 虚拟环境失败"},
        {Environment::funasr, "venv-exit", "创建 funasr-venv 虚拟环境失败"},
        {Environment::mlx, "venv-exit", "创建 MLX 虚拟环境失败"},
        {Environment::whisperx, "venv-exit", "创建 WhisperX 虚拟环境失败"},
        {Environment::mlx, "pip-exit", "安装 mlx-whisper 失败（请检查网络，或手动安装到 .venv-mlx）"},
        {Environment::whisperx, "pip-exit", "安装 whisperx 失败（请检查网络，或手动安装到 .venv-whisperx）"},
    };
    install("python3");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        // Clears venvs from earlier rows, so every row creates its environment again.
        fs::remove_all(data());
        answer(row.file, "1");
        auto python = find_or_create_venv(*paths, row.environment);
        ASSERT_FALSE(python);
        EXPECT_EQ(python.error(), row.expected);
        // Otherwise this answer would fail the next row at the wrong step.
        fs::remove(root / "home" / row.file);
    }
}

TEST_F(FakeInterpreter, WithoutAnyInterpreterEachEnvironmentSaysSo) {
    // No fake is installed and PATH holds only the tools, so no interpreter answers; each
    // environment words this differently.
    EXPECT_EQ(find_or_create_venv(*paths, Environment::sherpa).error(), "未找到可用的 python3 解释器");
    EXPECT_EQ(find_or_create_venv(*paths, Environment::whisperx).error(),
              "未找到可用的 python3 解释器（whisperx 需要 3.10–3.13）");
    auto mlx = find_or_create_venv(*paths, Environment::mlx);
    ASSERT_FALSE(mlx);
    EXPECT_THAT(mlx.error(), StartsWith("无法创建 MLX 虚拟环境（python3 不可用）："));
}

TEST_F(FakeInterpreter, MlxAndWhisperXInstallWithTheirOwnPipOnlyWhenCreated) {
    install("python3.11");
    install("python3");
    auto whisperx = ensure_whisperx_python(*paths);
    ASSERT_TRUE(whisperx) << whisperx.error();
    auto mlx = ensure_mlx_python(*paths);
    ASSERT_TRUE(mlx) << mlx.error();
    auto log = calls();
    // whisperx makes three calls (version query, venv, pip) and mlx makes two (venv, pip); in
    // both, pip is run as its own program, not through -m.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].program, "python3.11") << "python3.12 is missing, so 3.11 answers first";
    EXPECT_THAT(log[1].args, ElementsAre("-m", "venv", (data() / "whisperx-venv").string()));
    EXPECT_EQ(log[2].program, "pip");
    EXPECT_EQ(log[2].args, pip_args({}, {"whisperx", "imageio-ffmpeg"}));
    EXPECT_EQ(log[3].program, "python3");
    EXPECT_THAT(log[3].args, ElementsAre("-m", "venv", (data() / "mlx-venv").string())) << "no trial run for MLX";
    EXPECT_EQ(log[4].args, pip_args({}, {"mlx-whisper", "imageio-ffmpeg"}));

    // No new log entry: an existing MLX environment skips creation and install.
    EXPECT_EQ(ensure_mlx_python(*paths).value(), *mlx);
    EXPECT_EQ(calls().size(), 5u) << "an existing environment installs nothing";
}

TEST_F(FakeInterpreter, FunasrScriptWithItsPackagesImportableStartsTheProbeAndTheScript) {
    std::string python = existing_venv("funasr-venv");
    // The script's output is expected back byte for byte, including the non-JSON "loading" line.
    answer("script-stdout", "loading\n{\"text\":\"你好\"}\n");
    auto out = run_funasr_script(*paths, {"funasr_transcribe.py", "a.wav"}, root / "models");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "loading\n{\"text\":\"你好\"}\n");
    auto log = calls();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_THAT(log[0].args, ElementsAre("-c", "import funasr, torch, modelscope"));
    // The import probe runs without the cache variable; only the script gets it.
    EXPECT_EQ(log[0].env["MODELSCOPE_CACHE"], "unset");
    EXPECT_THAT(log[1].args, ElementsAre("funasr_transcribe.py", "a.wav"));
    EXPECT_EQ(log[1].env["MODELSCOPE_CACHE"], (root / "models").string());
    EXPECT_EQ(log[1].env["HF_HOME"], "unset") << "FunASR gets the ModelScope cache alone";
}

TEST_F(FakeInterpreter, FunasrInstallsTorchThenItsPackagesWhenTheProbeFails) {
    existing_venv("funasr-venv");
    // A failing probe makes torch install first, then the FunASR packages, both through -m pip,
    // before the script runs: four calls in all.
    answer("probe-exit", "1");
    logging::LineCapture lines;
    ASSERT_TRUE(run_funasr_script(*paths, {"s.py"}, root));
    auto log = calls();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].args, pip_args({"-m", "pip"}, {"torch", "torchaudio", "--index-url", "https://download.pytorch.org/whl/cpu"}));
    EXPECT_EQ(log[2].args, pip_args({"-m", "pip"}, {"funasr", "modelscope", "librosa", "soundfile"}));
    EXPECT_THAT(log[3].args, ElementsAre("s.py"));
    EXPECT_THAT(lines.lines(), ::testing::Contains(HasSubstr("[stt] 首次使用 FunASR 引擎，安装 CPU 版 torch…")));
    EXPECT_THAT(lines.lines(), ::testing::Contains(HasSubstr("[stt] 安装 FunASR 依赖…")));
}

TEST_F(FakeInterpreter, InstallFailuresStopAtTheStepThatFailed) {
    existing_venv("funasr-venv");
    answer("probe-exit", "1");
    // The expectations below show that each pip-exit-* answer fails only the install whose first
    // package it names.
    answer("pip-exit-torch", "1");
    auto torch = run_funasr_script(*paths, {"s.py"}, root);
    ASSERT_FALSE(torch);
    EXPECT_EQ(torch.error(), "安装 CPU 版 torch 失败，请检查网络后重试");
    // The probe and the failed torch install.
    EXPECT_EQ(calls().size(), 2u) << "the second install is not attempted";

    fs::remove(root / "home" / "pip-exit-torch");
    answer("pip-exit-funasr", "1");
    EXPECT_EQ(run_funasr_script(*paths, {"s.py"}, root).error(), "安装 FunASR 依赖失败，请检查网络后重试");

    existing_venv("sherpa-venv");
    answer("pip-exit-sherpa-onnx", "1");
    EXPECT_EQ(ensure_sherpa_python(*paths).error(), "安装 sherpa-onnx 失败（请检查网络，或手动安装到声纹虚拟环境）");
}

TEST_F(FakeInterpreter, FunasrFailuresCarryStandardErrorOrTheExitStatus) {
    existing_venv("funasr-venv");
    answer("script-exit", "3");
    // Without standard error, the message carries the exit status; with it, the trimmed text of
    // standard error replaces it, with blank lines and outer spaces removed.
    EXPECT_EQ(run_funasr_script(*paths, {"s.py"}, root).error(), "FunASR exited with exit code: 3");
    answer("script-stderr", "\n  Traceback: model missing \n\n");
    EXPECT_EQ(run_funasr_script(*paths, {"s.py"}, root).error(), "Traceback: model missing");
}

TEST_F(FakeInterpreter, SherpaInstallsItsPackagesWhenTheyDoNotImport) {
    std::string python = existing_venv("sherpa-venv");
    answer("probe-exit", "1");
    // The existing interpreter path is still returned after installing: one probe and one -m pip
    // install.
    EXPECT_EQ(ensure_sherpa_python(*paths).value(), python);
    auto log = calls();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_THAT(log[0].args, ElementsAre("-c", "import sherpa_onnx, imageio_ffmpeg"));
    EXPECT_EQ(log[1].args, pip_args({"-m", "pip"}, {"sherpa-onnx", "imageio-ffmpeg"}));
}

TEST_F(FakeInterpreter, MossAndQwen3ProbeOfflineAndInstallTheirPackages) {
    std::string python = existing_venv("mlx-venv");
    // A copy of the fake named pip lets the qwen3 install run as the pip beside the interpreter,
    // while the moss install goes through -m pip.
    fs::copy_file(python, data() / "mlx-venv" / "bin" / "pip");
    answer("probe-exit", "1");
    ASSERT_TRUE(ensure_moss_dependencies(python));
    ASSERT_TRUE(ensure_qwen3_dependencies(python));
    auto log = calls();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_THAT(log[0].args, ElementsAre("-c", "import mlx_lm, tokenizers, soundfile, imageio_ffmpeg"));
    EXPECT_EQ(log[0].env["HF_HUB_OFFLINE"], "1");
    EXPECT_EQ(log[1].args, pip_args({"-m", "pip"}, {"mlx-lm", "tokenizers", "soundfile", "imageio-ffmpeg"}));
    EXPECT_THAT(log[2].args, ElementsAre("-c", "import mlx_qwen3_asr"));
    EXPECT_EQ(log[2].env["HF_HUB_OFFLINE"], "1");
    EXPECT_EQ(log[3].program, "pip") << "the pip beside the interpreter";
    EXPECT_EQ(log[3].args, pip_args({}, {"mlx-qwen3-asr", "imageio-ffmpeg", "modelscope"}));

    // probe-exit is still set, so both try to install and both installs now fail.
    answer("pip-exit", "1");
    EXPECT_EQ(ensure_moss_dependencies(python).error(), "安装 MOSS 转写依赖失败（请检查网络，或手动安装到 MLX 虚拟环境）");
    EXPECT_EQ(ensure_qwen3_dependencies(python).error(), "安装 mlx-qwen3-asr 失败（请检查网络，或手动安装到 MLX 虚拟环境）");
    // With the probe succeeding, no install is attempted even though pip-exit is still set.
    fs::remove(root / "home" / "probe-exit");
    EXPECT_TRUE(ensure_qwen3_dependencies(python)) << "importable: nothing to install";
}

TEST_F(FakeInterpreter, BridgeRunsWithBothCachesAndAnswersStandardOutput) {
    std::string python = existing_venv("mlx-venv");
    answer("script-stdout", "{\"ok\":true}\n");
    auto out = run_python_bridge(python, {"/x/mlx_transcribe.py", "--download-models"}, root / "cache");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "{\"ok\":true}\n");
    auto log = calls();
    ASSERT_EQ(log.size(), 1u);
    // Unlike the FunASR runner, the bridge sets both caches to the same folder.
    EXPECT_EQ(log[0].env["MODELSCOPE_CACHE"], (root / "cache").string());
    EXPECT_EQ(log[0].env["HF_HOME"], (root / "cache").string());
}

TEST_F(FakeInterpreter, BridgeFailureLogsTheLastTwentyLinesAndAnswersThemAll) {
    std::string python = existing_venv("mlx-venv");
    std::string err;
    for (int i = 1; i <= 50; ++i) err += "line " + std::to_string(i) + "\n";
    answer("script-stderr", err);
    answer("script-exit", "1");
    logging::LineCapture lines;
    auto out = run_python_bridge(python, {"/x/whisperx_transcribe.py"}, root);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error() + "\n", err);
    std::string logged;
    for (const auto& line : lines.lines())
        if (line.find("[stt] Python 桥 whisperx_transcribe.py 异常退出（exit code: 1）：") != std::string::npos) logged = line;
    ASSERT_FALSE(logged.empty());
    EXPECT_THAT(logged, HasSubstr("：line 31\nline 32"));
    EXPECT_THAT(logged, ::testing::EndsWith("line 50"));
    EXPECT_THAT(logged, ::testing::Not(HasSubstr("line 30\n")));

    fs::remove(root / "home" / "script-stderr");
    // Without standard error, the message falls back to the exit status.
    EXPECT_EQ(run_python_bridge(python, {"/x/whisperx_transcribe.py"}, root).error(), "MLX 进程退出：exit code: 1");
}

TEST_F(FakeInterpreter, BridgeWithoutArgumentsIsLabelledPython) {
    logging::LineCapture lines;
    // With no arguments there is no script name, so the bridge is labelled python in the log.
    auto out = run_python_bridge((root / "no-such-python").string(), {}, root);
    ASSERT_FALSE(out);
    EXPECT_THAT(lines.lines(), ::testing::Contains(HasSubstr("[stt] 无法启动 Python 桥 python（" + (root / "no-such-python").string() + "）：")));
}

TEST_F(FakeInterpreter, OutputThatIsNotUtf8IsRefused) {
    std::string python = existing_venv("mlx-venv");
    // 0xFF never occurs in valid UTF-8, so this output has to be refused.
    answer("script-stdout", "{\"text\":\"\xff\"}\n");
    auto out = run_python_bridge(python, {"s.py"}, root);
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error(), HasSubstr("utf-8"));
}

TEST_F(FakeInterpreter, CancelledRunEndsTheScript) {
    std::string python = existing_venv("mlx-venv");
    // ofstream truncates the copied fake, which keeps its execute bit; exec makes sleep take the
    // shell's pid, so ending that pid ends the sleep.
    std::ofstream(data() / "mlx-venv" / "bin" / "python") << "#!/bin/sh\nexec sleep 30\n";
    std::stop_source stop;
    // Stop is requested before the call, so the run must end well before the 30 s sleep does.
    stop.request_stop();
    auto started = std::chrono::steady_clock::now();
    auto out = run_python_bridge(python, {"s.py"}, root, {.stop = stop.get_token()});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Python 桥 s.py 已取消");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // A 200 ms limit ends the same script with a different message.
    auto limited = run_python_bridge(python, {"s.py"}, root, {.time_limit = std::chrono::milliseconds(200)});
    ASSERT_FALSE(limited);
    EXPECT_THAT(limited.error(), HasSubstr("未结束"));
}

}  // namespace
}  // namespace quarn::python_bridge
