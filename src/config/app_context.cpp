// Who the application is, what it declares and how its updater is set up, and the context built
// from them; all fixed at build time.

#include <fmt/format.h>

#include "config/build_settings.h"
#include "config/config.h"
#include "platform/paths.h"

namespace quarn::config {

const std::string_view kAppVersion = QUARN_APP_VERSION;

namespace {

nlohmann::json updater_settings() {
    nlohmann::json settings = nlohmann::json::object();
    settings["endpoints"] = nlohmann::json::array({fmt::format("https://{}/updates/latest.json", kUpdateHost)});
    settings["pubkey"] = std::string(kUpdaterPubkey);
    settings["windows"] = {{"installMode", "passive"}};
    return settings;
}

}  // namespace

AppSettings app_settings() {
    AppSettings settings;
    settings.product_name = std::string(kProductName);
    settings.version = std::string(kAppVersion);
    settings.identifier = platform::kAppIdentifier;
    settings.app.windows.push_back(main_window_declaration());
#ifndef NDEBUG
    settings.build.development_url = must(parse_url("http://127.0.0.1:5174/"));
#endif
    settings.build.frontend_dist = "../dist";
    settings.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                             "icons/icon.ico"};
    settings.plugins.emplace("updater", updater_settings());
    return settings;
}

// The one window declared ahead of time: frameless, transparent, resizable, with a one-blank
// title; every other window is opened at run time.
WindowDeclaration main_window_declaration() {
    WindowDeclaration window;
    window.label = "main";
    window.url = PageLocation{.kind = PageLocation::Kind::app_path, .value = "index.html"};
    window.title = " ";
    window.drag_drop_enabled = false;
    window.width = 690.0;
    window.height = 450.0;
    window.min_width = 560.0;
    window.min_height = 400.0;
    window.transparent = true;
    window.decorations = false;
    return window;
}

// The record handed to the window host before the application is built.
AppContext generated_context() {
    auto settings = app_settings();
    PackageIdentity package{.name = std::string(kProductName),
                            .version = must(parse_semver(kAppVersion)),
                            .authors = "Quarn",
                            .description = "Quarn macOS desktop shell",
                            .package_name = "quarn-app"};
    return AppContext{.settings = std::move(settings), .package = std::move(package), .access = &access_authority()};
}

}  // namespace quarn::config
