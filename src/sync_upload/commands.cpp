// The signed-upload commands, bound by name.
#include "core/json.h"
#include "shell/async_commands.h"
#include "sync_upload/upload.h"

namespace quarn::sync_upload {

// This adds a record check for SignedOssPut and two commands, one synchronous and the upload as a
// coroutine task.
void register_commands(shell::Registry& registry) {
    using shell::Invocation;
    // The decoded value is thrown away, so only whether decoding succeeds is reported.
    registry.provide_record_decoder("SignedOssPut", [](const json::Json& value) -> Result<void> {
        TRY(json::decode_value<SignedOssPut>(value));
        return {};
    });
    registry.bind("sync_upload_audio_size", [](Invocation& call) -> Result<shell::Json> {
        const std::uint64_t size = TRY(audio_size(call.app().paths(), call.text("recordId")));
        return shell::Json(size);
    });
    // The ticket is decoded before any I/O, and its error is returned unchanged.
    shell::bind_task(registry, "sync_upload_put_signed_file", [](Invocation call) -> core::Task<Result<shell::Json>> {
        auto put = json::decode_value<SignedOssPut>(call.json("put"));
        if (!put) co_return fail(put.error());
        auto sent = co_await put_signed_file(call.app().paths(), std::move(*put));
        if (!sent) co_return fail(sent.error());
        shell::Json answer;
        // The answer is {"sizeBytes": n}, where n is what put_signed_file returned.
        answer["sizeBytes"] = *sent;
        co_return answer;
    });
}

}  // namespace quarn::sync_upload
