// The inspiration commands, bound by name. Saves, deletes and picked images run on a worker;
// a transcription waits on the blocking pool.

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "inspiration/inspiration.h"
#include "inspiration/voice_capture.h"
#include "shell/shell.h"

namespace quarn::inspiration {
namespace {

using shell::Invocation;

// Turns a lookup that may fail or find nothing into a command answer: an error passes through,
// none becomes JSON null, and a text becomes a JSON string.
Result<Json> optional_text(Result<std::optional<std::string>> value) {
    if (!value) return fail(std::move(value.error()));
    if (!*value) return nullptr;
    return **value;
}

}  // namespace

void register_commands(shell::Registry& registry) {
    registry.bind("inspiration_list", [](Invocation& call) -> Result<Json> {
        auto records = TRY(list_inspirations(call.app().paths()));
        Json list = Json::array();
        // Each record is moved into a fresh array, so the answer is always a JSON array; with no
        // records it is [].
        for (Json& record : records) list.push_back(std::move(record));
        return list;
    });
    registry.bind("inspiration_save", [](Invocation& call) -> Result<Json> {
        return save_inspiration(call.app().paths(), call.json("inspiration"));
    });
    registry.bind("inspiration_delete", [](Invocation& call) -> Result<Json> {
        TRY(delete_inspiration(call.app().paths(), call.text("id")));
        return nullptr;
    });
    registry.bind("inspiration_stage_image", [](Invocation& call) -> Result<Json> {
        // Only a raw byte body is accepted; a body holding another alternative fails here, before
        // anything is staged.
        const auto* bytes = std::get_if<shell::Bytes>(&call.body());
        if (!bytes) return fail("Image payload must be raw bytes");
        const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        // The bytes are viewed in place without a copy, and the same view is handed to
        // image_extension_from_magic to pick the extension.
        auto staged = TRY(stage_image_bytes(call.app().paths(), view, "paste", image_extension_from_magic(view)));
        return staged.to_json();
    });
    registry.bind("inspiration_stage_image_from_path", [](Invocation& call) -> Result<Json> {
        auto staged = TRY(stage_image_from_path(call.app().paths(), fs::path(call.text("path"))));
        return staged.to_json();
    });
    // On this platform, these two names stay bound, but each call always fails with a fixed
    // message.
    registry.bind("inspiration_stage_image_from_clipboard",
                  [](Invocation&) -> Result<Json> { return fail("剪贴板图片暂仅支持 macOS"); });
    registry.bind("inspiration_capture_from_iphone",
                  [](Invocation&) -> Result<Json> { return fail("iPhone 相机仅支持 macOS"); });
    registry.bind("inspiration_audio_url", [](Invocation& call) -> Result<Json> {
        return optional_text(audio_url(call.app().paths(), call.text("id")));
    });
    registry.bind("inspiration_image_url", [](Invocation& call) -> Result<Json> {
        return optional_text(image_url(call.app().paths(), call.text("id"), call.text("file")));
    });
    // The handler returns at once, and done runs later on the blocking pool with the
    // transcription's result. The app handle and the id are copied into the task, so they outlive
    // the invocation.
    registry.bind_deferred("inspiration_transcribe", [](Invocation call, shell::Completion done) {
        const host::AppHandle app = call.app();
        app.runtime().spawn_blocking(
            [app, id = call.text("id"), done = std::move(done)] { done(transcribe_inspiration(app.paths(), id)); });
    });
    register_voice_commands(registry);
}

}  // namespace quarn::inspiration
