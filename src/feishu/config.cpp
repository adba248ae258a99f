// The bot's configuration file and its app secret in the credential store.
#include "core/json.h"
#include "core/text.h"
#include "feishu/feishu.h"
#include "platform/paths.h"
#include "store/secrets.h"
#include "store/store.h"

namespace quarn::feishu {

// json::decode_struct matches each of these keys to its field; a field whose key is absent keeps
// what `config` already held, so decoding into a default FeishuConfig supplies the defaults for
// missing keys.
Result<void> decode(const json::Value& value, FeishuConfig& config) {
    return json::decode_struct(value, "FeishuConfig",
                               {json::optional("appId", config.app_id),
                                json::optional("targetChatId", config.target_chat_id),
                                json::optional("enabled", config.enabled),
                                json::optional("pushSummary", config.push_summary),
                                json::optional("hasSecret", config.has_secret)});
}

// OrderedJson keeps insertion order, so the order of these assignments is the key order of the
// file; `hasSecret` is written even though load_config replaces it from the credential store.
OrderedJson config_to_json(const FeishuConfig& config) {
    OrderedJson json;
    json["appId"] = config.app_id;
    json["targetChatId"] = config.target_chat_id;
    json["enabled"] = config.enabled;
    json["pushSummary"] = config.push_summary;
    json["hasSecret"] = config.has_secret;
    return json;
}

std::string config_file_text(const FeishuConfig& config) {
    // Indent of two spaces, ensure_ascii off so non-ASCII text stays as UTF-8, and invalid UTF-8
    // replaced by U+FFFD instead of throwing from dump.
    return config_to_json(config).dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<fs::path> config_path(const platform::Paths& paths) {
    fs::path data = TRY(local_store::ensure_app_data_dir(paths));
    fs::path folder = data / "feishu";
    std::error_code error;
    // The error_code overload reports failure without throwing, and a folder that already exists
    // is not an error.
    fs::create_directories(folder, error);
    if (error) return fail(os_error_text(error));
    return folder / "config.json";
}

Result<FeishuConfig> load_config(const platform::Paths& paths, platform::CredentialStore& credentials) {
    fs::path file = TRY(config_path(paths));
    // An empty optional leaves `config` at its defaults below.
    auto text = TRY(local_store::read_utf8_file(file));
    FeishuConfig config;
    // A file that does not read as a configuration counts as none; the next save replaces it.
    if (text) config = json::decode_text<FeishuConfig>(*text).value_or(FeishuConfig{});
    // The secret is looked up whatever the file said, so a stale `hasSecret` in the file never
    // survives a load.
    auto secret = TRY(secrets::get_secret(credentials, secrets::kFeishuAppSecretAccount));
    // A blank stored secret still counts as present here, although load_app_secret refuses it.
    config.has_secret = secret.has_value();
    return config;
}

Result<void> write_config(const platform::Paths& paths, const FeishuConfig& config) {
    fs::path file = TRY(config_path(paths));
    return local_store::write_atomic_via(file, config_file_text(config), "json.tmp");
}

Result<std::string> load_app_secret(platform::CredentialStore& credentials) {
    auto secret = TRY(secrets::get_secret(credentials, secrets::kFeishuAppSecretAccount));
    // Whitespace-only text is refused the same way as no secret at all.
    if (!secret || core::is_blank_text(*secret)) return fail(std::string(kMissingSecret));
    return std::move(*secret);
}

}  // namespace quarn::feishu
