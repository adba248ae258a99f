// Saving and resetting the configuration, which also decide whether the bot runs.
#include "core/text.h"
#include "feishu/feishu.h"
#include "host/host.h"
#include "store/secrets.h"

namespace quarn::feishu {

// The secret is written before the config file, and the result is reloaded from disk rather than
// taken from the argument. The returned has_secret therefore reflects what the credential store
// now holds.
Result<FeishuConfig> save_config(const host::AppHandle& app, FeishuHandle& handle, FeishuConfig config,
                                 std::optional<std::string> secret) {
    // A missing or blank secret keeps the stored one.
    if (secret && !core::is_blank_text(*secret))
        TRY(secrets::set_secret(handle.credentials(), secrets::kFeishuAppSecretAccount, core::trim_white_space(*secret)));
    config.app_id = std::string(core::trim_white_space(config.app_id));
    TRY(write_config(app.paths(), config));
    FeishuConfig stored = TRY(load_config(app.paths(), handle.credentials()));
    // The bot runs only when it is enabled, has a non-empty app id and has a stored secret. In
    // every other case any running bot is stopped.
    if (stored.enabled && !stored.app_id.empty() && stored.has_secret)
        restart_bot(app, handle);
    else
        stop_bot(app, handle);
    return stored;
}

Result<FeishuConfig> reset_config(const host::AppHandle& app, FeishuHandle& handle) {
    // Stopping comes first, so the bot stays stopped even if deleting the secret or writing the
    // default config then fails.
    stop_bot(app, handle);
    TRY(secrets::delete_secret(handle.credentials(), secrets::kFeishuAppSecretAccount));
    TRY(write_config(app.paths(), FeishuConfig{}));
    return load_config(app.paths(), handle.credentials());
}

}  // namespace quarn::feishu
