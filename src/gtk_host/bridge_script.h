#pragma once
// The bridge's JavaScript (bridge.js), embedded when the program is built.

#include <string>
#include <string_view>

namespace quarn::host::gtk {

std::string_view bridge_script_template();
// The script with the loopback media endpoint's base URL filled in.
std::string bridge_script(std::string_view media_base_url);

}  // namespace quarn::host::gtk
