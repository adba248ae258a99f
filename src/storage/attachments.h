#pragma once
// Files fetched from links for the front end: a plain GET made by the host, saved to a chosen
// path or handed back as text. Only http and https are fetched, also after redirects; waits and
// the body size are bounded.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace quarn::shell {
class Registry;
}

namespace quarn::storage {

struct AttachmentLimits {
    std::chrono::milliseconds connect_timeout{15'000};
    // No byte moving for this long ends the transfer.
    std::chrono::milliseconds stall_timeout{30'000};
    std::chrono::milliseconds total_timeout{10 * 60'000};
    std::uint64_t max_bytes = 256ull << 20;
};

// The whole body of a GET; errors read "fetch attachment: {}" (request, redirect, error status)
// or "read attachment: {}" (body).
Result<std::string> fetch_attachment(std::string_view url, const AttachmentLimits& limits = {});

// Saves the body to path (written atomically, parents created); answers {"path": path as given}.
Result<nlohmann::json> attachment_save(std::string_view url, std::string_view path,
                                       const AttachmentLimits& limits = {});
// The body as text, ill-formed UTF-8 replaced.
Result<std::string> attachment_text(std::string_view url, const AttachmentLimits& limits = {});

// Binds attachment_save and attachment_text; called from the module's command registration.
void bind_attachment_commands(shell::Registry& registry);

}  // namespace quarn::storage
