// Single secrets in the credential store, and the process's store (the Secret Service).
#include "core/text.h"
#include "platform/credential_store.h"
#include "store/secrets.h"

namespace quarn::secrets {

// An empty optional from the store passes through unchanged; a present value containing invalid
// UTF-8 fails instead of being returned.
Result<std::optional<std::string>> get_secret(platform::CredentialStore& store, std::string_view account) {
    auto secret = TRY(store.get_password(account));
    if (secret && core::first_invalid_utf8(*secret)) return fail("Data is not UTF-8 encoded");
    return secret;
}

// Forwards straight to the store, so its errors reach the caller unchanged.
Result<void> set_secret(platform::CredentialStore& store, std::string_view account, std::string_view value) {
    return store.set_password(account, value);
}

Result<void> delete_secret(platform::CredentialStore& store, std::string_view account) {
    return store.delete_password(account);
}

platform::CredentialStore& credential_store() {
    // Built once, thread-safely, on the first call; the returned reference stays valid until
    // process exit.
    static const std::unique_ptr<platform::CredentialStore> store = platform::make_secret_service_store();
    return *store;
}

}  // namespace quarn::secrets
