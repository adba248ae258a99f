// Helpers every provider protocol uses: provider times on the session's timeline, results into
// segments and events, members of JSON frames as text, and headers that cannot break the upgrade
// request.

#include <algorithm>
#include <limits>

#include "live_translation/protocol.h"
#include "live_translation/provider_timeline.h"

namespace quarn::live_translation {

std::uint64_t on_timeline(const StreamContext& context, std::uint64_t provider_ms) {
    if (context.timeline) return context.timeline->place(provider_ms);
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - context.time_base;
    return provider_ms > room ? std::numeric_limits<std::uint64_t>::max() : context.time_base + provider_ms;
}

FrameOutcome apply_result(const host::AppHandle& app, const StreamContext& context, const ProviderResult& result) {
    const SegmentUpdate update = context.session->apply_provider_result(result);
    emit_segments(app, update);
    return update.segments.empty() ? FrameOutcome::ignored() : FrameOutcome::applied();
}

std::optional<std::string> scalar_text(const json::Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number()) return found->dump();
    return std::nullopt;
}

void add_header(UpgradeRequest& request, std::string name, std::string value) {
    const bool control = std::ranges::any_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
    if (!control) request.headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace quarn::live_translation
