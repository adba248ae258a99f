/*
 * Opens a URL through GIO's default handler for it, failing with GIO's message, or a fixed text
 * when no error is set.
 */
#include "gtk_host/gtk_open_url.h"

#include <gio/gio.h>

namespace quarn::host::gtk {

Result<void> open_url_outside(const std::string& url) {
    g_autoptr(GError) error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    return fail(error ? error->message : "cannot open the URL");
}

}  // namespace quarn::host::gtk
