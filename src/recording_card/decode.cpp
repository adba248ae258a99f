/*
 * Decodes the card's fixed-size Opus packets with libopus and writes the samples as mono 16-bit
 * WAV. OpusState carries partial packets across decode calls, so input can arrive in pieces of any
 * size. Each whole packet is decoded into a scratch buffer and, for a two-channel decoder,
 * averaged down to mono before the sink sees it. WavFile writes a zero-size header first, appends
 * samples as they come and rewrites the header with the real sizes in finish. write_decoded_wav
 * joins the two, feeding input 64 KiB at a time into a ".part" file that is renamed onto the
 * target only when every step succeeded.
 */
#include "recording_card/decode.h"

#include <fcntl.h>
#include <opus/opus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

namespace quarn::recording_card {
namespace decoding {
namespace {

std::string codec_error(std::string_view call, int code) { return std::string(call) + ": " + opus_strerror(code); }

}  // namespace

// Deleter for the unique_ptr, so the decoder is destroyed once, by whichever OpusState it was last
// moved into.
void OpusState::Release::operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }

OpusState::~OpusState() = default;

Result<OpusState> OpusState::create(int channels, bool stereo, std::size_t frame_bytes) {
    int error = OPUS_OK;
    OpusDecoder* decoder = opus_decoder_create(kSampleRate, channels, &error);
    // A decoder returned together with an error is destroyed before failing.
    if (!decoder || error != OPUS_OK) {
        if (decoder) opus_decoder_destroy(decoder);
        return fail(codec_error("opus_decoder_create", error));
    }
    OpusState state;
    state.m_decoder.reset(decoder);
    state.m_channels = channels;
    state.m_stereo = stereo;
    // frame_bytes 0 becomes 1, so decode always advances through its input.
    state.m_frame_bytes = std::max<std::size_t>(frame_bytes, 1);
    // Sized for a full 120 ms two-channel frame; decode_packet divides this by the channel count
    // for its capacity, so decoded samples times channels never exceed it.
    state.m_buffer.resize(kMaxValues);
    return state;
}

Result<OpusState> OpusState::for_file(std::int64_t frame_bytes) {
    // Zero or negative frame_bytes becomes 1 before the unsigned cast, so a negative size from a
    // listing cannot turn into a huge packet length.
    return create(2, true, static_cast<std::size_t>(std::max<std::int64_t>(frame_bytes, 1)));
}

void OpusState::decode_packet(const std::uint8_t* packet, const std::function<void(std::span<const std::int16_t>)>& sink) {
    // Zeroed first so that a failed decode leaves silence in the buffer for the fallback length
    // below.
    std::ranges::fill(m_buffer, 0);
    // With two channels the capacity is 1920 samples per channel, 120 ms at 16 kHz.
    const int capacity = static_cast<int>(kMaxValues) / m_channels;
    const int decoded = opus_decode(m_decoder.get(), packet, static_cast<opus_int32>(m_frame_bytes), m_buffer.data(),
                                    capacity, 0);
    std::size_t values = 0;
    if (decoded >= 0) {
        values = static_cast<std::size_t>(decoded) * static_cast<std::size_t>(m_channels);
    } else {
        // A packet that does not decode is silence of about frame bytes / 2 ms, at most 120 ms.
        values = std::min<std::size_t>(m_frame_bytes / 2, 120) * 16;
        if (m_stereo) values *= 2;
    }
    // Clamped to the buffer: with frame_bytes 1000 and stereo, the fallback is 120 * 16 * 2 =
    // 3840, exactly kMaxValues.
    values = std::min(values, kMaxValues);
    // Mono output hands the scratch buffer straight to the sink; the span is only valid during
    // that call.
    if (!m_stereo) return sink({m_buffer.data(), values});
    // Stereo is averaged pair by pair into a stack array, with the same rule as stereo_to_mono.
    // Widening to 32 bits keeps 32767 + 32767 from overflowing, and (-3 + 0) / 2 gives -1,
    // rounding toward zero.
    std::array<std::int16_t, kMaxValues / 2> mono;
    const std::size_t pairs = values / 2;
    for (std::size_t i = 0; i < pairs; ++i)
        mono[i] = static_cast<std::int16_t>((std::int32_t{m_buffer[2 * i]} + std::int32_t{m_buffer[2 * i + 1]}) / 2);
    sink({mono.data(), pairs});
}

void OpusState::decode(std::span<const std::uint8_t> bytes,
                       const std::function<void(std::span<const std::int16_t>)>& sink) {
    // Bytes left from the last call are completed first; whole packets of the new bytes are
    // decoded where they lie, without copying them.
    if (!m_pending.empty()) {
        // Takes just enough to complete the pending packet: with 30 of 80 bytes pending and 100
        // new bytes it takes 50, leaving 50 for the loop.
        const std::size_t wanted = std::min(m_frame_bytes - m_pending.size(), bytes.size());
        m_pending.insert(m_pending.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(wanted));
        bytes = bytes.subspan(wanted);
        // Still short of a packet: everything was absorbed into pending and nothing is decoded.
        if (m_pending.size() < m_frame_bytes) return;
        decode_packet(m_pending.data(), sink);
        m_pending.clear();
    }
    while (bytes.size() >= m_frame_bytes) {
        decode_packet(bytes.data(), sink);
        bytes = bytes.subspan(m_frame_bytes);
    }
    // Keeps the tail shorter than a packet for the next call; pending is empty at this point, so
    // assign loses nothing.
    m_pending.assign(bytes.begin(), bytes.end());
}

// Collects every packet's samples into one vector, with the same partial-packet carry-over as
// decode.
std::vector<std::int16_t> decode_opus_frames(OpusState& state, std::span<const std::uint8_t> bytes) {
    std::vector<std::int16_t> samples;
    state.decode(bytes, [&](std::span<const std::int16_t> packet) { samples.insert(samples.end(), packet.begin(), packet.end()); });
    return samples;
}

std::vector<std::int16_t> stereo_to_mono(std::span<const std::int16_t> interleaved) {
    std::vector<std::int16_t> mono(interleaved.size() / 2);
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = static_cast<std::int16_t>((std::int32_t{interleaved[2 * i]} + std::int32_t{interleaved[2 * i + 1]}) / 2);
    return mono;
}

}  // namespace decoding

namespace {

// 2n + 36 must fit the RIFF size.
constexpr std::uint64_t kMaxWavSamples = 2147483629;

// Least significant byte first, as RIFF requires; put16 does the same for two bytes.
void put32(char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
void put16(char* at, std::uint16_t value) {
    at[0] = static_cast<char>(value & 0xff);
    at[1] = static_cast<char>(value >> 8);
}

// Builds the 44-byte PCM header: format 1, one channel, 16 kHz, byte rate 32000, block align 2, 16
// bits. The RIFF size is the data bytes plus 36, so 16000 samples give data 32000 and RIFF 32036.
std::array<char, 44> wav_header(std::uint64_t samples) {
    std::array<char, 44> header{};
    std::memcpy(header.data(), "RIFF", 4);
    put32(header.data() + 4, static_cast<std::uint32_t>(2 * samples + 36));
    std::memcpy(header.data() + 8, "WAVEfmt ", 8);
    put32(header.data() + 16, 16);
    put16(header.data() + 20, 1);
    put16(header.data() + 22, 1);
    put32(header.data() + 24, decoding::kSampleRate);
    put32(header.data() + 28, decoding::kSampleRate * 2);
    put16(header.data() + 32, 2);
    put16(header.data() + 34, 16);
    std::memcpy(header.data() + 36, "data", 4);
    put32(header.data() + 40, static_cast<std::uint32_t>(2 * samples));
    return header;
}

}  // namespace

Result<WavFile> WavFile::create(const std::filesystem::path& path) {
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return fail(last_os_error_text());
    // The header is written with zero sizes so that samples land after byte 44 and finish can
    // overwrite the header in place.
    const auto header = wav_header(0);
    TRY(core::write_all(fd.get(), {header.data(), header.size()}));
    return WavFile(std::move(fd));
}

Result<void> WavFile::append(std::span<const std::int16_t> samples) {
    // The count is raised before the check, so after an oversize call nothing of that call is
    // written and finish fails as well.
    m_samples += samples.size();
    if (m_samples > kMaxWavSamples) return fail("recording is too large for WAV");
    // Samples go out little-endian through a buffer of 8 KiB.
    std::array<char, 8192> buffer;
    while (!samples.empty()) {
        const std::size_t count = std::min(samples.size(), buffer.size() / 2);
        // The cast keeps the bit pattern, so -1 goes out as ff ff; each write carries at most 4096
        // samples.
        for (std::size_t i = 0; i < count; ++i) put16(buffer.data() + 2 * i, static_cast<std::uint16_t>(samples[i]));
        TRY(core::write_all(m_fd.get(), {buffer.data(), 2 * count}));
        samples = samples.subspan(count);
    }
    return {};
}

Result<void> WavFile::finish() {
    if (m_samples > kMaxWavSamples) return fail("recording is too large for WAV");
    const auto header = wav_header(m_samples);
    // pwrite at offset 0 rewrites the header without depending on the file position; the
    // descriptor is then closed and its close result returned.
    TRY(core::pwrite_all(m_fd.get(), {header.data(), header.size()}, 0));
    return m_fd.close();
}

Result<void> write_wav(const std::filesystem::path& path, std::span<const std::int16_t> samples) {
    auto file = TRY(WavFile::create(path));
    // An oversize buffer fails before any sample is written.
    if (samples.size() > kMaxWavSamples) return fail("recording is too large for WAV");
    TRY(file.append(samples));
    return file.finish();
}

namespace {
// Input decoded at a time: the WAV grows slice by slice, never the whole recording in memory.
constexpr std::size_t kDecodeSlice = 64 * 1024;
}  // namespace

Result<void> write_decoded_wav(std::span<const std::uint8_t> opus, std::int64_t frame_bytes,
                               const std::filesystem::path& wav) {
    namespace fs = std::filesystem;
    auto state = decoding::OpusState::for_file(frame_bytes);
    if (!state) return fail("decoder init: " + state.error());
    fs::path part = wav;
    part += ".part";
    // The immediately invoked lambda lets TRY return early from file work while the cleanup below
    // still runs on every failure.
    auto written = [&]() -> Result<void> {
        auto file = TRY(WavFile::create(part));
        Result<void> appended;
        // The sink cannot return an error, so the first append failure is kept in appended and
        // later samples are dropped; decoding still goes on to the end.
        auto sink = [&](std::span<const std::int16_t> samples) {
            if (appended) appended = file.append(samples);
        };
        while (!opus.empty()) {
            const std::size_t slice = std::min(opus.size(), kDecodeSlice);
            state->decode(opus.first(slice), sink);
            opus = opus.subspan(slice);
        }
        // An empty call decodes nothing new: bytes of a trailing partial packet stay pending and
        // are not written.
        state->decode({}, sink);
        TRY(appended);
        return file.finish();
    }();
    std::error_code ignored;
    if (!written) {
        // The partial file is removed on failure; a removal error is ignored.
        fs::remove(part, ignored);
        return fail("write wav: " + written.error());
    }
    std::error_code renamed;
    // On POSIX, rename replaces an existing file at wav in one step.
    fs::rename(part, wav, renamed);
    if (renamed) {
        fs::remove(part, ignored);
        return fail("write wav: " + os_error_text(renamed));
    }
    return {};
}

}  // namespace quarn::recording_card
