// The vault configuration as the vault settings store it, and the folder it names.
#include <cstdlib>

#include "core/json.h"
#include "core/text.h"
#include "platform/paths.h"
#include "storage/file_ops.h"
#include "store/store.h"

namespace quarn::storage {
namespace {

std::optional<std::string> unicode_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || core::first_invalid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

Result<void> decode(const json::Value& value, VaultConfig& config) {
    return json::decode_struct(value, "VaultConfig",
                               {json::required("enabled", config.enabled), json::optional("path", config.path)});
}

Result<fs::path> vault_config_path(const platform::Paths& paths) {
    fs::path data = TRY(local_store::ensure_app_data_dir(paths));
    fs::path folder = data / "local-vault";
    TRY(create_folder(folder));
    return folder / "config.json";
}

Result<VaultConfig> load_vault_config(const platform::Paths& paths) {
    fs::path file = TRY(vault_config_path(paths));
    auto text = TRY(local_store::read_utf8_file(file));
    if (!text) return VaultConfig{};
    // Text that is not a configuration is the default; the reading error is not the user's concern.
    return json::decode_text<VaultConfig>(*text).value_or(VaultConfig{});
}

Result<fs::path> resolve_vault_folder(const VaultConfig& config) {
    std::string_view text = config.path ? trim(*config.path) : std::string_view{};
    if (text.empty()) return fail("Vault folder is not configured");
    if (fs::path(text).is_absolute()) return fs::path(text);
    // Everything else lies below the home folder: "~", "~/x" and "~\x" name it, and a relative
    // path taken from the working folder would put media wherever the program was started.
    auto home = unicode_env("HOME");
    if (!home) home = unicode_env("USERPROFILE");
    if (!home) return fail("Cannot resolve the home directory");
    if (text == "~") return fs::path(*home);
    if (text.starts_with("~/") || text.starts_with("~\\")) text.remove_prefix(2);
    return fs::path(*home) / fs::path(text);
}

Result<std::optional<fs::path>> configured_vault_folder(const platform::Paths& paths) {
    VaultConfig config = TRY(load_vault_config(paths));
    auto folder = resolve_vault_folder(config);
    if (!folder) return std::nullopt;
    return *folder;
}

}  // namespace quarn::storage
