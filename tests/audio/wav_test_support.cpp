/*
 * Provides the byte-level and external-tool helpers for the WAV tests. It reads and writes whole
 * files, reads little-endian fields, and builds canonical 16-bit PCM files whose declared size can
 * differ from the bytes that follow. soxi_view and ffprobe_view run the tools through run_tool and
 * parse their numbers into a PeerView. run_tool fails the current gtest on a spawn error or a
 * non-zero exit, yet still returns whatever output it read.
 */
#include "audio/wav_test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>


namespace quarn::audio::wav_test {
namespace {

// Runs a tool bounded by timeout(1) and reads its standard output to the end.
std::string run_tool(const std::vector<std::string>& argv) {
    // timeout(1) wraps each tool with a 30-second limit, so a hung tool ends instead of stalling
    // the test.
    std::vector<std::string> args = {"timeout", "30"};
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> pointers;
    // posix_spawnp takes a null-terminated array of mutable char pointers. These point into args,
    // which must outlive the spawn.
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child; only the write end is duplicated onto its
    // stdout.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "timeout", &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    // The parent closed its write end first, so read returns 0 once every holder of the child's
    // stdout has closed it. A negative return simply reads again.
    for (ssize_t got; rc == 0 && (got = ::read(out[0], buffer, sizeof buffer)) != 0;)
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = -1;
    // Reaps the child so its exit status can be checked. If the spawn failed, status stays −1 and
    // the expectation below fails.
    if (rc == 0) ::waitpid(pid, &status, 0);
    EXPECT_TRUE(rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << fmt::format("{}", fmt::join(argv, " "));
    return text;
}

// sox prints no length for a data size of 0: that counts as no frames.
std::uint64_t number(const std::string& text) { return text.empty() ? 0 : std::stoull(text); }

}  // namespace

std::string read_bytes(const std::filesystem::path& file, std::size_t max_bytes) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes;
    char buffer[64 * 1024];
    while (bytes.size() < max_bytes) {
        // Each read asks for no more than the room left under max_bytes, so the result never
        // exceeds it.
        in.read(buffer, static_cast<std::streamsize>(std::min(sizeof buffer, max_bytes - bytes.size())));
        if (in.gcount() <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return bytes;
}

void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    // Builds the value from the highest byte down, giving a little-endian read. The caller must
    // keep offset + 4 within the string.
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[offset + i]);
    return value;
}

std::string pcm16_file(std::uint32_t rate, std::uint16_t channels, std::uint32_t declared_data, std::size_t data_bytes) {
    auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    auto u32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    // The RIFF size is derived from declared_data, not from data_bytes. This lets a file claim 0
    // bytes while holding 100.
    return "RIFF" + u32(declared_data + 36) + "WAVEfmt " + u32(16) + u16(1) + u16(channels) + u32(rate) +
           u32(rate * channels * 2) + u16(static_cast<std::uint16_t>(channels * 2)) + u16(16) + "data" +
           u32(declared_data) + std::string(data_bytes, '\0');
}

PeerView soxi_view(const std::filesystem::path& file) {
    // soxi -r, -c and -s report the rate, the channel count and the length in samples. number()
    // turns an empty answer into 0.
    return PeerView{static_cast<std::uint32_t>(number(run_tool({"soxi", "-r", file.string()}))),
                    static_cast<std::uint32_t>(number(run_tool({"soxi", "-c", file.string()}))),
                    number(run_tool({"soxi", "-s", file.string()}))};
}

// duration_ts counts frames for PCM in WAV, whose time base is one frame.
PeerView ffprobe_view(const std::filesystem::path& file) {
    std::string out = run_tool({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                "stream=sample_rate,channels,duration_ts", "-of", "default=noprint_wrappers=1",
                                file.string()});
    PeerView view;
    std::size_t at = 0;
    // Parses key=value lines one at a time. Lines without '=' and unknown keys are skipped, and a
    // key that never appears leaves its field at 0.
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            std::string key = line.substr(0, eq);
            std::string value = line.substr(eq + 1);
            if (key == "sample_rate") view.sample_rate = static_cast<std::uint32_t>(number(value));
            if (key == "channels") view.channels = static_cast<std::uint32_t>(number(value));
            if (key == "duration_ts") view.frames = number(value);
        }
        at = end + 1;
    }
    return view;
}

}  // namespace quarn::audio::wav_test
