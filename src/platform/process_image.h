#pragma once
// The executable file name of a running process.

#include <cstdint>
#include <optional>
#include <string>

namespace quarn::platform {

// The file name of /proc/<pid>/exe; for a process whose executable cannot be read (another
// user's), the kernel's short command name. None when the process cannot be seen at all.
std::optional<std::string> process_image_name(std::uint32_t pid);

}  // namespace quarn::platform
