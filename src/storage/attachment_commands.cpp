// The attachment commands: each fetch runs on the blocking pool, off the runtime's workers, and
// answers from there.

#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "shell/shell.h"
#include "storage/attachments.h"

namespace quarn::storage {

void bind_attachment_commands(shell::Registry& registry) {
    using shell::Completion;
    using shell::Invocation;
    registry.bind_deferred("attachment_save", [](Invocation call, Completion done) {
        call.app().runtime().spawn_blocking(
            [url = call.text("url"), path = call.text("path"), done = std::move(done)] { done(attachment_save(url, path)); });
    });
    registry.bind_deferred("attachment_text", [](Invocation call, Completion done) {
        call.app().runtime().spawn_blocking([url = call.text("url"), done = std::move(done)] {
            auto text = attachment_text(url);
            done(text ? Result<nlohmann::json>(std::move(*text)) : fail(std::move(text).error()));
        });
    });
}

}  // namespace quarn::storage
