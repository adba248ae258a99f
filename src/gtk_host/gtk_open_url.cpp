#include "gtk_host/gtk_open_url.h"

#include <gio/gio.h>

namespace quarn::host::gtk {

Result<void> open_url_outside(const std::string& url) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string text = error ? error->message : "cannot open the URL";
    if (error) g_error_free(error);
    return fail(text);
}

}  // namespace quarn::host::gtk
