// The WebDAV commands, bound by name.
#include "core/json.h"
#include "platform/paths.h"
#include "shell/async_commands.h"
#include "store/secrets.h"
#include "webdav/requests.h"

namespace quarn::webdav {

void register_commands(shell::Registry& registry) {
    using shell::Invocation;
    // The dispatcher checks a `config` argument with this before the handler reads it.
    registry.provide_record_decoder("WebdavConfig", [](const Json& value) -> Result<void> {
        TRY(json::decode_value<WebdavConfig>(value));
        return {};
    });
    registry.bind("webdav_config_get", [](Invocation& call) -> Result<Json> {
        WebdavConfig config = TRY(load_config(call.app().paths(), secrets::credential_store()));
        return config_to_json(config);
    });
    registry.bind("webdav_config_save", [](Invocation& call) -> Result<Json> {
        WebdavConfig config = TRY(json::decode_value<WebdavConfig>(call.json("config")));
        WebdavConfig stored = TRY(save_config(call.app().paths(), secrets::credential_store(), std::move(config)));
        return config_to_json(stored);
    });
    registry.bind("webdav_set_password", [](Invocation& call) -> Result<Json> {
        TRY(set_password(secrets::credential_store(), call.text("password")));
        return nullptr;
    });
    shell::bind_task(registry, "webdav_test_connection", [](Invocation call) -> core::Task<Result<shell::Json>> {
        auto config = json::decode_value<WebdavConfig>(call.json("config"));
        if (!config) co_return fail(config.error());
        std::optional<std::string> password = call.optional_text("password");
        auto tested = co_await test_connection(std::move(*config), std::move(password), secrets::credential_store());
        if (!tested) co_return fail(tested.error());
        co_return shell::Json(nullptr);
    });
}

}  // namespace quarn::webdav
