/*
 * Writes a 16-bit integer PCM WAV track whose blocks are placed by timestamp. create makes the
 * folders, truncates the file and writes a header that states no data. append, under the lock,
 * writes each block at the frame its position_ms names, leaves gaps as file holes and syncs now
 * and then. finish syncs and closes the descriptor once, then rewrites the header from the file's
 * length and answers the frame count. Appends after finish do nothing and succeed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <vector>

#include "audio/tracks.h"
#include "audio/wav_file.h"
#include "logging/logging.h"

namespace quarn::audio {
namespace {

// Samples go to disk as they lie in memory.
static_assert(std::endian::native == std::endian::little, "WAV samples are written in host byte order");

// append syncs after 128 KiB written or 2 seconds since the last sync, whichever comes first, and
// checks this only when it runs.
constexpr std::uint64_t kSyncBytes = 128 * 1024;
constexpr auto kSyncInterval = std::chrono::seconds(2);

// Two bytes per 16-bit sample. Zero channels counts as one, so dividing by the channel count stays
// defined.
std::uint64_t frame_bytes(const WavSpec& spec) { return std::max<std::uint64_t>(spec.channels, 1) * 2; }

}  // namespace

Result<std::shared_ptr<WavTrackWriter>> WavTrackWriter::create(fs::path path, WavSpec spec) {
    // append() only ever writes 16-bit integers; any other header would misdescribe them.
    if (spec.sample_format != SampleFormat::Int || spec.bits_per_sample != 16)
        return fail("WAV track writer writes 16-bit integer PCM only");
    if (path.has_parent_path()) {
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        if (error) return fail(os_error_text(error));
    }
    core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return fail(last_os_error_text());
    const auto header = wav::header_bytes(spec, 0);
    TRY(core::pwrite_all(fd.get(), wav_file::as_bytes(std::span(header)), 0));
    return std::shared_ptr<WavTrackWriter>(new WavTrackWriter(std::move(path), spec, std::move(fd)));
}

WavTrackWriter::WavTrackWriter(fs::path path, WavSpec spec, core::UniqueFd fd)
    : m_path(std::move(path)), m_spec(spec), m_fd(std::move(fd)), m_last_sync(std::chrono::steady_clock::now()) {}

WavTrackWriter::~WavTrackWriter() = default;

Result<void> WavTrackWriter::append(std::uint64_t position_ms, std::span<const std::int16_t> samples) {
    std::lock_guard lock(m_lock);
    if (!m_fd) return {};

    const std::uint64_t frame_size = frame_bytes(m_spec);
    const std::uint64_t channels = frame_size / 2;
    // A trailing partial frame is completed with silence so the channels of later blocks stay in place.
    const std::uint64_t block_frames = (samples.size() + channels - 1) / channels;
    // The target frame is computed in 128 bits so position_ms times the rate cannot overflow. For
    // example, 1500 ms at 16000 Hz gives frame 24000. A position behind what is written moves up
    // to the end, so blocks never overlap. With 23000 mono frames written, the block starts 1000
    // frames, or 2000 bytes, past the old end.
    const unsigned __int128 target =
        static_cast<unsigned __int128>(position_ms) * std::max<std::uint32_t>(m_spec.sample_rate, 1) / 1000;
    const unsigned __int128 start_frame = std::max<unsigned __int128>(target, m_frames_written);
    const unsigned __int128 end_wide = wav::kHeaderSize + (start_frame + block_frames) * frame_size;
    // The end has to fit the positive range of off_t, or EFBIG is answered before anything is
    // written.
    if (end_wide > static_cast<unsigned __int128>(INT64_MAX)) return fail(os_error_text(EFBIG));
    const std::uint64_t padding = static_cast<std::uint64_t>(start_frame) - m_frames_written;
    const std::uint64_t data_end = wav::kHeaderSize + m_frames_written * frame_size;
    const std::uint64_t block_offset = data_end + padding * frame_size;
    const std::uint64_t new_end = static_cast<std::uint64_t>(end_wide);

    // The padding is the hole between the old end and the block: the file system reads it as
    // zeros, so a long silence costs neither memory nor a large write.
    Result<void> written;
    if (block_frames == 0) {
        // An empty block only moves the end, and the extension makes its padding count as written
        // silence.
        if (new_end > data_end && ::ftruncate(m_fd.get(), static_cast<off_t>(new_end)) != 0) written = fail(last_os_error_text());
    } else if (samples.size() % channels == 0) {
        written = core::pwrite_all(m_fd.get(), wav_file::as_bytes(samples), block_offset);
    } else {
        // For example, stereo with 5 samples makes 3 frames, and the sixth sample is zero.
        std::vector<std::int16_t> whole(block_frames * channels, 0);
        std::copy(samples.begin(), samples.end(), whole.begin());
        written = core::pwrite_all(m_fd.get(), wav_file::as_bytes(std::span<const std::int16_t>(whole)), block_offset);
    }
    if (!written) {
        // Cut a partial block off so the file keeps matching the frames counted.
        [[maybe_unused]] int cut = ::ftruncate(m_fd.get(), static_cast<off_t>(data_end));
        return written;
    }

    // The counters advance only after a successful write, so a failed block leaves
    // m_frames_written at the old end.
    m_frames_written += padding + block_frames;
    m_bytes_since_sync += new_end - data_end;
    const auto now = std::chrono::steady_clock::now();
    if (m_bytes_since_sync >= kSyncBytes || now - m_last_sync >= kSyncInterval) {
        // A failed periodic sync is logged, not returned, and the counters reset anyway.
        if (::fdatasync(m_fd.get()) != 0)
            logging::warn(kWavLogModule, "WAV track {} sync failed: {}", m_path.string(), last_os_error_text());
        m_bytes_since_sync = 0;
        m_last_sync = now;
    }
    return {};
}

// The descriptor is moved out under the lock, so later appends find none. It closes at the end of
// the block, before rewrite_header opens the file itself. A repeated call skips the sync but
// rewrites the header again. A sync failure is answered only after the header has been rewritten.
Result<std::uint64_t> WavTrackWriter::finish() {
    std::optional<std::string> flush_error;
    {
        std::lock_guard lock(m_lock);
        if (!m_finished) {
            m_finished = true;
            core::UniqueFd fd = std::move(m_fd);
            if (::fsync(fd.get()) != 0) {
                flush_error = last_os_error_text();
                logging::error(kWavLogModule, "WAV track {} close sync failed: {}", m_path.string(), *flush_error);
            }
        }
    }
    TRY(wav::rewrite_header(m_path, m_spec));
    if (flush_error) return fail(*flush_error);
    std::lock_guard lock(m_lock);
    return m_frames_written;
}

}  // namespace quarn::audio
