#pragma once
// Shared by the plug-in command files of the GTK backend.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/result.h"
#include "host/host.h"

namespace quarn::host::gtk {

// A plug-in command's arguments, as the page sent them.
using Args = json::Json;

std::optional<std::string> text_arg(const Args& args, std::string_view key);
// A base folder by the front end's directory number (data, cache, home, documents, app data, ...).
Result<std::filesystem::path> base_directory(const AppHandle& app, int directory);

Result<Json> window_command(const AppHandle& app, std::string_view name, const std::string& label, const Args& args);
Result<Json> webview_command(const AppHandle& app, std::string_view name, const std::string& label);
// message, open and save as GTK dialogs; a file chosen in a save dialog is remembered
// (shell::SaveDialogChoices).
Result<Json> dialog_command(const AppHandle& app, std::string_view name, const Args& args);

}  // namespace quarn::host::gtk
