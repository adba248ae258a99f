/*
 * Picks the process's sound backend and supplies the parts shared by every backend. A
 * mutex-guarded global is created as the PulseAudio backend on first use unless one was installed.
 * DeviceWatch is a move-only handle that runs its cancel function once.
 */
#include "platform/audio_backend.h"

#include <mutex>

namespace quarn::platform {

DeviceWatch& DeviceWatch::operator=(DeviceWatch&& other) noexcept {
    if (this != &other) {
        // The watch being overwritten cancels its own registration first; otherwise that callback
        // would stay registered with nothing left to cancel it.
        reset();
        m_cancel = std::exchange(other.m_cancel, nullptr);
    }
    return *this;
}

void DeviceWatch::reset() {
    // The function is taken out before it is called, so a second reset, or the destructor after
    // one, does nothing.
    if (m_cancel) std::exchange(m_cancel, nullptr)();
}

EndpointSnapshot AudioBackend::endpoint_snapshot() {
    // This default asks for each part separately, five queries in all.
    auto flow = [&](AudioFlow which) {
        return EndpointSnapshot::Flow{endpoints(which), default_endpoint(which, AudioRole::multimedia),
                                      default_endpoint(which, AudioRole::communications)};
    };
    return {flow(AudioFlow::capture), flow(AudioFlow::render)};
}

namespace {

std::mutex g_backend_mutex;
std::shared_ptr<AudioBackend> g_backend;

}  // namespace

std::shared_ptr<AudioBackend> audio_backend() {
    std::lock_guard lock(g_backend_mutex);
    // The PulseAudio backend is created only here, on the first call, and only when nothing was
    // installed earlier.
    if (!g_backend) g_backend = make_pulse_audio_backend();
    return g_backend;
}

void install_audio_backend(std::shared_ptr<AudioBackend> backend) {
    std::lock_guard lock(g_backend_mutex);
    // Callers that already hold the previous backend keep it; only later calls to audio_backend()
    // see this one.
    g_backend = std::move(backend);
}

}  // namespace quarn::platform
