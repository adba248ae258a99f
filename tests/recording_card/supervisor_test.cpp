// The connection supervisor: a lost card is cleared and found again by its name, every time.

#include "recording_card/card_app.h"
#include "recording_card/supervisor.h"

namespace quarn::recording_card::testing {
namespace {

class CardSupervisor : public CardApp {
protected:
    // Counts the connection events that report a connected session.
    std::size_t connected_events() {
        std::size_t count = 0;
        for (auto& event : events_of("connection")) count += event["connected"] == true;
        return count;
    }
    // Counts the disconnects reported as "device disconnected", the reason used when the
    // supervisor clears a dead link.
    std::size_t lost_events() {
        std::size_t count = 0;
        for (auto& event : events_of("connection")) count += event["reason"] == "device disconnected";
        return count;
    }
    // The card drops the link; the next tick clears it and the search finds the card again.
    void lose_and_reconnect(const std::shared_ptr<SimulatedCard>& card) {
        const std::size_t connected = connected_events();
        const std::size_t lost = lost_events();
        card->device()->drop_link();
        // Waits until the session has seen the link die, before the supervisor's tick.
        ASSERT_TRUE(eventually([&] { return manager()->locked([](auto& g) { return g.link && !g.link->alive(); }); }));
        ASSERT_TRUE(clock.wait_for_timers(1));
        // The supervisor ticks every 5 s; this tick clears the dead link and reports the loss.
        clock.advance(5s);
        ASSERT_TRUE(eventually([&] { return lost_events() == lost + 1; }));
        ASSERT_TRUE(clock.wait_for_timers(1)) << "the search waits 600 ms";
        clock.advance(600ms);
        ASSERT_TRUE(eventually([&] { return connected_events() == connected + 1; })) << "not reconnected";
    }
};

// The supervisor runs against the app only after the first session is ready.
TEST_F(CardSupervisor, ALostCardIsReconnectedEveryTime) {
    auto card = add_card();
    connect_ready(card);
    spawn_connection_supervisor(app);
    const std::size_t scans = adapter->scan_starts();
    lose_and_reconnect(card);
    lose_and_reconnect(card);
    // Each loss starts exactly one scan, and that scan is stopped once the card is found.
    EXPECT_EQ(adapter->scan_starts(), scans + 2);
    EXPECT_FALSE(adapter->scanning());
    EXPECT_EQ(state()["connected"], true);
    EXPECT_EQ(value("recording_card_query", {{"kind", "battery"}}), nullptr) << "the new session serves commands";
}

TEST_F(CardSupervisor, ACardWithoutItsNameIsNotFound) {
    SimulatedCardOptions options;
    auto card = add_card(options);
    connect_ready(card);
    spawn_connection_supervisor(app);
    card->device()->drop_link();
    auto renamed = card->device()->advertisement();
    // The card now advertises without a local name, so the search cannot match it.
    renamed.local_name.reset();
    card->device()->set_advertisement(renamed);
    ASSERT_TRUE(eventually([&] { return manager()->locked([](auto& g) { return g.link && !g.link->alive(); }); }));
    ASSERT_TRUE(clock.wait_for_timers(1));
    const std::size_t connects = card->device()->connects();
    clock.advance(5s);
    // Ten 600 ms search rounds pass without a new connection.
    for (int attempt = 0; attempt < 10; ++attempt) {
        ASSERT_TRUE(clock.wait_for_timers(1));
        clock.advance(600ms);
    }
    ASSERT_TRUE(clock.wait_for_timers(1)) << "the next tick";
    EXPECT_EQ(card->device()->connects(), connects);
    // The loss is reported once, not again for each failed search round.
    EXPECT_EQ(lost_events(), 1u);
}

}  // namespace
}  // namespace quarn::recording_card::testing
