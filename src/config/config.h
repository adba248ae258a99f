#pragma once
// The application context fixed at build time: identity, settings, the main window's declaration,
// the permission catalogue of the host's plug-in commands and the access rules that guard every
// call a page makes.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace quarn::config {

// ---- Identity and settings ----

inline constexpr std::string_view kProductName = "Quarn";
// The project version (CMake's), which frontend/package.json repeats.
extern const std::string_view kAppVersion;

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build_metadata;
};
Result<SemVer> parse_semver(std::string_view text);
// Precedence: negative, zero or positive as a is older than, as old as or newer than b (build
// metadata does not count).
int compare_semver(const SemVer& a, const SemVer& b);

// A URL kept with its text and its parts.
struct ParsedUrl {
    std::string text;
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
};
Result<ParsedUrl> parse_url(std::string_view text);

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba&) const = default;
};
struct LogicalSize {
    double width = 0, height = 0;
    bool operator==(const LogicalSize&) const = default;
};
struct LogicalPosition {
    double x = 0, y = 0;
    bool operator==(const LogicalPosition&) const = default;
};

// Where a window's page comes from: a path inside the embedded front end, or a URL.
struct PageLocation {
    enum class Kind { app_path, external_url };
    Kind kind = Kind::app_path;
    std::string value = "index.html";
    bool operator==(const PageLocation&) const = default;
};

enum class Theme { light, dark };
enum class TitleBarStyle { visible, transparent, overlay };
enum class BackgroundThrottling { disabled, suspend, throttle };
enum class ScrollBarStyle { default_style, fluent_overlay };

struct WindowEffects {
    std::vector<std::string> effects;
    std::optional<std::string> state;
    std::optional<double> radius;
    std::optional<Rgba> color;
    bool operator==(const WindowEffects&) const = default;
};

inline constexpr std::string_view kDefaultWindowTitle = "Quarn App";

// Every setting a window declaration can carry; the initialisers are the host's defaults.
// Settings a platform has no use for are carried all the same and ignored by the window host.
struct WindowDeclaration {
    std::string label = "main";
    bool create = true;
    PageLocation url;
    std::optional<std::string> user_agent;
    bool drag_drop_enabled = true;
    bool center = false;
    std::optional<double> x;
    std::optional<double> y;
    double width = 800.0;
    double height = 600.0;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<std::variant<bool, LogicalSize>> prevent_overflow;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    std::string title = std::string(kDefaultWindowTitle);
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_bottom = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    std::optional<std::string> window_classname;
    std::optional<Theme> theme;
    TitleBarStyle title_bar_style = TitleBarStyle::visible;
    std::optional<LogicalPosition> traffic_light_position;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> additional_browser_args;
    bool shadow = true;
    std::optional<WindowEffects> window_effects;
    bool incognito = false;
    std::optional<std::string> parent;
    std::optional<std::string> proxy_url;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    std::optional<bool> devtools;
    std::optional<Rgba> background_color;
    std::optional<BackgroundThrottling> background_throttling;
    bool javascript_disabled = false;
    bool allow_link_preview = true;
    bool disable_input_accessory_view = false;
    std::optional<std::filesystem::path> data_directory;
    std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::default_style;
    std::optional<std::string> activity_name;
    std::optional<std::string> created_by_activity_name;
    std::optional<std::string> requested_by_scene_identifier;
    bool general_autofill_enabled = true;

    bool operator==(const WindowDeclaration&) const = default;
};

WindowDeclaration main_window_declaration();

struct SecuritySettings {
    std::optional<std::string> content_security_policy;
    bool freeze_prototype = false;
};

struct AppSettings {
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::string identifier;
    struct {
        std::vector<WindowDeclaration> windows;
        SecuritySettings security;
    } app;
    struct {
        // Present in debug builds only: a release build never loads its pages from a dev server.
        std::optional<ParsedUrl> development_url;
        std::optional<std::filesystem::path> frontend_dist;
    } build;
    struct {
        std::vector<std::string> icons;
    } bundle;
    // Plug-in name -> that plug-in's own settings.
    std::unordered_map<std::string, nlohmann::json> plugins;
};

AppSettings app_settings();

struct PackageIdentity {
    std::string name;
    SemVer version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

// ---- Permission catalogue ----

struct PermissionDef {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<nlohmann::json>> allowed_scope;
    std::optional<std::vector<nlohmann::json>> denied_scope;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint64_t> version;
};

struct PermissionSetDef {
    std::string identifier;
    std::string description;
    // A permission of the same entry, or "<entry>:<set>" naming another entry's set.
    std::vector<std::string> members;
};

struct PluginPermissions {
    std::optional<PermissionSetDef> default_set;
    std::map<std::string, PermissionDef> permissions;
    std::map<std::string, PermissionSetDef> sets;
    std::optional<nlohmann::json> global_scope_schema;
};

// Entry identifier ("core:window", "dialog", ...) -> its permissions.
using PermissionCatalogue = std::map<std::string, PluginPermissions>;

PermissionCatalogue permission_catalogue();

// ---- Access rules ----

enum class ExecutionContext { local, remote };

struct CommandGrant {
    ExecutionContext context = ExecutionContext::local;
    std::vector<std::string> window_patterns;   // shell-style wildcards over whole labels
    std::vector<std::string> webview_patterns;
    std::optional<std::uint64_t> scope_id;      // key of AccessRules::command_scopes
};

struct ScopeEntry {
    std::vector<nlohmann::json> allowed;
    std::vector<nlohmann::json> denied;
};

struct AccessRules {
    // Command key "plugin:<plug-in>|<command>" -> its grants, in order.
    std::map<std::string, std::vector<CommandGrant>> allowed_commands;
    std::map<std::string, std::vector<CommandGrant>> denied_commands;
    std::map<std::uint64_t, ScopeEntry> command_scopes;
    std::map<std::string, ScopeEntry> global_scopes;
    // Whether the application's own commands from its own pages go through the tables too.
    bool own_commands_checked = false;
};

struct AccessAuthority {
    PermissionCatalogue catalogue;
    AccessRules rules;
};

// Built once on first use and never changed; safe to read from any thread.
const AccessAuthority& access_authority();

// Windows whose pages may call the granted plug-in commands.
inline constexpr std::array<std::string_view, 5> kGrantedWindowLabels = {
    "about", "feedback", "live-subtitles", "main", "recording-island"};

// The host's command that pages use to pull channel data; it is never refused.
inline constexpr std::string_view kChannelFetchCommandKey = "plugin:__channel__|fetch";

struct CallOrigin {
    std::string_view window_label;
    std::string_view webview_label;
    bool local_page = true;
};

// The grants of `command_key` that fit the caller, in stored order; empty when none does.
std::vector<const CommandGrant*> lookup_command_access(std::string_view command_key, const CallOrigin& origin);

// Lets a call run or refuses it with "Command <key> not allowed by ACL". `command_key` is the
// name as called: a bare name for the application's own commands, "plugin:<p>|<cmd>" otherwise.
// The window's single webview carries the window's label.
Result<void> check_command_access(std::string_view window_label, bool local_page, std::string_view command_key);

// ---- The context ----

struct AppContext {
    AppSettings settings;
    PackageIdentity package;
    const AccessAuthority* access = nullptr;
};

// Assembles the context; stops through a panic if a fixed text fails to parse.
AppContext generated_context();

}  // namespace quarn::config
