// The card's live audio: decoded blocks into a running live session's microphone route, and the
// level events, with the live feed on and off.

#include "live_translation/live_translation.h"
#include "live_translation/session_lifecycle.h"
#include "live_translation/streams.h"
#include "recording_card/card_app.h"

namespace quarn::recording_card::testing {
namespace {

using live_translation::AudioRoute;
using live_translation::AudioRouteSender;
using live_translation::AudioSource;
using live_translation::LiveSession;
using live_translation::LiveTranslationManager;

class CardLiveFeed : public CardApp {
protected:
    // Registers a live manager with the app, builds a session whose microphone route writes into
    // route, and makes that session the card feed's target, so decoded card audio lands where
    // samples_taken reads it.
    CardLiveFeed() {
        app.manage(live);
        live_translation::LiveSessionStart start;
        start.session_id = "card";
        start.folder = root.path() / "live";
        session = std::make_shared<LiveSession>(start);
        session->streams().routes[AudioSource::mic] = std::make_shared<AudioRouteSender>(route);
        live_translation::set_card_feed_target(*live, session);
    }
    // The target is cleared in the destructor body, before live and session are destroyed.
    ~CardLiveFeed() override { live_translation::clear_card_feed_target(*live); }

    // Drains everything routed since the last call. Each sample is two bytes of PCM, so 3200 bytes
    // count as 1600 samples.
    std::size_t samples_taken() {
        std::size_t samples = 0;
        while (auto item = route->take()) samples += item->chunk.pcm.size() / 2;
        return samples;
    }
    // Blocks of 100 ms, 100 ms apart; a query after each shows that the block was routed.
    void stream(const std::shared_ptr<SimulatedCard>& card, int blocks) {
        for (int i = 0; i < blocks; ++i) {
            // Waits until one timer is pending so that the 100 ms advance fires it.
            ASSERT_TRUE(clock.wait_for_timers(1));
            clock.advance(100ms);
            ASSERT_TRUE(card->send_live_block());
            ASSERT_EQ(value("recording_card_query", {{"kind", "battery"}}), nullptr);
        }
    }

    std::shared_ptr<LiveTranslationManager> live = std::make_shared<LiveTranslationManager>();
    std::shared_ptr<AudioRoute> route = std::make_shared<AudioRoute>();
    std::shared_ptr<LiveSession> session;
};

TEST_F(CardLiveFeed, BlocksReachTheLiveSessionAndLevelsEveryTwoHundredMilliseconds) {
    auto card = add_card();
    connect_ready(card);
    EXPECT_EQ(value("recording_card_record", {{"action", "start"}}), nullptr);
    // Four 100 ms blocks give levels at 200 and 400 ms.
    stream(card, 4);
    const auto levels = events_of("level");
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0]["elapsedMs"], 200);
    EXPECT_EQ(levels[1]["elapsedMs"], 400);
    const float level = levels[0]["level"].get<float>();
    EXPECT_GT(level, 0.1f);
    EXPECT_LT(level, 0.3f);
    // 1600 samples per 100 ms block is 16 kHz mono, so four blocks give 6400 samples.
    EXPECT_EQ(samples_taken(), 4u * 1600);
    EXPECT_GT(session->mic_level(), 0.1f);

    // With the live feed off the levels go on and the live session hears nothing.
    ASSERT_TRUE(call("recording_card_set_live_feed", {{"enabled", false}}).ok);
    // Two more blocks bring the clock to 600 ms and produce one more level, but put nothing into
    // the route.
    stream(card, 2);
    ASSERT_EQ(events_of("level").size(), 3u);
    EXPECT_EQ(events_of("level")[2]["elapsedMs"], 600);
    EXPECT_EQ(samples_taken(), 0u);
}

TEST_F(CardLiveFeed, BlocksBeforeTheCardsFormatAreDropped) {
    auto card = add_card();
    connect_ready(card);
    // No recording was started, so the card's format has not been announced and the block is
    // discarded.
    ASSERT_TRUE(card->send_live_block());
    EXPECT_EQ(value("recording_card_query", {{"kind", "battery"}}), nullptr) << "the block was routed first";
    EXPECT_TRUE(events_of("level").empty());
    EXPECT_EQ(samples_taken(), 0u);
}

}  // namespace
}  // namespace quarn::recording_card::testing
