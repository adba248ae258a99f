/*
 * Exercises WavTrackWriter against real files. Each test creates a writer for a path and spec,
 * appends sample blocks stamped with a millisecond position and calls finish. It then reads the
 * bytes back to check the RIFF size at offset 4, the data size at offset 40 and the samples after
 * the 44-byte header. Positions ahead of the data are filled with zero samples, positions behind
 * it append right after it, and finish may be repeated. Further tests cross-check the files with
 * sox, ffprobe and wav::read_header, repair a file whose writer was killed mid-append, and push a
 * sparse file past the header's size limit.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "audio/signal_test_support.h"
#include "audio/tracks.h"
#include "audio/wav_test_support.h"
#include "logging/logging.h"

namespace quarn::audio {
namespace {

using signal_test::TempDir;
using namespace wav_test;

// Consecutive values starting at first, so a block can be told apart from silence and from other
// blocks; ramp(3) gives 1, 2, 3.
std::vector<std::int16_t> ramp(std::size_t count, std::int16_t first = 1) {
    std::vector<std::int16_t> samples(count);
    std::iota(samples.begin(), samples.end(), first);
    return samples;
}

// Reads everything after the header as 16-bit samples in host byte order; an odd trailing byte is
// dropped by the division by 2.
std::vector<std::int16_t> data_samples(const std::string& file_bytes) {
    std::vector<std::int16_t> samples((file_bytes.size() - wav::kHeaderSize) / 2);
    std::memcpy(samples.data(), file_bytes.data() + wav::kHeaderSize, samples.size() * 2);
    return samples;
}

// A failed creation is recorded as a test failure carrying the writer's error text before the
// shared writer is returned.
std::shared_ptr<WavTrackWriter> make_writer(const fs::path& path, WavSpec spec) {
    auto writer = WavTrackWriter::create(path, spec);
    EXPECT_TRUE(writer) << writer.error();
    return *writer;
}

constexpr WavSpec kMono16k{SampleFormat::Int, 16000, 1, 16};
constexpr WavSpec kStereo48k{SampleFormat::Int, 48000, 2, 16};

TEST(WavTrackWriter, CreatesHeaderWithZeroDataSizeAndMissingFolders) {
    TempDir dir;
    // Both folders a and b are missing, so create must make them before the file.
    fs::path path = dir.path() / "a" / "b" / "mic.wav";
    auto writer = make_writer(path, kMono16k);
    std::string bytes = read_bytes(path);
    // A fresh file is the 44-byte header alone: the RIFF size is 36, the header less the 8 bytes
    // of its own id and size, and the data size is 0.
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(u32_at(bytes, 4), 36u);
    EXPECT_EQ(u32_at(bytes, 40), 0u);
}

TEST(WavTrackWriter, CreateEmptiesAnExistingFile) {
    TempDir dir;
    fs::path path = dir.path() / "mic.wav";
    // 1000 bytes are already there; creating the writer truncates the file to the header.
    write_bytes(path, std::string(1000, 'x'));
    make_writer(path, kMono16k);
    EXPECT_EQ(read_bytes(path).size(), 44u);
}

TEST(WavTrackWriter, RefusesFormatsItCannotWrite) {
    TempDir dir;
    // 32-bit float and 24-bit integer are both refused, with the same text.
    for (WavSpec spec : {WavSpec{SampleFormat::Float, 48000, 1, 32}, WavSpec{SampleFormat::Int, 48000, 1, 24}}) {
        auto writer = WavTrackWriter::create(dir.path() / "x.wav", spec);
        ASSERT_FALSE(writer);
        EXPECT_EQ(writer.error(), "WAV track writer writes 16-bit integer PCM only");
    }
}

TEST(WavTrackWriter, PadsWithSilenceUpToThePositionAndFinishesTheHeader) {
    TempDir dir;
    fs::path path = dir.path() / "mic.wav";
    auto writer = make_writer(path, kMono16k);
    auto block = ramp(320);
    // 1000 ms at 16 kHz mono is 16000 frames of zero samples before the 320-sample block, so
    // finish reports 16320 frames.
    ASSERT_TRUE(writer->append(1000, block));
    auto frames = writer->finish();
    ASSERT_TRUE(frames) << frames.error();
    EXPECT_EQ(*frames, 16320u);

    std::string bytes = read_bytes(path);
    // Data bytes are 16320 × 2 = 32640, and the RIFF size is that plus 36 = 32676.
    EXPECT_EQ(u32_at(bytes, 40), 32640u);
    EXPECT_EQ(u32_at(bytes, 4), 32676u);
    auto samples = data_samples(bytes);
    ASSERT_EQ(samples.size(), 16320u);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + 16000, [](std::int16_t s) { return s == 0; }));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), samples.begin() + 16000));
}

TEST(WavTrackWriter, AppendBehindTheDataGoesRightAfterIt) {
    TempDir dir;
    fs::path path = dir.path() / "mic.wav";
    auto writer = make_writer(path, kMono16k);
    ASSERT_TRUE(writer->append(0, ramp(320, 1)));
    // The first block ends at 20 ms, so position 0 lies behind the data and the second block
    // follows it directly, with no padding and nothing overwritten.
    ASSERT_TRUE(writer->append(0, ramp(320, 1000)));
    ASSERT_EQ(*writer->finish(), 640u);
    auto samples = data_samples(read_bytes(path));
    EXPECT_EQ(samples[0], 1);
    EXPECT_EQ(samples[319], 320);
    EXPECT_EQ(samples[320], 1000);
}

TEST(WavTrackWriter, StereoPaddingCountsWholeFrames) {
    TempDir dir;
    fs::path path = dir.path() / "system_raw.wav";
    auto writer = make_writer(path, kStereo48k);
    // 10 ms at 48 kHz is 480 frames, which for two channels is 960 zero samples or 1920 bytes. The
    // 4 samples then add 2 frames, 482 in all, and sample 960 is the block's first value.
    ASSERT_TRUE(writer->append(10, ramp(4)));
    ASSERT_EQ(*writer->finish(), 482u);
    std::string bytes = read_bytes(path);
    EXPECT_EQ(bytes.size(), 44u + 1920 + 8);
    EXPECT_EQ(data_samples(bytes)[960], 1);
}

TEST(WavTrackWriter, CompletesAPartialFrameWithSilence) {
    TempDir dir;
    fs::path path = dir.path() / "system_raw.wav";
    auto writer = make_writer(path, kStereo48k);
    // Three samples fill one and a half stereo frames, so the next append first pads the half
    // frame with a zero. The data then reads 1, 2, 3, 0, 7, 8 and finish counts 3 frames.
    ASSERT_TRUE(writer->append(0, ramp(3)));
    ASSERT_TRUE(writer->append(0, ramp(2, 7)));
    ASSERT_EQ(*writer->finish(), 3u);
    EXPECT_EQ(data_samples(read_bytes(path)), (std::vector<std::int16_t>{1, 2, 3, 0, 7, 8}));
}

TEST(WavTrackWriter, AnEmptyBlockStillPadsToItsPosition) {
    TempDir dir;
    fs::path path = dir.path() / "mic.wav";
    auto writer = make_writer(path, kMono16k);
    // No samples, yet 500 ms at 16 kHz still writes 8000 frames, which is 16000 bytes of silence.
    ASSERT_TRUE(writer->append(500, {}));
    ASSERT_EQ(*writer->finish(), 8000u);
    EXPECT_EQ(read_bytes(path).size(), 44u + 16000);
}

TEST(WavTrackWriter, AfterFinishAppendsAreIgnoredAndFinishRepeats) {
    TempDir dir;
    fs::path path = dir.path() / "mic.wav";
    auto writer = make_writer(path, kMono16k);
    ASSERT_TRUE(writer->append(0, ramp(320)));
    ASSERT_EQ(*writer->finish(), 320u);
    std::string before = read_bytes(path);
    // After finish, an append still reports success but leaves the file byte for byte as it was.
    EXPECT_TRUE(writer->append(100, ramp(320)));
    EXPECT_EQ(read_bytes(path), before);
    auto again = writer->finish();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 320u);
    EXPECT_EQ(read_bytes(path), before);
}

TEST(WavTrackWriter, FinishFailsWhenTheFileIsGone) {
    TempDir dir;
    fs::path path = dir.path() / "mic.wav";
    auto writer = make_writer(path, kMono16k);
    // With the file removed, finish fails and its error carries the OS message and error number.
    fs::remove(path);
    auto frames = writer->finish();
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error(), "No such file or directory (os error 2)");
}

TEST(WavTrackWriter, BlocksFromSeveralThreadsStayWhole) {
    TempDir dir;
    fs::path path = dir.path() / "mic.wav";
    auto writer = make_writer(path, kMono16k);
    constexpr int kThreads = 4;
    constexpr int kBlocks = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread fills its blocks with its own value, 1 to 4.
            std::vector<std::int16_t> block(320, static_cast<std::int16_t>(t + 1));
            for (int i = 0; i < kBlocks; ++i) ASSERT_TRUE(writer->append(0, block));
        });
    }
    for (auto& thread : threads) thread.join();
    // 4 threads × 200 blocks × 320 samples = 256000 frames.
    ASSERT_EQ(*writer->finish(), 320u * kThreads * kBlocks);
    auto samples = data_samples(read_bytes(path));
    // Every block went to position 0 and so was appended behind the data. Each 320-sample run must
    // hold one thread's value, so blocks from different threads must never interleave.
    for (std::size_t block = 0; block < samples.size() / 320; ++block)
        ASSERT_TRUE(std::all_of(samples.begin() + block * 320, samples.begin() + (block + 1) * 320,
                                [&](std::int16_t s) { return s == samples[block * 320]; }));
}

// Every kind of track the writer produces reads the same in sox, ffprobe and our own reader.
TEST(WavTrackWriter, PeersAgreeOnEveryTrackKind) {
    // A track file name, the empty files to place beside it first, and the rate and channel count
    // wav::spec_for_track_file must choose.
    struct Row {
        std::string name;
        std::vector<std::string> siblings;
        std::uint32_t rate;
        std::uint16_t channels;
    };
    // master.wav alone is mono at 48 kHz, but with system.wav beside it the spec becomes stereo.
    const std::vector<Row> rows = {
        {"mic.wav", {}, 16000, 1},
        {"system.wav", {}, 16000, 1},
        {"mic_processed.wav", {}, 16000, 1},
        {"mic_raw.wav", {}, 48000, 1},
        {"system_raw.wav", {}, 48000, 2},
        {"master.wav", {}, 48000, 1},
        {"master.wav", {"system.wav"}, 48000, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + (row.siblings.empty() ? "" : " beside " + row.siblings.front()));
        TempDir dir;
        // Only the sibling's existence matters here, so an empty file is enough.
        for (const auto& sibling : row.siblings) write_bytes(dir.path() / sibling, "");
        auto spec = wav::spec_for_track_file(row.name, dir.path());
        ASSERT_TRUE(spec);
        ASSERT_EQ(spec->sample_rate, row.rate);
        ASSERT_EQ(spec->channels, row.channels);
        fs::path path = dir.path() / row.name;
        auto writer = make_writer(path, *spec);
        // 20 ms of frames: 320 at 16 kHz, 960 at 48 kHz.
        const std::size_t block_frames = row.rate / 50;
        ASSERT_TRUE(writer->append(0, ramp(block_frames * row.channels)));
        ASSERT_TRUE(writer->append(100, ramp(block_frames * row.channels)));  // a 80 ms hole before it
        ASSERT_TRUE(writer->append(0, ramp(block_frames * row.channels)));    // behind: appended
        auto frames = writer->finish();
        ASSERT_TRUE(frames);
        // The 100 ms before the second block plus two blocks: at 16 kHz 1600 + 640 = 2240 frames,
        // at 48 kHz 4800 + 1920 = 6720.
        const std::uint64_t expected = row.rate / 10 + 2 * block_frames;
        EXPECT_EQ(*frames, expected);

        const PeerView view{row.rate, row.channels, expected};
        EXPECT_EQ(soxi_view(path), view);
        EXPECT_EQ(ffprobe_view(path), view);
        auto info = wav::read_header(path);
        ASSERT_TRUE(info);
        // data_length is in bytes, frames × channels × 2, so 6720 stereo frames are 26880 bytes.
        EXPECT_EQ(info->data_length, expected * row.channels * 2);
    }
}

// A capture killed mid-append: the file holds every sample written before the kill, and the
// repaired header makes it whole for every reader.
TEST(WavTrackWriter, RepairAfterKillKeepsEveryWrittenSample) {
    TempDir dir;
    fs::path path = dir.path() / "mic.wav";
    constexpr std::size_t kBlock = 320;
    // The child writes its running sample count here after every append, so the parent knows how
    // far it got before killing it.
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(progress[0]);
        auto writer = WavTrackWriter::create(path, kMono16k);
        // Exit codes 2, 3 and 4 mark which step failed in the child; _exit leaves the forked
        // process without running the test framework's teardown.
        if (!writer) _exit(2);
        // Sample n of the track is n mod 30000: a pattern every prefix can be checked against.
        for (std::uint64_t block = 0; block < 1'000'000; ++block) {
            std::vector<std::int16_t> samples(kBlock);
            // Values stay below 30000, inside the int16 range.
            for (std::size_t i = 0; i < kBlock; ++i) samples[i] = static_cast<std::int16_t>((block * kBlock + i) % 30000);
            // Each block covers 20 ms at 16 kHz, so position block × 20 is exactly where the data
            // ends and no padding is written.
            if (!(*writer)->append(block * 20, samples)) _exit(3);
            std::uint64_t written = (block + 1) * kBlock;
            if (write(progress[1], &written, sizeof written) != sizeof written) _exit(4);
        }
        _exit(0);
    }
    close(progress[1]);
    // Let it pass several flushes (128 KiB each), then kill it while it is still appending.
    std::uint64_t reported = 0;
    // 300000 samples are 600000 bytes, past four 128 KiB flushes; each read blocks until the child
    // reports again.
    while (reported < 300'000) {
        std::uint64_t value = 0;
        ASSERT_EQ(read(progress[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));
        reported = value;
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(progress[0]);
    // Confirms the child died from the signal, rather than finishing its loop or leaving with an
    // error code.
    ASSERT_TRUE(WIFSIGNALED(status));

    auto repaired = wav::repair_header(path);
    ASSERT_TRUE(repaired) << repaired.error();
    // The header still stated the data size from before the kill, so repair must rewrite it and
    // answer true.
    EXPECT_TRUE(*repaired);
    std::string bytes = read_bytes(path);
    const std::uint64_t frames = (bytes.size() - wav::kHeaderSize) / 2;
    // reported is only the last count the parent read, and the child may have appended more before
    // the kill landed. The file may therefore hold more samples, but never fewer.
    ASSERT_GE(frames, reported);
    EXPECT_EQ(u32_at(bytes, 40), bytes.size() - wav::kHeaderSize);
    auto samples = data_samples(bytes);
    for (std::uint64_t n = 0; n < frames; ++n) ASSERT_EQ(samples[n], static_cast<std::int16_t>(n % 30000)) << n;
    EXPECT_EQ(soxi_view(path), (PeerView{16000, 1, frames}));
    EXPECT_EQ(ffprobe_view(path), (PeerView{16000, 1, frames}));
    // A second repair finds the header already matching the file and changes nothing.
    EXPECT_FALSE(*wav::repair_header(path));
}

// Past 4 GiB the header cannot state the size: it saturates, the limit is logged, and every byte
// stays readable to the end of the file. The hole before the block keeps the file sparse.
TEST(WavTrackWriter, TrackPastFourGibSaturatesItsHeaderAndStaysReadable) {
    TempDir dir;
    fs::path path = dir.path() / "mic.wav";
    auto writer = make_writer(path, kMono16k);
    // Half of wav::kMaxChunkSize is that many 16-bit samples, and dividing by 16 samples per
    // millisecond gives the position where the data reaches the limit; 1000 ms more puts the block
    // beyond it.
    const std::uint64_t position_ms = (wav::kMaxChunkSize / 2) / 16 + 1000;  // past 2^31 frames
    auto block = ramp(320);
    ASSERT_TRUE(writer->append(position_ms, block));
    // Started after the append, so it holds only what finish logs.
    logging::LineCapture capture;
    auto frames = writer->finish();
    ASSERT_TRUE(frames) << frames.error();
    // 16 frames per millisecond up to the position, then the 320-frame block.
    const std::uint64_t expected_frames = position_ms * 16 + 320;
    EXPECT_EQ(*frames, expected_frames);
    EXPECT_EQ(fs::file_size(path), 44 + expected_frames * 2);

    std::string head = read_bytes(path, wav::kHeaderSize);
    // Both the RIFF size and the data size saturate at the largest 32-bit value.
    EXPECT_EQ(u32_at(head, 4), 0xFFFFFFFFu);
    EXPECT_EQ(u32_at(head, 40), 0xFFFFFFFFu);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[WARN][quarn_app::audio_contract::wav] WAV track " + path.string() + " holds " +
                            std::to_string(expected_frames * 2) + " bytes of audio, more than a WAV header can state"),
              std::string::npos)
        << lines[0];

    auto info = wav::read_header(path);
    ASSERT_TRUE(info);
    // read_header keeps the saturated declared size apart from data_length, which follows the
    // file's real length.
    EXPECT_EQ(info->declared_data_length, 0xFFFFFFFFu);
    EXPECT_EQ(info->data_length, expected_frames * 2);
    // A saturated header over a longer file counts as correct, so repair leaves it alone.
    EXPECT_FALSE(*wav::repair_header(path));
    // ffmpeg, which the editor and transcription use, reads to the end. (sox stops at the 4 GiB
    // the header states and scans the whole file to say so, too slow for a test.)
    EXPECT_EQ(ffprobe_view(path), (PeerView{16000, 1, expected_frames}));
}

}  // namespace
}  // namespace quarn::audio
