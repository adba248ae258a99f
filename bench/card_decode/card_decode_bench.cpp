// One hour of the card's Opus packets (80 bytes every 20 ms, as a download leaves them) made into
// a 16 kHz WAV file through Quarn's decoder (two channels mixed down, as for every card file), beside opusdec decoding the same packets from an Ogg
// container this benchmark writes, in the same run; the rounds alternate between the two.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <fstream>

#include "harness/harness.h"
#include "platform/ble_simulated_card.h"
#include "recording_card/decode.h"

namespace quarn::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFrameBytes = 80;
constexpr int kSeconds = 3600;
constexpr int kEncodedSeconds = 60;  // encoded once, then repeated: encoding an hour takes long
constexpr int kPacketsPerSecond = 50;

// Speech-like enough for the codec: a gliding tone under noise.
std::vector<std::int16_t> minute_of_audio() {
    std::vector<std::int16_t> samples = platform::card_tone(kEncodedSeconds, 220, 0.25);
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 1500);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double glide = 0.2 * 32767 * std::sin(2 * 3.14159265 * (300 + 200 * std::sin(i / 16000.0)) * i / 16000.0);
        samples[i] = static_cast<std::int16_t>(std::clamp(samples[i] + glide + noise(random), -32768.0, 32767.0));
    }
    return samples;
}

// The Ogg page checksum: CRC-32 with the polynomial 0x04c11db7, unreflected, from 0.
std::uint32_t ogg_crc(const std::string& page) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int j = 0; j < 8; ++j) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    for (unsigned char c : page) crc = (crc << 8) ^ table[((crc >> 24) ^ c) & 0xff];
    return crc;
}

void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The packets as an Ogg Opus stream: the two header pages, then a page a second of audio.
std::string ogg_opus(const std::string& packets) {
    std::string out;
    std::uint32_t sequence = 0;
    auto page = [&](int flags, std::uint64_t granule, const std::vector<std::string_view>& parts) {
        std::string header = "OggS";
        header.push_back(0);
        header.push_back(static_cast<char>(flags));
        put(header, granule, 8);
        put(header, 0x5143, 4);
        put(header, sequence++, 4);
        put(header, 0, 4);
        std::string lacing;
        for (auto part : parts) {
            std::size_t left = part.size();
            while (left >= 255) {
                lacing.push_back(static_cast<char>(255));
                left -= 255;
            }
            lacing.push_back(static_cast<char>(left));
        }
        header.push_back(static_cast<char>(lacing.size()));
        std::string whole = header + lacing;
        for (auto part : parts) whole += part;
        const std::uint32_t crc = ogg_crc(whole);
        for (int i = 0; i < 4; ++i) whole[22 + i] = static_cast<char>(crc >> (8 * i));
        out += whole;
    };
    std::string head = "OpusHead";
    head.push_back(1);
    head.push_back(1);     // one channel
    put(head, 312, 2);     // pre-skip
    put(head, 16000, 4);   // the input's rate
    put(head, 0, 2);
    head.push_back(0);
    std::string tags = "OpusTags";
    put(tags, 5, 4);
    tags += "quarn";
    put(tags, 0, 4);
    page(2, 0, {head});
    page(0, 0, {tags});
    const std::size_t count = packets.size() / kFrameBytes;
    for (std::size_t first = 0; first < count; first += kPacketsPerSecond) {
        std::vector<std::string_view> parts;
        const std::size_t last = std::min(count, first + kPacketsPerSecond);
        for (std::size_t p = first; p < last; ++p) parts.push_back(std::string_view(packets).substr(p * kFrameBytes, kFrameBytes));
        page(last == count ? 4 : 0, last * 960, parts);  // granules count 48 kHz samples
    }
    return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("could not write " + path.string());
}

struct Fixture {
    Fixture() {
        const auto minute = platform::encode_card_audio(minute_of_audio(), kFrameBytes);
        std::string packets;
        packets.reserve(minute.size() * (kSeconds / kEncodedSeconds));
        for (int i = 0; i < kSeconds / kEncodedSeconds; ++i) packets.append(minute.begin(), minute.end());
        opus = root.path() / "1765700000-1.opus";
        write_file(opus, packets);
        ogg = root.path() / "reference.opus";
        write_file(ogg, ogg_opus(packets));
        packet_bytes = packets.size();
    }
    ScratchDir root = must(ScratchDir::make("quarn-bench-card", memory_folder()));
    fs::path opus;
    fs::path ogg;
    std::size_t packet_bytes = 0;
    double ours = 0, reference = 0;
};

void BM_CardDecodeBesideOpusdec(benchmark::State& state) {
    static Fixture f;
    const fs::path reference_wav = f.root.path() / "reference.wav";
    const platform::ChildCommand opusdec{"opusdec", {"--quiet", "--rate", "16000", f.ogg.string(), reference_wav.string()}};
    const fs::path ours_wav = f.root.path() / "1765700000-1.wav";
    for (auto _ : state) {
        // As recording_card_transcribe_source does it: the stored file read whole, then decoded.
        const Stopwatch watch;
        std::ifstream in(f.opus, std::ios::binary);
        const std::string packets{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        auto wav = recording_card::write_decoded_wav(
            {reinterpret_cast<const std::uint8_t*>(packets.data()), packets.size()}, kFrameBytes, ours_wav);
        if (!wav) return state.SkipWithError(("Quarn's decoder failed: " + wav.error()).c_str());
        f.ours += watch.seconds();
        auto took = timed_run(opusdec);
        if (!took) return state.SkipWithError(("opusdec (Debian opus-tools) failed: " + took.error()).c_str());
        f.reference += *took;
    }
    const double rounds = double(state.iterations());
    state.counters["ratio"] = f.ours / f.reference;
    std::printf("one hour of card audio (%zu bytes of Opus packets) to a 16 kHz WAV: Quarn %.0f ms, opusdec %.0f ms "
                "(%.2fx)\n",
                f.packet_bytes, f.ours / rounds * 1e3, f.reference / rounds * 1e3, f.ours / f.reference);
}

BENCHMARK(BM_CardDecodeBesideOpusdec)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quarn::bench

BENCHMARK_MAIN();
