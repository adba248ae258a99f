#pragma once
// The process-wide job slot as the runner sees it: the cancel request, and the wake-up of the run
// under way, which a cancel rings so that ffmpeg ends at once instead of at the next cycle.

#include <memory>

#include "core/fd.h"
#include "core/result.h"

namespace quarn::audio_editor {

// An eventfd that a run polls beside ffmpeg; ringing it from any thread wakes the run.
class RunWake {
public:
    static Result<std::shared_ptr<RunWake>> make();
    int fd() const { return m_fd.get(); }
    void ring() const;
    void clear() const;

private:
    explicit RunWake(core::UniqueFd fd) : m_fd(std::move(fd)) {}
    core::UniqueFd m_fd;
};

bool cancel_requested();
// The run under way, held from its ffmpeg's start to its end; the runner keeps the child's pidfd
// for as long, so a cancel can only ever reach that ffmpeg.
void attach_run(std::shared_ptr<RunWake> wake);
void detach_run();

}  // namespace quarn::audio_editor
