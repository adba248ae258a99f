// Who the application is, what it declares and how its updater is set up; all fixed at build time.

#include <fmt/format.h>

#include "config/build_settings.h"
#include "config/config.h"
#include "platform/paths.h"

namespace quarn::config {
namespace {

// The updater's settings: a single endpoint on kUpdateHost, the public key that checks each
// package, and a passive install mode on Windows.
nlohmann::json updater_settings() {
    nlohmann::json settings = nlohmann::json::object();
    settings["endpoints"] = nlohmann::json::array({fmt::format("https://{}/updates/latest.json", kUpdateHost)});
    settings["pubkey"] = std::string(kUpdaterPubkey);
    settings["windows"] = {{"installMode", "passive"}};
    return settings;
}

}  // namespace

// Fills identity from build-time constants, declares only the main window, and stores the
// updater's settings under "updater".
AppSettings app_settings() {
    AppSettings settings;
    settings.product_name = std::string(kProductName);
    settings.version = std::string(kAppVersion);
    settings.identifier = platform::kAppIdentifier;
    settings.app.windows.push_back(main_window_declaration());
#ifndef NDEBUG
    // Debug builds load their pages from the local dev server on port 5174; release builds leave
    // development_url empty.
    settings.build.development_url = must(parse_url("http://127.0.0.1:5174/"));
#endif
    settings.build.frontend_dist = "../dist";
    settings.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                             "icons/icon.ico"};
    settings.plugins.emplace("updater", updater_settings());
    return settings;
}

}  // namespace quarn::config
