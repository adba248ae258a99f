#include "core/result.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quarn {

std::string os_error_text(int errno_value) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* message = strerror_r(errno_value, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", message, errno_value);
}

std::string os_error_text(const std::error_code& code) {
    if (code.category() == std::system_category() || code.category() == std::generic_category())
        return os_error_text(code.value());
    return fmt::format("{} (os error {})", code.message(), code.value());
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace quarn
