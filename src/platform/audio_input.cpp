// The default microphone of the audio backend as a callback stream: a capture stream opened on
// the default endpoint, read by a thread of its own that hands each packet to the callback.

#include "platform/audio_input.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "platform/audio_backend.h"

namespace quarn::platform {
namespace {

// Only the failure's cause text is passed on; the failing step is dropped.
std::string open_text(const OpenFailure& failure) { return failure.cause; }

class BackendStream final : public InputStream {
public:
    BackendStream(std::unique_ptr<CaptureStream> stream, InputDataCallback data, InputErrorCallback error)
        : m_stream(std::move(stream)), m_data(std::move(data)), m_error(std::move(error)) {}
    // Setting m_stop and then joining ends the callbacks before destruction completes. The pump
    // sees the flag within one 50 ms wait or after the packet it is handling.
    ~BackendStream() override {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

    Result<void> play() override {
        // A second play on a started stream returns success without starting another thread.
        if (m_thread.joinable()) return {};
        m_thread = core::spawn_named_thread("quarn-memo-input", [this] { pump(); });
        return {};
    }

private:
    void pump() {
        std::vector<float> zeros;
        // A zero channel count is treated as 1 so that frame counts still map to a sample count.
        const std::size_t channels = std::max<std::size_t>(1, m_stream->info().channels);
        while (!m_stop) {
            // The 50 ms limit bounds how long the loop goes without checking m_stop.
            auto ready = m_stream->wait(std::chrono::milliseconds(50));
            if (!ready) {
                // Any wait or read error is reported once and ends the thread, so the stream then
                // stays silent.
                m_error(ready.error());
                return;
            }
            while (!m_stop) {
                auto packet = m_stream->next_packet();
                if (!packet) {
                    m_error(packet.error());
                    return;
                }
                // An empty result means the queue is drained, so the loop goes back to waiting.
                if (!*packet) break;
                const CapturePacket& p = **packet;
                // Lost packets and packets with zero frames are skipped, and no block is delivered
                // for them.
                if (p.lost || p.frames == 0) continue;
                // Silent packets and packets with too few samples become zeros of the full size:
                // 480 frames on 2 channels gives 960 zeros. Otherwise exactly frames × channels
                // samples are passed and any extra samples are cut off.
                if (p.silent || p.samples.size() < p.frames * channels) {
                    zeros.assign(p.frames * channels, 0.0f);
                    m_data(std::span<const float>(zeros));
                } else {
                    m_data(p.samples.first(p.frames * channels));
                }
            }
        }
    }

    std::unique_ptr<CaptureStream> m_stream;
    InputDataCallback m_data;
    InputErrorCallback m_error;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The stream opened to learn the default configuration is the one later built on.
class BackendDevice final : public InputDevice {
public:
    explicit BackendDevice(std::shared_ptr<AudioBackend> backend) : m_backend(std::move(backend)) {}

    // Opening here and caching the stream means the config reported is the one that build_stream
    // checks against.
    Result<InputConfig> default_config() override {
        std::lock_guard lock(m_mutex);
        TRY(open_locked());
        const CaptureStreamInfo& info = m_open->info();
        return InputConfig{info.channels, info.sample_rate, SampleType::f32};
    }

    Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config, InputDataCallback data,
                                                      InputErrorCallback error) override {
        std::lock_guard lock(m_mutex);
        if (config.sample_type != SampleType::f32) return fail("only 32-bit float samples are delivered");
        TRY(open_locked());
        // When an earlier build already took the cached stream, a fresh one is opened here and may
        // differ from the config the caller holds.
        if (m_open->info().channels != config.channels || m_open->info().sample_rate != config.sample_rate)
            return fail("the microphone's configuration changed");
        // The stream moves into BackendStream, leaving m_open empty so the next call opens a new
        // one.
        return std::make_unique<BackendStream>(std::move(m_open), std::move(data), std::move(error));
    }

private:
    Result<void> open_locked() {
        if (m_open) return {};
        // No endpoint id is given, so the backend resolves its current default at each open.
        auto opened = m_backend->open_capture({.endpoint_id = std::nullopt, .kind = CaptureKind::microphone});
        if (!opened) return fail(open_text(opened.error()));
        m_open = std::move(*opened);
        return {};
    }

    std::shared_ptr<AudioBackend> m_backend;
    std::mutex m_mutex;
    std::unique_ptr<CaptureStream> m_open;
};

class BackendInput final : public AudioInput {
public:
    explicit BackendInput(std::shared_ptr<AudioBackend> backend) : m_backend(std::move(backend)) {}
    std::shared_ptr<InputDevice> default_input_device() override {
        // Returns null both when the backend lookup fails and when no default is set. The device
        // object does not keep this id.
        auto id = m_backend->default_endpoint(AudioFlow::capture, AudioRole::communications);
        if (!id || !*id) return nullptr;
        return std::make_shared<BackendDevice>(m_backend);
    }

private:
    std::shared_ptr<AudioBackend> m_backend;
};

std::mutex g_input_mutex;
std::shared_ptr<AudioInput> g_input;

}  // namespace

std::shared_ptr<AudioInput> make_backend_audio_input(std::shared_ptr<AudioBackend> backend) {
    return std::make_shared<BackendInput>(std::move(backend));
}

std::shared_ptr<AudioInput> audio_input() {
    std::lock_guard lock(g_input_mutex);
    // Created on first use. Installing null makes the next call create a fresh backend facility.
    if (!g_input) g_input = make_backend_audio_input(audio_backend());
    return g_input;
}

void install_audio_input(std::shared_ptr<AudioInput> input) {
    std::lock_guard lock(g_input_mutex);
    g_input = std::move(input);
}

}  // namespace quarn::platform
