#include "audio/capture_device.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "audio/capture_state.h"
#include "audio/devices.h"
#include "core/text.h"
#include "logging/logging.h"

namespace quarn::audio {

namespace {

using platform::OpenStep;

// Labels of the sources in the front end's texts.
std::string_view source_label(AudioSource source) { return source == AudioSource::Mic ? "麦克风" : "系统声音"; }

std::string open_failure_text(const platform::OpenFailure& failure) {
    switch (failure.step) {
        case OpenStep::connect: return failure.cause;  // the server's own text, as the system's alone
        case OpenStep::resolve_device: return fmt::format("解析设备失败：{}", failure.cause);
        case OpenStep::create_stream: return fmt::format("初始化音频流失败：{}", failure.cause);
        case OpenStep::start_stream: return fmt::format("启动音频流失败：{}", failure.cause);
    }
    return failure.cause;
}

// What one probe thread hands back; the waiter may have given up long before.
struct ProbeSlot {
    std::mutex lock;
    std::condition_variable done;
    std::optional<Result<ProbeInfo>> result;
    bool ended = false;

    bool has_ended() {
        std::lock_guard guard(lock);
        return ended;
    }
};

// Probe threads whose caller stopped waiting: each is joined once it has ended, at a later probe
// or when the process ends, so that no thread is ever left running on its own.
class AbandonedProbes {
public:
    ~AbandonedProbes() {
        for (auto& [thread, slot] : m_probes) thread.join();
    }

    void keep(std::thread thread, std::shared_ptr<ProbeSlot> slot) {
        std::lock_guard guard(m_lock);
        std::erase_if(m_probes, [](auto& probe) {
            if (!probe.second->has_ended()) return false;
            probe.first.join();
            return true;
        });
        m_probes.emplace_back(std::move(thread), std::move(slot));
    }

private:
    std::mutex m_lock;
    std::vector<std::pair<std::thread, std::shared_ptr<ProbeSlot>>> m_probes;
};

AbandonedProbes& abandoned_probes() {
    static AbandonedProbes probes;
    return probes;
}

}  // namespace

Result<OpenedStream> open_capture_device(platform::AudioBackend& backend, const std::optional<std::string>& endpoint_id,
                                         AudioSource source, bool raw) {
    const bool microphone = source == AudioSource::Mic;
    platform::CaptureRequest request{endpoint_id,
                                     microphone ? platform::CaptureKind::microphone : platform::CaptureKind::loopback,
                                     microphone && raw};
    auto opened = backend.open_capture(request);
    if (!opened) return fail(open_failure_text(opened.error()));
    const auto& info = (*opened)->info();
    if (info.raw_refusal)
        logging::info(kCaptureLogModule, "RAW microphone mode unavailable ({}); using shared mode", *info.raw_refusal);
    // The manifest and the events carry text: an id or a name that is not UTF-8 is kept lossily.
    DeviceInfo device{core::to_utf8_lossy(info.endpoint_id), device_friendly_name({info.endpoint_id, info.name}),
                      info.raw_mode, !endpoint_id || *endpoint_id == info.endpoint_id};
    return OpenedStream{std::move(*opened), std::move(device)};
}

Result<ProbeInfo> describe_endpoint(platform::AudioBackend& backend, const std::optional<std::string>& endpoint_id,
                                    AudioSource source, bool raw) {
    auto opened = TRY(open_capture_device(backend, endpoint_id, source, raw));
    const auto& info = opened.stream->info();
    return ProbeInfo{std::move(opened.device), info.sample_rate, info.channels};
}

Result<ProbeInfo> probe_device(const std::shared_ptr<platform::AudioBackend>& backend,
                               const std::optional<std::string>& endpoint_id, AudioSource source, bool raw,
                               std::chrono::milliseconds limit, const ThreadSpawner& spawn) {
    const auto label = source_label(source);
    auto slot = std::make_shared<ProbeSlot>();
    auto body = [backend, endpoint_id, source, raw, slot] {
        // Also when describe_endpoint throws: the waiter learns at once that no result comes.
        struct Ended {
            ProbeSlot& slot;
            ~Ended() {
                {
                    std::lock_guard lock(slot.lock);
                    slot.ended = true;
                }
                slot.done.notify_all();
            }
        } ended{*slot};
        auto result = describe_endpoint(*backend, endpoint_id, source, raw);
        std::lock_guard lock(slot->lock);
        slot->result = std::move(result);
    };
    auto thread = spawn("quarn-audio-probe", std::move(body));
    if (!thread) return fail(fmt::format("启动 {} 探测线程失败：{}", label, thread.error()));

    std::unique_lock lock(slot->lock);
    if (slot->done.wait_for(lock, limit, [&] { return slot->ended; })) {
        lock.unlock();
        if (thread->joinable()) thread->join();  // it has handed over its result and is ending
        if (slot->result) return std::move(*slot->result);
    } else {
        lock.unlock();
        abandoned_probes().keep(std::move(*thread), slot);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    logging::error(kCaptureLogModule, "{} device probe timed out after {}s — sound server call wedged", label, seconds);
    return fail(fmt::format("{}设备探测超时（{}秒）：声音服务器没有响应。请检查系统声音设置或插拔音频设备后重试。", label,
                            seconds));
}

}  // namespace quarn::audio
