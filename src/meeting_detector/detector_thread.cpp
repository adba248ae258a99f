/*
 * Owns the background thread that calls poll_once once per period. A shared Stop block holds a
 * flag guarded by a mutex and a condition variable, so the destructor can wake the wait, stop the
 * loop and join.
 */
#include <condition_variable>
#include <system_error>

#include "core/thread.h"
#include "logging/logging.h"
#include "meeting_detector/detector_pass.h"

namespace quarn::meeting_detector {

struct DetectorThread::Stop {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
};

// The flag is set under the lock and then notified, so the loop sees it at its next wait. join
// blocks until any running pass ends.
DetectorThread::~DetectorThread() {
    if (m_stop) {
        {
            std::lock_guard lock(m_stop->mutex);
            m_stop->stopping = true;
        }
        m_stop->wake.notify_all();
    }
    if (m_thread.joinable()) m_thread.join();
}

std::unique_ptr<DetectorThread> spawn_detector(std::shared_ptr<MeetingDetectorHandle> handle,
                                               std::shared_ptr<platform::AudioBackend> backend, EventEmitter emit,
                                               DetectorOptions options) {
    auto detector = std::make_unique<DetectorThread>();
    detector->m_stop = std::make_shared<DetectorThread::Stop>();
    // Only the period is copied from options, so passes here use the system clocks rather than
    // options.clock.
    auto loop = [handle, backend, emit = std::move(emit), period = options.period, stop = detector->m_stop] {
        logging::info("meeting_detector", "Meeting detector polling every {}s",
                      std::chrono::duration<double>(period).count());
        PollMemory memory;
        for (;;) {
            {
                std::unique_lock lock(stop->mutex);
                // Returns when stopping is set, and otherwise runs a pass after each full period.
                if (stop->wake.wait_for(lock, period, [&] { return stop->stopping; })) return;
            }
            poll_once(*handle, *backend, emit, memory);
        }
    };
    try {
        detector->m_thread = core::spawn_named_thread("meeting-detector", std::move(loop));
    } catch (const std::system_error& error) {
        logging::error("meeting_detector", "Failed to spawn meeting detector: {}", os_error_text(error.code()));
        return nullptr;
    }
    return detector;
}

}  // namespace quarn::meeting_detector
