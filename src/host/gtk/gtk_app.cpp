/*
 * Maps a config window declaration onto a WindowSpec. Also builds the WebServices record through
 * which the GTK window host reaches invokes, embedded assets, local media and the runtime's
 * blocking pool.
 */
#include "host/gtk/gtk_app.h"

#include "core/runtime.h"
#include "shell/local_media.h"

namespace quarn::host::gtk {

WindowSpec window_spec(const config::WindowDeclaration& d) {
    WindowSpec spec{.label = d.label,
                    .url = d.url.value,
                    .title = d.title,
                    .size = {d.width, d.height},
                    .visible = d.visible,
                    .resizable = d.resizable,
                    .minimizable = d.minimizable,
                    .maximizable = d.maximizable,
                    .decorations = d.decorations,
                    .transparent = d.transparent,
                    .always_on_top = d.always_on_top,
                    .skip_taskbar = d.skip_taskbar,
                    .focus = d.focus};
    // A minimum size is set when either bound is declared, and the missing bound becomes 0:
    // min_width 300 alone gives 300 by 0.
    if (d.min_width || d.min_height) spec.min_size = LogicalSize{d.min_width.value_or(0), d.min_height.value_or(0)};
    return spec;
}

WebServices web_services(const AppHandle& app, std::shared_ptr<const shell::InvokePath> invoke) {
    // Every copy of the app_asset callback shares this one provider.
    auto provider = std::make_shared<config::AssetProvider>(config::embedded_assets());
    return WebServices{
        .invoke = [invoke](shell::Call call, bool local_page) { invoke->invoke(std::move(call), local_page); },
        .app_asset = [provider](std::string_view uri) { return config::serve_asset(*provider, uri); },
        .local_media = [app](std::string_view uri, const shell::MediaHeaders& headers) {
            // The handle is captured by value, and the paths are read from it at each request.
            return shell::serve_local_media(app.paths(), uri, headers);
        },
        .run_blocking = [app](std::function<void()> work) { app.runtime().spawn_blocking(std::move(work)); },
    };
}

}  // namespace quarn::host::gtk
