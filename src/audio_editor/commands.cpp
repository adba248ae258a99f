// The audio editor's commands, bound by name: the four edits through the job slot, cancel, and the
// runtime's status and install.

#include <nlohmann/json.hpp>

#include "audio_editor/audio_editor.h"
#include "core/runtime.h"
#include "shell/shell.h"

namespace quarn::audio_editor {
namespace {

using shell::Invocation;

Target target_of(const Invocation& call) {
    return {call.optional_text("outName"), call.optional_boolean("overwrite").value_or(false)};
}

// An edit: the slot is taken (or refused) on the worker, the job runs on the blocking pool.
template <typename Request, typename EditJob>
void bind_edit(shell::Registry& registry, std::string_view name, Request (*read)(const Invocation&), EditJob job) {
    registry.bind_deferred(name, [read, job](Invocation call, shell::Completion done) {
        const host::AppHandle app = call.app();
        run_exclusive(app, [app, request = read(call), job](std::uint32_t job_id) { return job(app, job_id, request); },
                      std::move(done));
    });
}

TrimRequest read_trim(const Invocation& call) {
    return {call.text("source"), call.number("startSec"), call.number("endSec"), target_of(call)};
}

MergeRequest read_merge(const Invocation& call) { return {call.text_list("sources"), call.optional_text("outName")}; }

SilenceRequest read_silence(const Invocation& call) {
    return {call.text("source"), call.optional_number("thresholdDb"), call.optional_number("minSilenceSec"),
            call.optional_number("paddingSec"), target_of(call)};
}

EnhanceRequest read_enhance(const Invocation& call) { return {call.text("source"), target_of(call)}; }

}  // namespace

void register_commands(shell::Registry& registry) {
    bind_edit(registry, "audio_editor_trim", read_trim, trim_job);
    bind_edit(registry, "audio_editor_merge", read_merge, merge_job);
    bind_edit(registry, "audio_editor_remove_silence", read_silence, remove_silence_job);
    bind_edit(registry, "audio_editor_enhance_voice", read_enhance, enhance_job);
    registry.bind("audio_editor_cancel", [](Invocation&) -> Result<Json> {
        cancel_job();
        return nullptr;
    });
    registry.bind("audio_editor_status", [](Invocation& call) -> Result<Json> {
        return runtime_status(call.app().paths());
    });
    // Installing downloads and unpacks: the blocking pool, beside any edit.
    registry.bind_deferred("audio_editor_ensure_runtime", [](Invocation call, shell::Completion done) {
        const host::AppHandle app = call.app();
        Json status = runtime_status(app.paths());
        if (status["ffmpegAvailable"] == true) return done(std::move(status));
        app.runtime().spawn_blocking([app, done = std::move(done)] {
            if (auto installed = ensure_runtime_job(app); !installed) return done(fail(std::move(installed.error())));
            done(runtime_status(app.paths()));
        });
    });
}

}  // namespace quarn::audio_editor
