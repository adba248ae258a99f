/*
 * Turns each audio block the card streams into decoded samples, a running elapsed time and a
 * throttled level event, using the decoder and counters kept in the session's context.
 * prepare_live_decoder must have built a decoder first; until then feed_live_audio drops every
 * block without counting it.
 */
#include "recording_card/live_feed.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "live_translation/live_translation.h"
#include "recording_card/session.h"

namespace quarn::recording_card {
namespace {

using namespace std::chrono_literals;

constexpr core::Duration kLevelInterval = 200ms;

// Root mean square of the samples scaled to −1..1, capped at 1: a block whose samples are all
// 16384 gives 0.5, and an empty block gives 0.
float level_of(std::span<const std::int16_t> samples) {
    if (samples.empty()) return 0.0f;
    double sum = 0;
    for (std::int16_t sample : samples) {
        const double scaled = sample / 32768.0;
        sum += scaled * scaled;
    }
    return std::min(1.0f, static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size()))));
}

// False when no manager is registered in the app state, so the feed then stops without an error.
bool live_feed_on(const host::AppHandle& app) {
    auto manager = app.state<RecordingCardManager>();
    return manager && manager->live_feed().load();
}

}  // namespace

void feed_live_audio(CardSession& session, const Bytes& block) {
    auto& context = session.context;
    if (!context.decoder) return;
    const auto samples = decoding::decode_opus_frames(*context.decoder, block);
    const std::uint64_t n = samples.size();
    // The running sample count saturates at the largest 64-bit value instead of wrapping, so the
    // elapsed time never jumps back to zero.
    context.decoded_samples = context.decoded_samples > std::numeric_limits<std::uint64_t>::max() - n
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : context.decoded_samples + n;
    // total x 1000 / 16000 without overflowing near the saturated count.
    const std::uint64_t elapsed_ms = context.decoded_samples / 16;
    if (live_feed_on(session.app)) {
        if (auto live = session.app.state<live_translation::LiveTranslationManager>())
            live_translation::feed_card_audio(*live, samples, elapsed_ms);
    }
    const core::SteadyTime now = core::clock().steady_now();
    // Blocks arriving within 200 ms of the last level event send none, and the level sent reflects
    // only the current block.
    if (now - context.last_level < kLevelInterval) return;
    context.last_level = now;
    OrderedJson event;
    event["type"] = "level";
    event["level"] = level_of(samples);
    event["elapsedMs"] = elapsed_ms;
    emit_card_event(session.app, event);
}

void prepare_live_decoder(CardSession& session, const protocol::AudioFormat& format) {
    auto& context = session.context;
    // The same frame size keeps the current decoder and its state; a failed create leaves any
    // previous decoder and its frame size in place, so the next format tries again.
    if (context.decoder && format.frame_bytes == context.decoder_frame_bytes) return;
    // Any channel count below 2, including 0, decodes as mono; 2 or more decodes as stereo.
    const int channels = format.channels < 2 ? 1 : 2;
    auto made = decoding::OpusState::create(channels, channels > 1, format.frame_bytes);
    if (!made) return emit_card_error(session.app, "opus decoder init failed: " + made.error());
    context.decoder = std::move(*made);
    context.decoder_frame_bytes = format.frame_bytes;
}

}  // namespace quarn::recording_card
