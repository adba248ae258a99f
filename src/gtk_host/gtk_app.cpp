/*
 * Builds the WebServices a GTK window host uses: the given invoke callback passed through, an app
 * scheme served from one provider over the embedded assets, local media served through the
 * platform paths, the runtime, and a web data folder named "webview" under the app data folder, or
 * an empty path when that folder is unknown.
 */
#include "gtk_host/gtk_app.h"

#include "core/runtime.h"
#include "local_media/local_media.h"
#include "platform/paths.h"

namespace quarn::host::gtk {

WebServices web_services(std::shared_ptr<const platform::Paths> paths, std::shared_ptr<core::Runtime> runtime,
                         std::function<void(shell::Call call, bool local_page)> invoke) {
    auto provider = std::make_shared<config::AssetProvider>(config::embedded_assets());
    auto data = paths->app_data_dir();
    return WebServices{
        .invoke = std::move(invoke),
        .app_asset = [provider](std::string_view uri) { return config::serve_asset(*provider, uri); },
        .local_media = [paths](std::string_view uri, const local_media::MediaHeaders& headers) {
            return local_media::serve_local_media(*paths, uri, headers);
        },
        .runtime = std::move(runtime),
        .web_data_dir = data ? *data / "webview" : std::filesystem::path(),
    };
}

}  // namespace quarn::host::gtk
