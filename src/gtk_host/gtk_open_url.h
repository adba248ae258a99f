#pragma once
// Opens a URL with the desktop's default handler (never through a shell).

#include <string>

#include "core/result.h"

namespace quarn::host::gtk {

Result<void> open_url_outside(const std::string& url);

}  // namespace quarn::host::gtk
