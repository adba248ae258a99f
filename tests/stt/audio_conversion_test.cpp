// Converting audio for the engines with the system's real ffmpeg and ffprobe, and cancellation.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "platform/child_process.h"
#include "platform/paths.h"
#include "stt/stt.h"

namespace quarn::stt {
namespace {

using namespace std::chrono_literals;

// Each test gets its own temporary root with fixed paths built under it, and the whole root is
// removed afterwards.
class AudioConversion : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quarn-stt-convert-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        paths = platform::make_fixed_paths(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // Two seconds of a stereo 44.1 kHz tone made by ffmpeg itself.
    fs::path make_tone(const std::string& name) {
        fs::path file = root / name;
        // Runs the system ffmpeg directly; a failure is a non-fatal expectation that shows
        // ffmpeg's stderr or the launch error, and the path is returned either way.
        auto made = platform::run_child({.program = "ffmpeg",
                                         .args = {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                                                  "-ar", "44100", "-ac", "2", file.string()}});
        EXPECT_TRUE(made && made->exit.success()) << (made ? made->err : made.error());
        return file;
    }

    std::string stream_facts(const fs::path& file) {
        // Prints codec, sample rate and channels as bare key=value lines, so a test can compare
        // the whole output as one string; if the launch fails, the error text is returned instead.
        auto probe = platform::run_child(
            {.program = "ffprobe",
             .args = {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of",
                      "default=noprint_wrappers=1", file.string()}});
        return probe ? probe->out : probe.error();
    }

    fs::path root;
    std::unique_ptr<platform::Paths> paths;
};

TEST_F(AudioConversion, AnyInputBecomesMonoPcmWavAtTheRate) {
    fs::path tone = make_tone("tone.ogg");
    auto length = probe_media_duration_ms(*paths, tone.string());
    ASSERT_TRUE(length);
    // The tone is two seconds long, and the probed length may be off by up to 60 ms either way.
    EXPECT_NEAR(static_cast<double>(*length), 2000.0, 60.0);

    fs::path wav = root / "out.wav";
    // Whatever the input's rate and channels, the output must be 16-bit little-endian PCM, mono,
    // at exactly the requested 16000 Hz.
    auto converted = convert_to_pcm_wav(*paths, tone.string(), wav, 16000);
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(stream_facts(wav), "codec_name=pcm_s16le\nsample_rate=16000\nchannels=1\n");
}

TEST_F(AudioConversion, UnreadableInputFailsWithFfmpegsReason) {
    fs::path junk = root / "junk.mp3";
    std::ofstream(junk) << "this is not audio at all";
    EXPECT_FALSE(probe_media_duration_ms(*paths, junk.string()));
    auto failed = convert_to_pcm_wav(*paths, junk.string(), root / "out.wav", 16000);
    ASSERT_FALSE(failed);
    // The error must carry ffmpeg's own reason: it starts with the conversion-failure prefix and
    // does not contain the fallback text used when ffmpeg gives none.
    EXPECT_TRUE(failed.error().starts_with("FFmpeg 转换音频失败：")) << failed.error();
    EXPECT_EQ(failed.error().find("ffmpeg 未输出原因"), std::string::npos) << failed.error();
}

TEST_F(AudioConversion, InputsThatAreNotLocalFilesNeverReachFfmpeg) {
    // A missing file, a folder, text that looks like an option and a protocol URL must each be
    // refused with an error starting with the audio-input prefix, and probing must fail too.
    for (std::string source : {(root / "missing.wav").string(), root.string(), std::string("-version"),
                               std::string("concat:/etc/passwd")}) {
        auto refused = convert_to_pcm_wav(*paths, source, root / "out.wav", 16000);
        ASSERT_FALSE(refused) << source;
        EXPECT_TRUE(refused.error().starts_with("音频")) << refused.error();
        EXPECT_FALSE(probe_media_duration_ms(*paths, source)) << source;
    }
    // None of the refused attempts may have left an output file.
    EXPECT_FALSE(fs::exists(root / "out.wav"));
}

TEST_F(AudioConversion, APlaylistInsideTheFileCannotReachTheNetwork) {
    // A nonblocking loopback listener; a connection to it would mean ffmpeg followed the
    // playlist's segment URL.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The socket was bound to port 0, so getsockname reads back the port the kernel chose, which
    // the playlist then names.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    fs::path playlist = root / "meeting.m3u8";
    std::ofstream(playlist) << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nhttp://127.0.0.1:"
                            << ntohs(address.sin_port) << "/segment.ts\n#EXT-X-ENDLIST\n";
    EXPECT_FALSE(convert_to_pcm_wav(*paths, playlist.string(), root / "out.wav", 16000));
    // The listener is nonblocking, so accept4 returns at once; a queued connection means ffmpeg
    // reached the URL.
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_LT(accepted, 0) << "ffmpeg connected to the playlist's address";
    if (accepted >= 0) ::close(accepted);
    ::close(listener);
}

TEST_F(AudioConversion, CancellingEndsTheRunningConversion) {
    // A runtime whose ffmpeg would hang: cancelling must not wait for it.
    fs::path runtime = runtime_dir(*paths, runtime_version_tag());
    fs::create_directories(runtime);
    for (const char* name : {"whisper-cli", "vibeasr", "ffmpeg", "ffprobe"}) {
        // Each script backgrounds a 30-second sleep and waits on it, so any of these programs
        // keeps running until killed.
        std::ofstream(runtime / name) << "#!/bin/sh\nsleep 30 & wait\n";
        fs::permissions(runtime / name, fs::perms::owner_all);
    }
    fs::path tone = root / "tone.wav";
    std::ofstream(tone) << "RIFF";
    std::stop_source cancel;
    // Stop is requested before the call, so the conversion must return the cancelled error; the
    // 10-second bound is far below the scripts' 30-second sleep.
    cancel.request_stop();
    auto started = std::chrono::steady_clock::now();
    auto cancelled = convert_to_pcm_wav(*paths, tone.string(), root / "out.wav", 16000, cancel.get_token());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "FFmpeg 转换音频失败：已取消");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(ChildTimeLimit, GrowsWithTheAudioAndIsBoundedWhenUnknown) {
    // The limit grows with audio length and for an hour of audio is at least that hour; unknown
    // length and the largest int64 must still give a positive limit rather than overflowing.
    EXPECT_LT(child_time_limit(1000), child_time_limit(3'600'000));
    EXPECT_GE(child_time_limit(3'600'000), 3'600'000ms);
    EXPECT_GT(child_time_limit(std::nullopt), 0ms);
    EXPECT_GT(child_time_limit(std::numeric_limits<std::int64_t>::max()), 0ms);
}

}  // namespace
}  // namespace quarn::stt
