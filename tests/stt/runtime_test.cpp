// The offline runtime's folder and when it counts as complete: four non-empty regular programs.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "platform/paths.h"
#include "stt/stt.h"

namespace quarn::stt {
namespace {

// Each test gets a fresh temporary folder; put writes a file, with "x" as its default content, and
// put_all writes the four programs a runtime needs.
class RuntimeFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quarn-stt-runtime-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }

    void put(const std::string& name, std::string_view bytes = "x") {
        std::ofstream(root / name, std::ios::binary) << bytes;
    }
    void put_all() {
        for (const char* name : {"whisper-cli", "vibeasr", "ffmpeg", "ffprobe"}) put(name);
    }

    fs::path root;
};

// The runtime folder sits under the data folder, at stt-runtimes, then the version tag, then
// linux-x86_64. The built-in tag starts with "v1.".
TEST_F(RuntimeFolder, IsTheVersionsFolderUnderTheDataFolder) {
    auto paths = platform::make_fixed_paths(root);
    EXPECT_EQ(runtime_dir(*paths, "v2.0.0"), root / "data" / "com.quarn.vellumkit" / "stt-runtimes" / "v2.0.0" / "linux-x86_64");
    EXPECT_TRUE(runtime_version_tag().starts_with("v1."));
}

// All four files must be present and non-empty. An empty file, a folder, or a symbolic link to a
// good regular file each makes the runtime incomplete, so links are not followed.
TEST_F(RuntimeFolder, CompleteOnlyWithEveryFileNonEmptyAndRegular) {
    EXPECT_FALSE(runtime_files_present(root));
    put_all();
    EXPECT_TRUE(runtime_files_present(root));
    EXPECT_TRUE(runtime_ready(root));

    fs::remove(root / "ffprobe");
    EXPECT_FALSE(runtime_files_present(root));
    put("ffprobe", "");
    EXPECT_FALSE(runtime_files_present(root)) << "an empty file";
    fs::remove(root / "ffprobe");
    fs::create_directory(root / "ffprobe");
    EXPECT_FALSE(runtime_files_present(root)) << "a folder";
    fs::remove(root / "ffprobe");
    put("real-ffprobe");
    fs::create_symlink(root / "real-ffprobe", root / "ffprobe");
    EXPECT_FALSE(runtime_files_present(root)) << "a link";
}

// A complete runtime stored under another tag is ready on its own, but it does not make the
// current tag's folder ready.
TEST_F(RuntimeFolder, AnotherVersionsRuntimeDoesNotCount) {
    auto paths = platform::make_fixed_paths(root);
    fs::path old_runtime = runtime_dir(*paths, "v0.9.0");
    fs::create_directories(old_runtime);
    for (const char* name : {"whisper-cli", "vibeasr", "ffmpeg", "ffprobe"})
        std::ofstream(old_runtime / name) << "x";
    EXPECT_TRUE(runtime_ready(old_runtime));
    EXPECT_FALSE(runtime_ready(runtime_dir(*paths, runtime_version_tag())));
}

}  // namespace
}  // namespace quarn::stt
