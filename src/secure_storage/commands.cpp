// The secure-storage commands of the front end: single credential-store entries and the secret vault.

#include "shell/shell.h"
#include "store/secrets.h"

namespace quarn::secure_storage {

// Each command fetches the store again with secrets::credential_store(). Each returns JSON null on
// success, and any secrets error becomes the command's failure through TRY.
void register_commands(shell::Registry& registry) {
    using shell::Invocation;
    using Json = nlohmann::json;
    registry.bind("secure_set_secret", [](Invocation& call) -> Result<Json> {
        TRY(secrets::set_secret(secrets::credential_store(), call.text("account"), call.text("value")));
        return nullptr;
    });
    registry.bind("secure_get_secret", [](Invocation& call) -> Result<Json> {
        std::optional<std::string> value = TRY(secrets::get_secret(secrets::credential_store(), call.text("account")));
        // A missing secret is returned as JSON null, not as an error.
        return value ? Json(std::move(*value)) : Json(nullptr);
    });
    registry.bind("secure_delete_secret", [](Invocation& call) -> Result<Json> {
        TRY(secrets::delete_secret(secrets::credential_store(), call.text("account")));
        return nullptr;
    });
    registry.bind("secure_update_vault_entry", [](Invocation& call) -> Result<Json> {
        // When optional_text yields nothing, update_vault_entry receives nullopt instead of a
        // value.
        std::optional<std::string> value = call.optional_text("value");
        TRY(secrets::update_vault_entry(secrets::credential_store(), call.text("account"),
                                        value ? std::optional<std::string_view>(*value) : std::nullopt));
        return nullptr;
    });
}

}  // namespace quarn::secure_storage
