// The record handed to the window host before the application is built.

#include "config/config.h"

namespace quarn::config {

const std::string_view kAppVersion = QUARN_APP_VERSION;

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
