#pragma once
// Where the audio that one provider connection was sent lies on the session's timeline. A provider
// counts its times along the audio it received, laid back to back; the chunks it was sent may
// have holes between them on the timeline (a capture stream that reopened, or whose first audio
// came late), so each hole starts a new piece, and a provider time is placed in its piece.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quarn::live_translation {

class ProviderTimeline {
public:
    // A new connection that has been sent nothing yet; until audio with a position is sent, its
    // times count from `fallback_ms`.
    void restart(std::uint64_t fallback_ms);

    // A chunk of 16 kHz mono 16-bit PCM handed to the provider, and where it starts on the
    // timeline if known (none: right after the audio before it).
    void sent(std::optional<std::uint64_t> position_ms, std::size_t bytes);

    // A time the provider counts from the first audio of the connection, on the timeline; held
    // at the largest value instead of wrapping.
    std::uint64_t place(std::uint64_t provider_ms) const;

    // Where the connection's first audio lies: provider time 0.
    std::uint64_t base() const { return place(0); }

private:
    struct Piece {
        std::uint64_t sent_samples;  // audio sent before the piece
        std::uint64_t position_ms;   // where the piece starts
    };

    std::uint64_t m_fallback_ms = 0;
    std::uint64_t m_sent_samples = 0;
    std::vector<Piece> m_pieces;
};

}  // namespace quarn::live_translation
