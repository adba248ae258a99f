/*
 * Hands out the managed opener only when the state exists, records the Opener type and holds an
 * object; otherwise it fails as not available.
 */
#include "platform/opener.h"
#include "shell/shell.h"

namespace quarn::shell {

Result<std::shared_ptr<platform::Opener>> managed_opener(const host::AppHandle& app) {
    auto found = app.managed(kOpenerStateName);
    if (!found || found->type != std::type_index(typeid(platform::Opener)) || !found->object)
        return fail(Invocation::not_available_text(kOpenerStateName));
    return std::static_pointer_cast<platform::Opener>(found->object);
}

}  // namespace quarn::shell
