#pragma once
// The card's audio: Opus packets of one fixed size, decoded with libopus at 16 kHz and mixed down
// to mono when the decoder has two channels, and the mono 16-bit WAV files made from them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/fd.h"
#include "core/result.h"
#include "recording_card/protocol.h"

struct OpusDecoder;

namespace quarn::recording_card {

namespace decoding {

inline constexpr int kSampleRate = 16000;
// The largest frame (120 ms) of a two-channel decoder at 16 kHz.
inline constexpr std::size_t kMaxValues = 3840;

// One stream's decoder and the bytes that do not fill a packet yet.
class OpusState {
public:
    // "opus_decoder_create: {libopus' text}" when libopus refuses.
    static Result<OpusState> create(int channels, bool stereo, std::size_t frame_bytes);
    // The decoder of a downloaded file: two channels mixed down; packets of max(frameBytes, 1).
    static Result<OpusState> for_file(std::int64_t frame_bytes);

    OpusState(OpusState&&) noexcept = default;
    OpusState& operator=(OpusState&&) noexcept = default;
    ~OpusState();

    int channels() const { return m_channels; }
    bool stereo() const { return m_stereo; }
    std::size_t frame_bytes() const { return m_frame_bytes; }
    std::size_t pending_bytes() const { return m_pending.size(); }

    // Decodes every whole packet of the pending bytes and `bytes`, handing each packet's samples
    // (mono when stereo) to `sink`; a packet that does not decode is silence of its length.
    void decode(std::span<const std::uint8_t> bytes, const std::function<void(std::span<const std::int16_t>)>& sink);

private:
    OpusState() = default;
    void decode_packet(const std::uint8_t* packet, const std::function<void(std::span<const std::int16_t>)>& sink);

    struct Release {
        void operator()(OpusDecoder* decoder) const;
    };
    std::unique_ptr<OpusDecoder, Release> m_decoder;
    int m_channels = 1;
    bool m_stereo = false;
    std::size_t m_frame_bytes = 1;
    Bytes m_pending;
    std::vector<std::int16_t> m_buffer;
};

// The samples of every whole packet; the state keeps the rest.
std::vector<std::int16_t> decode_opus_frames(OpusState& state, std::span<const std::uint8_t> bytes);

// One sample per left/right pair: their mean, rounded toward zero; an odd last value is ignored.
std::vector<std::int16_t> stereo_to_mono(std::span<const std::int16_t> interleaved);

}  // namespace decoding

// A 16 kHz mono 16-bit WAV file written as samples come; finish() writes the sizes.
class WavFile {
public:
    // Creates or empties the file and writes the header with zero sizes; the system's text on failure.
    static Result<WavFile> create(const std::filesystem::path& path);
    Result<void> append(std::span<const std::int16_t> samples);
    // "recording is too large for WAV" when the sizes do not fit the header.
    Result<void> finish();

private:
    explicit WavFile(core::UniqueFd fd) : m_fd(std::move(fd)) {}
    core::UniqueFd m_fd;
    std::uint64_t m_samples = 0;
};

Result<void> write_wav(const std::filesystem::path& path, std::span<const std::int16_t> samples);

// A downloaded recording (packets of max(frameBytes, 1) bytes) decoded into `wav` through a
// ".part" sibling renamed at the end, so that no half-written file carries the name; errors
// read "decoder init: {}" or "write wav: {}".
Result<void> write_decoded_wav(std::span<const std::uint8_t> opus, std::int64_t frame_bytes,
                               const std::filesystem::path& wav);

}  // namespace quarn::recording_card
