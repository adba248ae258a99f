/*
 * Lazily creates one Secret Service credential store and returns it for process-wide use.
 */
#include "platform/credential_store.h"
#include "store/secrets.h"

namespace quarn::secrets {

platform::CredentialStore& credential_store() {
    static const std::unique_ptr<platform::CredentialStore> store = platform::make_secret_service_store();
    return *store;
}

}  // namespace quarn::secrets
