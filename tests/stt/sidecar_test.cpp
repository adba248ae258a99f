// Finding a sidecar: each program in the runtime folder of this version first, then PATH; audio inputs that ffmpeg
// and ffprobe may be handed.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "platform/paths.h"
#include "stt/stt.h"
#include "support/env_guard.h"

namespace quarn::stt {
namespace {

// Each test gets a fresh temporary root with fixed paths over it. It also gets the runtime folder
// that resolve_sidecar searches for this version's tag, and an empty root/bin that stands in for
// PATH.
class Sidecars : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quarn-stt-sidecar-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place inside pattern's buffer, so pattern names the
        // created folder afterwards. A null result stops the test before anything else is made.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        paths = platform::make_fixed_paths(root);
        runtime = runtime_dir(*paths, runtime_version_tag());
        fs::create_directories(runtime);
        fs::create_directories(root / "bin");
    }
    void TearDown() override { fs::remove_all(root); }

    // Writes a shell script that exits 0 and gives the owner read, write and execute rights,
    // because a runtime entry without execute rights is skipped.
    static void put_program(const fs::path& file) {
        std::ofstream(file) << "#!/bin/sh\nexit 0\n";
        fs::permissions(file, fs::perms::owner_all);
    }
    void fill_runtime() {
        for (const char* name : {"whisper-cli", "vibeasr", "ffmpeg", "ffprobe"}) put_program(runtime / name);
    }

    fs::path root, runtime;
    std::unique_ptr<platform::Paths> paths;
    // Restores PATH when the fixture is destroyed, after TearDown, so the setenv calls made in one
    // test never reach later tests.
    testing::EnvGuard path_guard{"PATH"};
};

TEST_F(Sidecars, RuntimeFolderComesBeforePath) {
    put_program(root / "bin" / "whisper-cli");
    ::setenv("PATH", (root / "bin").c_str(), 1);
    fill_runtime();
    // The name "whisper" resolves to the whisper-cli program. The runtime copy wins even though
    // root/bin on PATH also holds one.
    EXPECT_EQ(resolve_sidecar(*paths, "whisper").value(), runtime / "whisper-cli");
}

TEST_F(Sidecars, EachProgramIsFoundOnItsOwn) {
    // whisper.cpp's program alone in the runtime folder serves; nothing else of the archive is needed.
    ::setenv("PATH", (root / "bin").c_str(), 1);
    put_program(runtime / "whisper-cli");
    EXPECT_EQ(resolve_sidecar(*paths, "whisper").value(), runtime / "whisper-cli");
    fs::remove(runtime / "whisper-cli");

    // A plain "whisper" is another program (other arguments): never taken for whisper.cpp's.
    put_program(root / "bin" / "whisper");
    put_program(runtime / "whisper");
    auto missing = resolve_sidecar(*paths, "whisper");
    ASSERT_FALSE(missing);
    // With only plain "whisper" programs present, the error names whisper-cli and the runtime
    // folder that was searched.
    EXPECT_EQ(missing.error(), "未找到 whisper-cli（已查找 " + runtime.string() + " 和 PATH），请按“离线转写设置”安装它");

    put_program(root / "bin" / "whisper-cli");
    // Once PATH holds whisper-cli and the runtime folder does not, the PATH copy is returned.
    EXPECT_EQ(resolve_sidecar(*paths, "whisper").value(), root / "bin" / "whisper-cli");
}

TEST_F(Sidecars, NonExecutableRuntimeEntryIsSkipped) {
    fill_runtime();
    fs::permissions(runtime / "ffprobe", fs::perms::owner_read | fs::perms::owner_write);
    ::setenv("PATH", (root / "bin").c_str(), 1);
    // The owner keeps only read and write, so the ffprobe entry is passed over, and the empty
    // root/bin on PATH has none.
    EXPECT_FALSE(resolve_sidecar(*paths, "ffprobe"));
    EXPECT_FALSE(resolve_sidecar(*paths, "../ffprobe")) << "names are program names, never paths";
}

TEST(SidecarThreads, AtMostEight) {
    int threads = std::stoi(thread_count());
    EXPECT_GE(threads, 1);
    EXPECT_LE(threads, 8);
}

TEST_F(Sidecars, MediaInputIsAnExistingLocalFileWithTheFilePrefix) {
    fs::path audio = root / "a b:c.wav";
    std::ofstream(audio) << "RIFF";
    EXPECT_EQ(media_input_argument(audio.string()).value(), "file:" + audio.string());

    // The working directory is restored before value() is read, because value() on a refusal would
    // throw and leave the directory changed.
    fs::path working = fs::current_path();
    fs::current_path(root);
    auto relative = media_input_argument("a b:c.wav");
    fs::current_path(working);
    EXPECT_EQ(relative.value(), "file:" + audio.string());

    struct Refused {
        std::string path, error;
    };
    // Each case is refused with its own text: a missing path, an empty path, a folder, a device,
    // URL-like and protocol-prefixed inputs, an already prefixed path and an option-like argument.
    for (const auto& [path, error] : std::vector<Refused>{
             {(root / "missing.wav").string(), "音频文件不存在：" + (root / "missing.wav").string()},
             {root.string(), "音频路径不是文件：" + root.string()},
             {"/dev/null", "音频路径不是文件：/dev/null"},
             {"http://example.invalid/a.wav", "音频路径不是本地文件：http://example.invalid/a.wav"},
             {"concat:a.wav|b.wav", "音频路径不是本地文件：concat:a.wav|b.wav"},
             {"file:a b:c.wav", "音频路径不是本地文件：file:a b:c.wav"},
             {"-i", "音频路径不是本地文件：-i"},
             {"", "音频文件不存在：（空路径）"},
         }) {
        auto refused = media_input_argument(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error(), error);
    }
}

}  // namespace
}  // namespace quarn::stt
