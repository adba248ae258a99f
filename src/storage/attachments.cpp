// Files fetched from links: the GET on the shared HTTP client, saving or decoding its body, and the
// two commands. Failures keep the words the front end already knows ("fetch attachment: error
// sending request for url (...)" and so on).

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "core/text.h"
#include "net/http_client.h"
#include "shell/shell.h"
#include "storage/attachments.h"
#include "store/store.h"

namespace quarn::storage {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxRedirects = 10;

std::string describe(const net::HttpError& error, const AttachmentLimits& limits) {
    using Kind = net::HttpError::Kind;
    switch (error.kind) {
        case Kind::too_large:
            return fmt::format("read attachment: attachment is larger than the limit of {} bytes for url ({})",
                               limits.max_bytes, error.url);
        case Kind::body:
        case Kind::sink:
            return "read attachment: " + error.text;
        default:
            return "fetch attachment: " + error.text;
    }
}

// A path that names a file: not empty, not a root, not ending in "/", "." or "..".
bool names_a_file(const fs::path& path) {
    if (!path.has_filename()) return false;
    fs::path name = path.filename();
    return name != "." && name != "..";
}

// One client serves every attachment of the process: its thread starts with the first fetch, and
// connections (and TLS sessions) to a host are reused by the next. Its transfers run side by side.
net::HttpClient& attachment_client() {
    static net::HttpClient client;
    return client;
}

}  // namespace

Result<std::string> fetch_attachment(std::string_view url, const AttachmentLimits& limits) {
    net::HttpClient& client = attachment_client();
    net::HttpRequest request;
    request.url = std::string(url);
    request.redirects = net::RedirectPolicy::follow(kMaxRedirects);
    request.timeouts = {limits.connect_timeout, limits.stall_timeout, limits.total_timeout};
    request.max_response_bytes = limits.max_bytes;
    auto answer = client.send(std::move(request));
    if (!answer) return fail(describe(answer.error(), limits));
    auto response = net::error_for_status(std::move(*answer));
    if (!response) return fail(describe(response.error(), limits));
    return std::move(response->body);
}

Result<nlohmann::json> attachment_save(std::string_view url, std::string_view path, const AttachmentLimits& limits) {
    const fs::path target(path);
    if (!names_a_file(target)) return fail("invalid target path");
    std::string body = TRY(fetch_attachment(url, limits));

    std::error_code error;
    const fs::path absolute = fs::absolute(target, error);
    if (error) return fail(fmt::format("create target dir: {}", os_error_text(error)));
    fs::create_directories(absolute.parent_path(), error);
    if (error) return fail(fmt::format("create target dir: {}", os_error_text(error)));
    // Atomic, so an interrupted download never leaves a half-written file at the path.
    auto written = local_store::write_atomic(absolute, body);
    if (!written) return fail(fmt::format("write attachment: {}", written.error()));
    return nlohmann::json{{"path", std::string(path)}};
}

Result<std::string> attachment_text(std::string_view url, const AttachmentLimits& limits) {
    return core::to_utf8_lossy(TRY(fetch_attachment(url, limits)));
}

// Each fetch runs on the blocking pool, off the runtime's workers, and answers from there.
void bind_attachment_commands(shell::Registry& registry) {
    using shell::Completion;
    using shell::Invocation;
    registry.bind_deferred("attachment_save", [](Invocation call, Completion done) {
        call.app().runtime().spawn_blocking(
            [url = call.text("url"), path = call.text("path"), done = std::move(done)] { done(attachment_save(url, path)); });
    });
    registry.bind_deferred("attachment_text", [](Invocation call, Completion done) {
        call.app().runtime().spawn_blocking([url = call.text("url"), done = std::move(done)] {
            auto text = attachment_text(url);
            done(text ? Result<nlohmann::json>(std::move(*text)) : fail(std::move(text).error()));
        });
    });
}

}  // namespace quarn::storage
