// WAV headers: the canonical header, reading one, rewriting and repairing it, and the formats
// that track file names fix.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "audio/tracks.h"
#include "audio/wav_file.h"
#include "logging/logging.h"

namespace quarn::audio {

std::string_view sample_format_text(SampleFormat format) { return format == SampleFormat::Float ? "float" : "int"; }

namespace wav {
namespace {

// read_header parses only this much of the file, so a fmt or data chunk header has to begin inside
// the first 64 KiB to be found.
constexpr std::size_t kHeaderScanBytes = 64 * 1024;
constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;
// With the extensible tag the real format is the first byte of the subformat, at offset 24 of the
// fmt body, which format_of reads instead.
constexpr std::uint16_t kTagExtensible = 0xFFFE;

// RIFF fields are little-endian: the low byte goes first whatever the host's byte order.
void put_u16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint16_t get_u16(std::string_view bytes, std::uint64_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}

// Builds the value from the highest byte down, so the bytes 01 00 00 00 give 1.
std::uint32_t get_u32(std::string_view bytes, std::uint64_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

std::string not_readable(const fs::path& path) { return fmt::format("not a readable WAV: {}", path.string()); }

// usable is how many fmt body bytes lie inside the chunk, the RIFF size and the read prefix. An
// extensible header needs at least 25 of them to reach the subformat. Any other tag, such as a
// compressed one, gives none, and read_header then rejects the file.
std::optional<SampleFormat> format_of(std::string_view bytes, std::uint64_t body, std::uint64_t usable) {
    switch (get_u16(bytes, body)) {
    case kTagPcm: return SampleFormat::Int;
    case kTagFloat: return SampleFormat::Float;
    case kTagExtensible:
        if (usable <= 24) return std::nullopt;
        switch (static_cast<std::uint8_t>(bytes[body + 24])) {
        case kTagPcm: return SampleFormat::Int;
        case kTagFloat: return SampleFormat::Float;
        default: return std::nullopt;
        }
    default: return std::nullopt;
    }
}

struct FormatChunk {
    SampleFormat sample_format;
    std::uint16_t channels;
    std::uint32_t sample_rate;
    std::uint16_t bits_per_sample;
};

}  // namespace

// Both size fields are clamped to kMaxChunkSize, so past the limit they saturate instead of
// wrapping. The byte rate is multiplied in 64 bits before it is narrowed. For example, 16-bit
// stereo at 48000 Hz gives a block_align of 4 and a byte rate of 192000.
std::array<std::uint8_t, kHeaderSize> header_bytes(const WavSpec& spec, std::uint64_t data_length) {
    const std::uint64_t data_size = std::min(data_length, kMaxChunkSize);
    const std::uint64_t riff_size = std::min(data_length + 36, kMaxChunkSize);
    const std::uint32_t block_align = static_cast<std::uint32_t>(spec.channels) * spec.bits_per_sample / 8;
    std::array<std::uint8_t, kHeaderSize> header{};
    std::uint8_t* h = header.data();
    std::memcpy(h, "RIFF", 4);
    put_u32(h + 4, static_cast<std::uint32_t>(riff_size));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, spec.sample_format == SampleFormat::Float ? kTagFloat : kTagPcm);
    put_u16(h + 22, spec.channels);
    put_u32(h + 24, spec.sample_rate);
    put_u32(h + 28, static_cast<std::uint32_t>(static_cast<std::uint64_t>(spec.sample_rate) * spec.channels *
                                               spec.bits_per_sample / 8));
    put_u16(h + 32, static_cast<std::uint16_t>(block_align));
    put_u16(h + 34, spec.bits_per_sample);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, static_cast<std::uint32_t>(data_size));
    return header;
}

// Overwrites only the header bytes in place. The data length is recomputed from the file's current
// length, so spec must describe the samples already there, since nothing checks it. fsync comes
// before close so the new sizes reach the disk, and a failing close is also reported.
Result<void> rewrite_header(const fs::path& path, const WavSpec& spec) {
    const std::uint64_t length = TRY(wav_file::file_length(path));
    const std::uint64_t data_length = length > kHeaderSize ? length - kHeaderSize : 0;
    // Past 4 GiB no header can state the size. The fields saturate, which ffmpeg and our own
    // reader take as "to the end of the file"; sox stops at 4 GiB. Every byte stays in the file.
    if (data_length > kMaxChunkSize)
        logging::warn(kWavLogModule,
                      "WAV track {} holds {} bytes of audio, more than a WAV header can state; its size fields "
                      "are saturated and the audio runs to the end of the file",
                      path.string(), data_length);
    const auto header = header_bytes(spec, data_length);
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return fail(last_os_error_text());
    TRY(core::pwrite_all(fd.get(), wav_file::as_bytes(std::span(header)), 0));
    if (::fsync(fd.get()) != 0) return fail(last_os_error_text());
    return fd.close();
}

Result<WavInfo> read_header(const fs::path& path) {
    const std::uint64_t length = TRY(wav_file::file_length(path));
    const std::string bytes = TRY(wav_file::read_prefix(path, kHeaderScanBytes));
    const std::uint64_t read = bytes.size();
    if (read < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return fail(not_readable(path));
    // This is where the RIFF chunk says it ends, capped at the file length and raised to at least
    // 12. It bounds only the fmt body.
    const std::uint64_t riff_end = std::max<std::uint64_t>(std::min<std::uint64_t>(length, get_u32(bytes, 4) + 8ull), 12);
    if (read < 20) return fail(not_readable(path));

    std::optional<FormatChunk> format;
    std::optional<std::uint64_t> data_offset;
    std::uint64_t declared = 0;
    std::uint64_t chunk = 12;
    // Chunk sizes are trusted to skip each body, data included, so a chunk after a large data
    // chunk lies past the prefix and is not seen. A later fmt or data chunk replaces an earlier
    // one.
    while (chunk + 8 <= read) {
        const std::string_view id(bytes.data() + chunk, 4);
        const std::uint64_t size = get_u32(bytes, chunk + 4);
        const std::uint64_t body = chunk + 8;
        if (id == "data") {
            data_offset = body;
            declared = size;
        } else if (id == "fmt ") {
            const std::uint64_t usable_end = std::min({riff_end, body + size, read});
            const std::uint64_t usable = usable_end > body ? usable_end - body : 0;
            // A fmt body shorter than the 16 bytes of PCM fields cannot be read.
            if (usable < 16) return fail(not_readable(path));
            auto sample_format = format_of(bytes, body, usable);
            const std::uint16_t channels = get_u16(bytes, body + 2);
            const std::uint32_t sample_rate = get_u32(bytes, body + 4);
            if (!sample_format || channels == 0 || sample_rate == 0) return fail(not_readable(path));
            format = FormatChunk{*sample_format, channels, sample_rate, get_u16(bytes, body + 14)};
        }
        // Odd-sized chunks carry one pad byte, so a 7-byte chunk moves the walk on by 8 + 7 + 1 =
        // 16.
        chunk = body + size + (size & 1);
    }
    if (!format || !data_offset) return fail(not_readable(path));

    // This is the bytes from the data body to the end of the file, or zero when the chunk header
    // sits at the very end.
    const std::uint64_t available = length > *data_offset ? length - *data_offset : 0;
    // A saturated size means the track outgrew what a header can state: it runs to the end.
    const bool declared_usable = declared >= 1 && declared <= available && declared != kMaxChunkSize;
    // A declared size that is zero, larger than the file or saturated falls back to available. For
    // example, a declared size of 0 with 96000 bytes following gives a data_length of 96000.
    return WavInfo{
        .sample_format = format->sample_format,
        .sample_rate = format->sample_rate,
        .channels = format->channels,
        .bits_per_sample = format->bits_per_sample,
        .data_offset = *data_offset,
        .data_length = declared_usable ? declared : available,
        .declared_data_length = declared,
    };
}

// Touches only headers this layer writes: integer PCM with data at kHeaderSize. Anything else
// answers false and stays untouched. true means the declared size disagreed with the file and the
// header was rewritten.
Result<bool> repair_header(const fs::path& path) {
    const WavInfo info = TRY(read_header(path));
    if (info.sample_format != SampleFormat::Int || info.data_offset != kHeaderSize) return false;
    const std::uint64_t length = TRY(wav_file::file_length(path));
    // Compared with what a rewrite would state, so a saturated header of a track past 4 GiB
    // counts as right.
    if (info.declared_data_length == std::min(length - kHeaderSize, kMaxChunkSize)) return false;
    TRY(rewrite_header(path, WavSpec{info.sample_format, info.sample_rate, info.channels, info.bits_per_sample}));
    return true;
}

// A zeroed header tells nothing, so the caller's spec supplies the format. A file shorter than a
// header, or with any nonzero byte in it, answers false and is left alone.
Result<bool> repair_zeroed_header(const fs::path& path, const WavSpec& spec) {
    const std::uint64_t length = TRY(wav_file::file_length(path));
    if (length < kHeaderSize) return false;
    const std::string head = TRY(wav_file::read_prefix(path, kHeaderSize));
    if (head.size() < kHeaderSize || std::any_of(head.begin(), head.end(), [](char byte) { return byte != 0; }))
        return false;
    TRY(rewrite_header(path, spec));
    return true;
}

// ---- the formats fixed by track file names ----

namespace {

WavSpec pcm16(std::uint32_t sample_rate, std::uint16_t channels) {
    return WavSpec{SampleFormat::Int, sample_rate, channels, 16};
}

// master.wav is stereo when it was mixed from tracks that lie beside it.
bool has_sibling_track(const fs::path& folder) {
    // Stat errors are swallowed, so a folder that cannot be checked counts as having no sibling,
    // and master.wav is then taken as mono.
    for (const char* sibling : {"mic_processed.wav", "mic_raw.wav", "system.wav"}) {
        std::error_code error;
        if (fs::exists(folder / sibling, error)) return true;
    }
    return false;
}

}  // namespace

// Names are compared exactly, and unknown names give none. folder is consulted only for
// master.wav.
std::optional<WavSpec> spec_for_track_file(std::string_view file_name, const fs::path& folder) {
    if (file_name == "mic.wav" || file_name == "system.wav" || file_name == "mic_processed.wav") return pcm16(16000, 1);
    if (file_name == "mic_raw.wav") return pcm16(48000, 1);
    if (file_name == "system_raw.wav") return pcm16(48000, 2);
    if (file_name == "master.wav") return pcm16(48000, has_sibling_track(folder) ? 2 : 1);
    return std::nullopt;
}

}  // namespace wav
}  // namespace quarn::audio
