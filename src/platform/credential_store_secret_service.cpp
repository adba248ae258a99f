// Secret Service backend of the credential store (libsecret's synchronous calls, which run their
// own main context and need no loop of ours).

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "platform/credential_store.h"

namespace quarn::platform {
namespace {

// Matched by attributes alone, so items made by other tools (secret-tool) are found too.
const SecretSchema* credential_schema() {
    // Built once on first use; the entry with a null name ends the attribute list.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.quarn.vellumkit.Credential";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// No bus, no service, a locked or missing collection: the store cannot be reached at all.
bool is_unreachable(const GError* error) {
    // Within libsecret's own error domain only a locked collection or a missing object counts as
    // unreachable; an error from any other domain, such as the bus, counts as unreachable too.
    if (error->domain == SECRET_ERROR)
        return error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT;
    return true;
}

std::string error_text(const GError* error) {
    // Unreachable errors and other failures get different prefixes before the library's message.
    return is_unreachable(error) ? fmt::format("Couldn't access platform secure storage: {}", error->message)
                                 : fmt::format("Platform secure storage failure: {}", error->message);
}

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::string service) : CredentialStore(std::move(service)) {}

protected:
    Result<std::optional<std::string>> read_entry(const std::string& account) override {
        g_autoptr(GError) error = nullptr;
        g_autoptr(SecretValue) value = secret_password_lookup_binary_sync(
            credential_schema(), nullptr, &error, "service", service().c_str(), "account", account.c_str(), nullptr);
        if (error) return fail(error_text(error));
        // No error and no value means no matching item exists.
        if (!value) return std::optional<std::string>();
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // Built from pointer and length, so the bytes come back as stored, embedded zero bytes
        // included.
        return std::optional<std::string>(std::in_place, bytes, length);
    }

    Result<void> write_entry(const std::string& account, std::string_view value) override {
        // The label joins account and service with a dot, so account "mail" gets "mail.<service>";
        // lookups use only the attributes.
        std::string label = fmt::format("{}.{}", account, service());
        g_autoptr(SecretValue) secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
        g_autoptr(GError) error = nullptr;
        // Stored in the default collection; an item with the same attributes is updated rather
        // than duplicated.
        secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, nullptr,
                                          &error, "service", service().c_str(), "account", account.c_str(), nullptr);
        if (error) return fail(error_text(error));
        return {};
    }

    Result<void> remove_entry(const std::string& account) override {
        g_autoptr(GError) error = nullptr;
        // Only an error fails; whether an item was actually removed is not checked, so a missing
        // entry counts as success.
        secret_password_clear_sync(credential_schema(), nullptr, &error, "service", service().c_str(), "account",
                                   account.c_str(), nullptr);
        if (error) return fail(error_text(error));
        return {};
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::string service) {
    return std::make_unique<SecretServiceStore>(std::move(service));
}

}  // namespace quarn::platform
