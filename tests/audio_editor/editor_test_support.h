#pragma once
// The audio editor's commands on a headless application: recordings made by Debian's ffmpeg, calls
// through the invoke path, the progress events as the windows received them, and stand-in ffmpeg
// scripts in the offline runtime folder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio_editor/audio_editor.h"
#include "platform/child_process.h"
#include "shell/startup_test_support.h"
#include "store/store_test_support.h"
#include "stt/stt.h"
#include "support/eventually.h"
#include "support/fake_sidecars.h"

namespace quarn::audio_editor {
void register_commands(shell::Registry& registry);
}

namespace quarn::audio_editor::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::ReplyOutcome;
using namespace std::chrono_literals;

using local_store::testing::read_bytes;
using local_store::testing::write_bytes;

// Seconds of audio as Debian's ffprobe reads them; -1 when it cannot tell.
inline double probed_seconds(const fs::path& file) {
    auto run = platform::run_child({.program = "ffprobe",
                                    .args = {"-v", "error", "-show_entries", "format=duration", "-of",
                                             "default=noprint_wrappers=1:nokey=1", "file:" + file.string()}},
                                   {.timeout = 30s});
    if (!run || !run->exit.success()) return -1;
    try {
        return std::stod(run->out);
    } catch (...) {
        return -1;
    }
}

class EditorTest : public shell::testing::LaunchedApp {
protected:
    EditorTest() { register_commands(*registry); }

    void SetUp() override {
        media = root / "media";
        fs::create_directories(media);
        ASSERT_TRUE(launch());
    }

    // Audio from an ffmpeg source expression (lavfi), written as 16-bit WAV.
    fs::path recording(const std::string& name, const std::string& source, int rate = 48000, int channels = 1) {
        fs::path file = media / name;
        auto made = platform::run_child(
            {.program = "ffmpeg",
             .args = {"-y", "-v", "error", "-f", "lavfi", "-i", source, "-ar", std::to_string(rate), "-ac",
                      std::to_string(channels), "-c:a", "pcm_s16le", "file:" + file.string()}},
            {.timeout = 60s});
        EXPECT_TRUE(made && made->exit.success()) << (made ? made->err : made.error());
        return file;
    }
    fs::path tone(const std::string& name, double seconds, int rate = 48000, int channels = 1) {
        return recording(name, fmt::format("sine=frequency=440:duration={}", seconds), rate, channels);
    }
    // One second of tone, two of silence, one of tone.
    fs::path tone_with_gap(const std::string& name) {
        return recording(name, "aevalsrc='if(between(t,1,3),0,0.5*sin(2*PI*440*t))':s=48000:d=4");
    }

    std::future<ReplyOutcome> start(const std::string& command, json body) {
        auto answered = std::make_shared<std::promise<ReplyOutcome>>();
        auto future = answered->get_future();
        application().invoke_path.invoke(
            shell::Call{command, std::move(body), {}, "main", shell::testing::waiting_reply(command, answered)}, true);
        return future;
    }
    ReplyOutcome finish_call(std::future<ReplyOutcome>& future) {
        if (future.wait_for(120s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer within 120 s";
            return {};
        }
        return future.get();
    }
    ReplyOutcome call(const std::string& command, json body) {
        auto future = start(command, std::move(body));
        return finish_call(future);
    }
    // The stored record the command answered; a failed test when it failed.
    json edited(const std::string& command, json body) {
        auto answer = call(command, std::move(body));
        EXPECT_TRUE(answer.ok) << answer.json;
        return answer.ok ? json::parse(answer.json) : json();
    }

    // Every `audio-editor-progress` payload the main window received, in order.
    std::vector<json> progress() const {
        std::vector<json> events;
        for (const auto& record : windows->records())
            if (record.action == "emitted" && record.label == "main" && record.detail == kProgressEvent)
                events.push_back(json::parse(record.payload));
        return events;
    }
    std::size_t count_phase(std::string_view phase) const {
        std::size_t count = 0;
        for (const auto& event : progress()) count += event["phase"] == phase;
        return count;
    }

    fs::path data_dir() const { return root / "data" / "com.quarn.vellumkit"; }
    fs::path edits() const { return data_dir() / "audio-edits"; }
    // The files in the audio-edits folder (none when it does not exist).
    std::vector<std::string> edit_files() const {
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it(edits(), error), end; !error && it != end; it.increment(error))
            names.push_back(it->path().filename().string());
        return names;
    }
    json stored() const {
        std::string text = read_bytes(data_dir() / "local-transcriptions" / "index.json");
        return text.empty() ? json::array() : json::parse(text);
    }
    void store_record(const json& record) {
        json records = stored();
        records.push_back(record);
        write_bytes(data_dir() / "local-transcriptions" / "index.json", records.dump(2));
    }

    // The offline runtime folder with Debian's ffmpeg and ffprobe behind wrappers; `ffmpeg` (a shell
    // script body) replaces the ffmpeg wrapper. The script sees the output path as $out and the
    // test's folder as $root; it records its arguments and process id there.
    fs::path runtime() const { return stt::runtime_dir(application().app.paths(), stt::runtime_version_tag()); }
    void fake_ffmpeg(std::string_view behaviour) {
        quarn::testing::install_fake_sidecars(runtime());
        write_script(runtime() / "ffmpeg", fmt::format(R"(#!/bin/sh
root='{}'
for a; do out=$a; done
out=${{out#file:}}
for a; do printf '%s\n' "$a"; done > "$root/ffmpeg-args"
echo $$ > "$root/ffmpeg-pid"
{}
)",
                                                       root.string(), behaviour));
    }
    void fake_ffprobe(std::string_view behaviour) {
        quarn::testing::install_fake_sidecars(runtime());
        write_script(runtime() / "ffprobe", fmt::format("#!/bin/sh\n{}\n", behaviour));
    }
    static void write_script(const fs::path& file, std::string_view body) {
        write_bytes(file, body);
        fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    std::vector<std::string> ffmpeg_args() const {
        std::vector<std::string> args;
        std::istringstream lines(read_bytes(root / "ffmpeg-args"));
        for (std::string line; std::getline(lines, line);) args.push_back(line);
        return args;
    }
    // A stand-in run that holds until release() (or until it is ended).
    static constexpr std::string_view kHeld = R"(: > "$out"
while [ ! -e "$root/release" ]; do sleep 0.01; done)";
    void release() const { write_bytes(root / "release", ""); }
    bool fake_started() const { return fs::exists(root / "ffmpeg-pid"); }

    fs::path media;
};

// 32 lower-case hexadecimal digits then ".m4a".
inline const std::regex kUuidName{"-[0-9a-f]{32}\\.m4a$"};

}  // namespace quarn::audio_editor::testing
