#include "live_translation/provider_timeline.h"

#include <algorithm>
#include <limits>

namespace quarn::live_translation {
namespace {

constexpr std::uint64_t kSamplesPerMs = 16;
// A chunk that starts at least one chunk's length after the audio before it ends leaves a hole.
constexpr std::uint64_t kHoleMs = 20;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

}  // namespace

void ProviderTimeline::restart(std::uint64_t fallback_ms) {
    m_fallback_ms = fallback_ms;
    m_sent_samples = 0;
    m_pieces.clear();
}

void ProviderTimeline::sent(std::optional<std::uint64_t> position_ms, std::size_t bytes) {
    if (position_ms) {
        const bool hole = m_pieces.empty() ||
                          *position_ms >= saturating_add(place(m_sent_samples / kSamplesPerMs), kHoleMs);
        if (hole) m_pieces.push_back({m_sent_samples, *position_ms});
    }
    m_sent_samples = saturating_add(m_sent_samples, bytes / 2);
}

std::uint64_t ProviderTimeline::place(std::uint64_t provider_ms) const {
    const std::uint64_t samples = provider_ms > kMax / kSamplesPerMs ? kMax : provider_ms * kSamplesPerMs;
    auto after = std::ranges::upper_bound(m_pieces, samples, {}, &Piece::sent_samples);
    // Before the first positioned audio: the connection's own count from the fallback.
    if (after == m_pieces.begin()) return saturating_add(m_fallback_ms, provider_ms);
    const Piece& piece = *std::prev(after);
    return saturating_add(piece.position_ms, (samples - piece.sent_samples) / kSamplesPerMs);
}

}  // namespace quarn::live_translation
