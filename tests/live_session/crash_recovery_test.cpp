// A session killed with SIGKILL in the middle of recording: this test binary runs itself as the
// recording child, kills it once its microphone track grows, and recovers the folder it left.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "capture_test_support.h"
#include "core/runtime.h"
#include "host/headless_window_host.h"
#include "live_session/live_session_fixture.h"
#include "platform/audio_backend_scripted.h"
#include "platform/paths.h"
#include "store/store.h"
#include "support/process.h"
#include "wav_test_support.h"

// Runs this test binary twice to check crash recovery. The parent test copies its own environment,
// adds the child root variable pointing at a headless app root, and relaunches itself filtered to
// the child test. The child starts a mic-only session named "killed" and records into that root
// until it is killed. The parent waits until mic.wav holds more than 2 s of audio, kills the child
// with SIGKILL, and then lists and recovers the session through a new manager. It finishes by
// checking the recovered track, its duration and the stored record. Each test checks this variable
// first, so in any one process only one of the two runs its body.
extern char** environ;

namespace quarn::live_translation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::AudioFlow;
using platform::AudioRole;
// If this variable is set, the process takes the child role. Its value is the app root the child
// records under.
constexpr const char* kChildRoot = "QUARN_LIVE_CRASH_CHILD";

// Returns 0 when the file is missing or unreadable, so polling before the child has created
// mic.wav reads as empty instead of throwing.
std::uintmax_t size_of(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

// Runs only as the child of the test below: records into the given root until it is killed.
TEST(LiveCrashChild, RecordsUntilKilled) {
    const char* root = std::getenv(kChildRoot);
    if (!root) GTEST_SKIP() << "runs only as the child of the crash test";
    // One mono 48 kHz capture device is set as the communications default, so the session's "mic"
    // source resolves to it.
    auto backend = std::make_shared<platform::ScriptedAudioBackend>();
    backend->add_device({"mic", "Mic", AudioFlow::capture, 1, 48000, false});
    backend->set_default(AudioFlow::capture, AudioRole::communications, "mic");
    auto runtime = std::make_shared<core::Runtime>(core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    host::AppHandle app(host::AppOptions{platform::make_fixed_paths(root), std::make_shared<host::HeadlessWindowHost>(), runtime});
    auto manager = std::make_shared<LiveTranslationManager>();
    app.manage(manager);
    LifecycleOptions options;
    options.capture.backend = backend;
    manager->runner().options = std::make_shared<LifecycleOptions>(options);
    // The feeder supplies the scripted mic's audio. It lives until the test ends, so the track
    // keeps growing through the sleep below until the parent kills the process.
    audio::capture_test::Feeder feeder(*backend, "mic", 1);
    StartRequest request;
    request.session_id = "killed";
    request.title = "Killed";
    request.source_language = "en";
    request.target_language = "zh";
    request.audio_sources = {"mic"};
    ASSERT_TRUE(start_session(app, *manager, request));
    std::this_thread::sleep_for(60s);  // the parent kills it long before
}

TEST(LiveCrash, AKilledSessionIsRecoveredWithTheAudioItWrote) {
    if (std::getenv(kChildRoot)) GTEST_SKIP() << "the child runs the other test";
    quarn::testing::Environment env;
    // Copies every NAME=VALUE entry of the parent's environment, splitting at the first '=', so
    // the child inherits the same settings with the child root added on top.
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (auto equals = text.find('='); equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    host::testing::HeadlessApp host;
    env[kChildRoot] = host.root.string();
    // Derived from the parent's paths, which share the root handed to the child, so both processes
    // agree on where the session folder is.
    const fs::path folder = session_folder(host.app.paths(), "killed").value();
    quarn::testing::RunningProgram child;
    // Relaunches this same executable, found through /proc/self/exe, with a filter so that only
    // the child test runs.
    child.start({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=LiveCrashChild.*"}, env, 0ms);
    // The threshold is 44 header bytes plus 64,000 data bytes. At 16 kHz with 2 bytes per frame
    // that is 32,000 bytes per second, so 2 s of audio.
    ASSERT_TRUE(quarn::testing::eventually([&] { return size_of(folder / "mic.wav") > 44 + 64'000; }, 30s))
        << "the child never recorded 2 s";
    // Measured just before the kill. After recovery the file must be at least this large, so
    // nothing that had reached disk is lost.
    const std::uintmax_t before_kill = size_of(folder / "mic.wav");
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    // The expected status follows the 128 + signal convention: 137 for SIGKILL, which shows the
    // child died from the signal.
    EXPECT_EQ(child.wait_exit(10s), 128 + SIGKILL);

    // A new manager with no running session sees only what the killed child left on disk.
    LiveTranslationManager manager;
    auto listed = list_recoverable_sessions(host.app.paths(), manager);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().title, "Killed");
    auto result = recover_session(host.app.paths(), manager, "killed");
    ASSERT_TRUE(result) << result.error();
    // Everything written before the kill is in the track.
    const std::uintmax_t recovered = size_of(folder / "mic.wav");
    EXPECT_GE(recovered, before_kill);
    // At 32 bytes per ms, the duration must cover the data bytes less one 32-byte ms of rounding.
    // For example, 64,044 bytes on disk minus 76 is 63,968, so the duration must be at least 1999
    // ms.
    EXPECT_GE(result->duration_ms * 32, recovered - 44 - 32);
    const auto peer = audio::wav_test::soxi_view(result->playback_path);
    EXPECT_EQ(peer.sample_rate, 16000u);
    // A 44-byte header plus 2 bytes per frame must equal the file size, so the frame count
    // reported for the playback file matches the bytes actually on disk.
    EXPECT_EQ(peer.frames * 2 + 44, recovered);
    // Recovery leaves a store record under the session's live record id, and its status says
    // recorded.
    auto record = local_store::find_record(host.app.paths(), "local-transcriptions", "local:live:killed");
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((**record)["status"], "recorded");
}

}  // namespace
}  // namespace quarn::live_translation
