// Local transcription's commands, bound by name, and its start-up step.

#include <nlohmann/json.hpp>

#include "local_transcription/download_settings.h"
#include "local_transcription/downloads.h"
#include "local_transcription/hotwords.h"
#include "local_transcription/local_transcription.h"
#include "local_transcription/models.h"
#include "local_transcription/transcription_jobs.h"
#include "local_transcription/voiceprints.h"
#include "shell/shell.h"
#include "shell/startup.h"
#include "store/store.h"

namespace quarn::local_transcription {
namespace {

using shell::Invocation;

// Registers the record decoder and the get and save commands for the engine configuration; save
// answers the configuration in the same JSON form as get.
void bind_configuration_commands(shell::Registry& registry) {
    // The decoder only checks that a value reads as a TranscribeConfig and discards what it read.
    registry.provide_record_decoder("TranscribeConfig", [](const Json& value) -> Result<void> {
        TRY(stt::read_transcribe_config(value));
        return {};
    });
    registry.bind("local_stt_config_get", [](Invocation& call) -> Result<shell::Json> {
        return stt::transcribe_config_json(TRY(load_transcribe_config(call.app().paths())));
    });
    registry.bind("local_stt_config_save", [](Invocation& call) -> Result<shell::Json> {
        // The config is read and checked before anything is written, so a malformed value fails
        // without touching the file.
        auto config = TRY(stt::read_transcribe_config(call.json("config")));
        return stt::transcribe_config_json(TRY(save_transcribe_config(call.app().paths(), std::move(config))));
    });
}

void bind_model_commands(shell::Registry& registry) {
    registry.bind("local_stt_model_status", [](Invocation& call) -> Result<Json> {
        return model_status_list(call.app().paths());
    });
    // The installation waits on the network and on children: the blocking pool, one at a time.
    registry.bind_deferred("local_stt_download_model", [](Invocation call, shell::Completion done) {
        // The shared app state is fetched on the calling thread, so a missing state answers an
        // error at once and no blocking work is queued.
        auto state = call.state<shell::AppState>("state");
        if (!state) return done(fail(std::move(state.error())));
        // The invocation, the state and the completion move into the task, and done is called
        // there once with the locked call's result.
        call.app().runtime().spawn_blocking([call = std::move(call), state = *state, done = std::move(done)] {
            const host::AppHandle& app = call.app();
            std::string provider = call.text("provider");
            std::string model_id = call.text("modelId");
            done(with_model_download_lock(*state, [&]() -> Result<Json> {
                // The sink captures the app handle by reference; it is only used inside the locked
                // call, while the task still owns the invocation.
                const ProgressSink progress = [&](const DownloadProgress& step) { emit_download_progress(app, step); };
                // Read for each installation: the user may have changed them since the last one.
                auto sources = load_download_sources(app.paths());
                // A failure to load the sources is carried into service, so both failures take one
                // path: an error progress step, then the error answer.
                auto service = sources ? download_service_for(app.paths()) : fail(sources.error());
                if (!service) {
                    // The failure is also sent as an "error" step for this provider and model, so
                    // a listener watching progress sees it, not only the caller.
                    progress({provider, model_id, 0, 0, std::nullopt, "error", service.error()});
                    return fail(std::move(service.error()));
                }
                return download_local_model(app.paths(), **service, *sources, progress, provider, model_id);
            }));
        });
    });
    registry.bind("local_stt_download_sources_get", [](Invocation& call) -> Result<Json> {
        return download_sources_answer(call.app().paths());
    });
    registry.bind("local_stt_download_sources_save", [](Invocation& call) -> Result<Json> {
        const Json& given = call.json("sources");
        // null puts the build's sources back.
        DownloadSources sources = given.is_null() ? default_download_sources() : TRY(read_download_sources(given));
        // Any value other than null is read strictly before saving, and a rejected value saves
        // nothing.
        TRY(save_download_sources(call.app().paths(), sources));
        // The answer is read back from the file, so it shows what was saved, together with the
        // defaults and digests.
        return download_sources_answer(call.app().paths());
    });
    registry.bind("local_stt_setup_status", [](Invocation& call) { return setup_status(call.app().paths()); });
    registry.bind("local_stt_delete_model", [](Invocation& call) -> Result<Json> {
        // A missing app state fails the command before delete_local_model is reached.
        auto state = TRY(call.state<shell::AppState>("state"));
        return delete_local_model(call.app().paths(), *state, call.text("provider"), call.text("modelId"));
    });
}

void bind_record_commands(shell::Registry& registry) {
    registry.bind("local_transcription_list", [](Invocation& call) { return transcription_list(call.app().paths()); });
    registry.bind("local_transcription_get", [](Invocation& call) {
        return transcription_get(call.app().paths(), call.text("id"));
    });
    registry.bind("local_transcription_delete", [](Invocation& call) -> Result<Json> {
        TRY(transcription_delete(call.app().paths(), call.text("id")));
        // Deletion answers null on success.
        return nullptr;
    });
    registry.bind("local_transcription_audio_url", [](Invocation& call) {
        return transcription_audio_url(call.app().paths(), call.text("id"));
    });
    registry.bind("local_transcription_track_audio_url", [](Invocation& call) {
        return transcription_track_audio_url(call.app().paths(), call.text("id"), call.text("file"));
    });
}

// Adapts the app handle into the per-job event callback; the handle is copied into the lambda, so
// events can still be emitted after the command has answered.
TranscriptionEvents events_of(const host::AppHandle& app) {
    return [app](std::string_view id, std::string_view title, std::string_view status,
                 const std::optional<std::string>& error) { emit_transcription_updated(app, id, title, status, error); };
}

// Builds and stores a new record for the audio path, then runs its job on the blocking pool.
// `wait`: answer the job's result; otherwise answer the stored record at once.
void start_job(Invocation call, shell::Completion done, bool wait) {
    // The record is built and upserted before the job is queued, so it is stored even while the
    // job is pending; a failed store answers the error and starts no job.
    const host::AppHandle app = call.app();
    Json options = call.optional_json("options").value_or(Json(nullptr));
    Json record = build_transcription_record(app.paths(), call.text("audioPath"), options);
    auto stored = local_store::upsert_record(app.paths(), kTranscriptionsCollection, record);
    if (!stored) return done(fail(std::move(stored.error())));
    // The task keeps copies of app, record and done. When wait is false the job's result is
    // dropped, since the caller has already been answered with the record.
    app.runtime().spawn_blocking([app, record, done, wait] {
        auto result = run_local_transcription_job(app.paths(), events_of(app), record);
        if (wait) done(std::move(result));
    });
    // Without wait, the answer is the record as built, sent right after queueing and possibly
    // before the job starts.
    if (!wait) done(std::move(record));
}

void bind_job_commands(shell::Registry& registry) {
    registry.bind_deferred("local_transcription_start",
                           [](Invocation call, shell::Completion done) { start_job(std::move(call), std::move(done), false); });
    registry.bind_deferred("local_transcription_transcribe",
                           [](Invocation call, shell::Completion done) { start_job(std::move(call), std::move(done), true); });
    registry.bind_deferred("local_transcription_retry", [](Invocation call, shell::Completion done) {
        const host::AppHandle app = call.app();
        // Retry reads its arguments inside the pool task, so even parsing the options happens off
        // the calling thread.
        app.runtime().spawn_blocking([app, call = std::move(call), done = std::move(done)] {
            Json options = call.optional_json("options").value_or(Json(nullptr));
            done(retry_transcription(app.paths(), events_of(app), call.text("id"), options));
        });
    });
}

void bind_hotword_commands(shell::Registry& registry) {
    registry.bind("local_transcription_list_hotword_packages", [](Invocation& call) -> Result<Json> {
        // Lists answer a JSON array of the stored records.
        return Json(TRY(local_store::list_records(call.app().paths(), kHotwordsCollection)));
    });
    registry.bind("local_transcription_save_hotword_package", [](Invocation& call) {
        // Saving answers whatever upsert_record returns for the package.
        return local_store::upsert_record(call.app().paths(), kHotwordsCollection, call.json("pkg"));
    });
    registry.bind("local_transcription_delete_hotword_package", [](Invocation& call) -> Result<Json> {
        TRY(local_store::delete_record(call.app().paths(), kHotwordsCollection, call.text("id")));
        return nullptr;
    });
}

void bind_voiceprint_commands(shell::Registry& registry) {
    registry.bind("local_voiceprint_backend_status", [](Invocation& call) {
        return voiceprint_backend_status(call.app().paths());
    });
    // Runs the embedding script: the blocking pool.
    registry.bind_deferred("local_transcription_create_voiceprint", [](Invocation call, shell::Completion done) {
        auto& runtime = call.app().runtime();
        // The call and the completion move into the task, which answers with create_voiceprint's
        // result.
        runtime.spawn_blocking([call = std::move(call), done = std::move(done)] {
            done(create_voiceprint(call.app().paths(), call.json("input")));
        });
    });
    registry.bind("local_transcription_list_voiceprints", [](Invocation& call) -> Result<Json> {
        return Json(TRY(local_store::list_records(call.app().paths(), kVoiceprintsCollection)));
    });
    registry.bind("local_transcription_update_voiceprint", [](Invocation& call) {
        return update_voiceprint(call.app().paths(), call.json("voiceprint"));
    });
    registry.bind("local_transcription_delete_voiceprint", [](Invocation& call) -> Result<Json> {
        TRY(local_store::delete_record(call.app().paths(), kVoiceprintsCollection, call.text("id")));
        return nullptr;
    });
}

}  // namespace

// The command groups are bound in this order. The recovery of interrupted transcriptions is only
// registered here, as the recover_transcriptions setup step for the shell to run.
void register_commands(shell::Registry& registry) {
    bind_configuration_commands(registry);
    bind_model_commands(registry);
    bind_record_commands(registry);
    bind_job_commands(registry);
    bind_hotword_commands(registry);
    bind_voiceprint_commands(registry);
    registry.provide_setup_step(shell::SetupStep::recover_transcriptions, [](const host::AppHandle& app) {
        return recover_interrupted_transcriptions(app.paths());
    });
}

}  // namespace quarn::local_transcription
