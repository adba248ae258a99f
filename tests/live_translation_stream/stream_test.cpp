// The provider stream task against the scripted WebSocket server: audio up, results down into
// segments and events, and each network fault (refusal, unreachable, time-out, silence, close,
// end of stream, quick drop) with its message, its retry and its back-off. Stream time runs 20 to
// 50 times faster than the wall clock, so waits of seconds take milliseconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "live_translation/live_test_support.h"
#include "live_translation/provider_stream.h"
#include "logging/logging.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/websocket_server.h"

namespace quarn::live_translation {
namespace {

using quarn::testing::eventually;
using quarn::testing::ScriptedWebSocketServer;
using quarn::testing::WebSocketScript;
using quarn::testing::WebSocketStep;
using namespace std::chrono_literals;

// Stream time that runs `speed_up` times faster than the wall clock, noting every back-off. The
// network's own waits stay on the wall clock unless a test times a connect out, so that a slow
// machine's connect or close is never mistaken for a provider that does not answer.
class FastClock final : public StreamClock {
public:
    // speed_up defaults to 20. fast_connect also scales the network's waits, so a connect limit
    // passes in its stream length divided by speed_up.
    explicit FastClock(int speed_up = 20, bool fast_connect = false) : m_speed_up(speed_up), m_fast_connect(fast_connect) {}
    // Multiplies the wall time elapsed since construction: after 100 ms of wall clock, a 20x clock
    // reads 2 s past its origin.
    TimePoint now() const override { return m_origin + (std::chrono::steady_clock::now() - m_origin) * m_speed_up; }
    // Turns a stream span into the wall time to wait. For example, 15 s at 20x is 750 ms.
    Duration wall(Duration span) const override { return span / m_speed_up; }
    Duration network_wall(Duration span) const override { return m_fast_connect ? wall(span) : span; }
    // Records the span in stream time before scaling. backoffs() therefore reports 500 ms,
    // although the wait lasts 25 ms at 20x.
    Duration backoff_wall(Duration span) const override {
        // The stream task calls this from its own thread while the test reads backoffs(), so the
        // log is locked.
        std::lock_guard lock(m_mutex);
        m_backoffs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(span));
        return wall(span);
    }
    // Returns a copy, so callers can resize and compare it without holding the lock.
    std::vector<std::chrono::milliseconds> backoffs() const {
        std::lock_guard lock(m_mutex);
        return m_backoffs;
    }

private:
    int m_speed_up;
    bool m_fast_connect;
    // Set at construction and measured from by now(), so replacing m_clock restarts stream time.
    TimePoint m_origin = std::chrono::steady_clock::now();
    mutable std::mutex m_mutex;
    // Mutable because backoff_wall and backoffs are const, yet they still log.
    mutable std::vector<std::chrono::milliseconds> m_backoffs;
};

// The tests place consecutive chunks 20 ms apart.
std::string chunk(char fill) { return std::string(640, fill); }

class Stream : public testing::LiveTest {
protected:
    // Aborts whatever stream the test left running. Tests that reset m_control skip this.
    void TearDown() override {
        if (m_control) {
            m_control->abort();
            EXPECT_TRUE(m_control->wait_finished(5s)) << "the task did not end after an abort";
        }
    }

    // Starts a direct-protocol stream of the system source to `url`.
    void start(const std::string& url, std::uint64_t time_base = 0) {
        // Each call makes a new session, so a second stream started after the first one has ended
        // sees only its own segments.
        m_session = make_session();
        m_route = std::make_shared<AudioRoute>();
        m_sender = std::make_shared<AudioRouteSender>(m_route);
        m_control = std::make_shared<StreamControl>();
        spawn_provider_stream({.app = app(),
                               .session = m_session,
                               .url = url,
                               .source = AudioSource::system,
                               .epoch = 3,
                               .time_base = time_base,
                               .route = m_route,
                               .protocol = make_direct_protocol(),
                               .control = m_control,
                               .clock = m_clock});
    }

    // Also checks that every error event names the system source, which is the only source these
    // streams use.
    std::vector<std::string> errors() const {
        std::vector<std::string> messages;
        for (const auto& event : events_of_type("error")) {
            EXPECT_EQ(event["source"], "system");
            messages.push_back(event["message"]);
        }
        return messages;
    }
    bool finished_within(std::chrono::milliseconds limit) const { return m_control->wait_finished(limit); }

    // Shared with the task. Tests replace it before start() to change the speed or to begin a
    // fresh back-off log.
    std::shared_ptr<FastClock> m_clock = std::make_shared<FastClock>();
    std::shared_ptr<LiveSession> m_session;
    std::shared_ptr<AudioRoute> m_route;
    std::shared_ptr<AudioRouteSender> m_sender;
    std::shared_ptr<StreamControl> m_control;
};

TEST_F(Stream, CarriesAudioUpAndTurnsResultsIntoOrderedSegmentsThenClosesInOrder) {
    ScriptedWebSocketServer server([](const auto&) {
        return WebSocketScript::play({
            WebSocketStep::receive(),
            WebSocketStep::receive(),
            WebSocketStep::text(R"({"method":"recognizedTempResult","streamId":"p","startTs":0,"endTs":40,"asr":"hel"})"),
            WebSocketStep::receive(),
            WebSocketStep::text(R"({"method":"recognizedResult","streamId":"p","startTs":0,"endTs":60,"asr":"hello"})"),
            WebSocketStep::text(R"({"method":"translatedResult","streamId":"p","startTs":0,"endTs":60,"trans":"你好"})"),
        });
    });
    start(server.url("/rt?lang=en"));
    // Positions 0, 20 and 40 make three contiguous chunks.
    m_sender->send({chunk('a'), 0});
    m_sender->send({chunk('b'), 20});
    m_sender->send({chunk('c'), 40});
    // The temporary result and the final one both update the same single segment.
    ASSERT_TRUE(eventually([&] {
        auto segments = m_session->segments();
        return segments.size() == 1 && segments[0].is_final;
    }));
    m_sender->send_end();
    ASSERT_TRUE(finished_within(5s));

    auto received = server.received();
    // Three audio frames, plus the voiceEnd sent after send_end.
    ASSERT_EQ(received.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(received[i].binary);
        EXPECT_EQ(received[i].data, chunk(static_cast<char>('a' + i)));
    }
    EXPECT_FALSE(received[3].binary);
    EXPECT_EQ(received[3].data, R"({"method":"voiceEnd"})");
    // The server notes the close once its read ends, which may be after the client has its answer.
    EXPECT_TRUE(eventually([&] { return server.client_close_codes() == std::vector<std::uint16_t>{1000}; }))
        << server.client_close_codes().size();
    EXPECT_EQ(server.upgrades().at(0).target, "/rt?lang=en");

    EXPECT_EQ(stream_states(), (std::vector<std::string>{"connecting", "connected", "closed"}));
    EXPECT_TRUE(errors().empty());
    auto segment = m_session->segments().at(0);
    EXPECT_EQ(segment.recognized_text, "hello");
    EXPECT_EQ(segment.translated_text, "你好");
    EXPECT_EQ(segment.epoch, 3u);
    EXPECT_EQ(segment.source, AudioSource::system);
    // Only the temporary result produced a single-segment event. Of the two list events, the last
    // already shows the segment final.
    auto single = events_of_type("segment");
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0]["segment"]["recognizedText"], "hel");
    auto lists = events_of_type("segments");
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[1]["segments"][0]["isFinal"], true);
}

TEST_F(Stream, AClientRefusalEndsAfterOneAttemptButBusyOrFailingProvidersAreRetried) {
    // The task fails after one upgrade for these statuses, and retrying does not change them.
    for (int status : {401, 403, 404}) {
        SCOPED_TRACE(status);
        ScriptedWebSocketServer server([status](const auto&) { return WebSocketScript::refuse(status, "no"); });
        start(server.url());
        ASSERT_TRUE(finished_within(5s));
        EXPECT_EQ(server.upgrades().size(), 1u);
        auto messages = errors();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].starts_with(fmt::format("实时翻译连接被拒绝（HTTP error: {}", status))) << messages[0];
        EXPECT_TRUE(messages[0].ends_with("），请检查引擎配置。")) << messages[0];
        EXPECT_EQ(stream_states(), (std::vector<std::string>{"connecting", "failed"}));
        // Resetting the control keeps TearDown from aborting a finished stream. A fresh clock and
        // cleared events make each pass start on its own.
        m_control.reset();
        m_clock = std::make_shared<FastClock>();
        clear_events();
    }
    // For busy or failing statuses the task keeps retrying, yet it reports only the first attempt
    // of the streak.
    for (int status : {429, 503}) {
        SCOPED_TRACE(status);
        ScriptedWebSocketServer server([status](const auto&) { return WebSocketScript::refuse(status); });
        start(server.url());
        // Three upgrades prove at least two retries.
        ASSERT_TRUE(eventually([&] { return server.upgrades().size() >= 3; }));
        auto messages = errors();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].starts_with(fmt::format("实时翻译连接失败（第 1 次）：HTTP error: {}", status))) << messages[0];
        // The retrying task never ends on its own, so it is aborted before the next status.
        m_control->abort();
        ASSERT_TRUE(finished_within(5s));
        m_control.reset();
        m_clock = std::make_shared<FastClock>();
        clear_events();
    }
}

TEST_F(Stream, AnUnreachableProviderIsReportedOnceAndRetriedWithGrowingDelays) {
    logging::LineCapture capture;
    // At 50x, the capped 15 s waits take 300 ms each, so eight back-offs finish quickly.
    m_clock = std::make_shared<FastClock>(50);
    start(fmt::format("ws://127.0.0.1:{}/x", quarn::testing::free_port()));
    // Eight back-offs are enough to reach the cap.
    ASSERT_TRUE(eventually([&] { return m_clock->backoffs().size() >= 8; }));
    m_control->abort();
    ASSERT_TRUE(finished_within(5s));
    auto delays = m_clock->backoffs();
    delays.resize(8);
    // The delay doubles from 500 ms: 500 ms, 1 s, 2 s, 4 s, 8 s. The next doubling, 16 s, exceeds
    // the cap and becomes 15 s.
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{500ms, 1s, 2s, 4s, 8s, 15s, 15s, 15s}));
    // Later failures of the same streak are only logged, as the warning count below shows.
    auto messages = errors();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("实时翻译连接失败（第 1 次）：cannot connect to 127.0.0.1:")) << messages[0];
    std::size_t warnings = 0;
    for (const auto& line : capture.lines())
        if (line.find("Live translation stream System connect failed (streak ") != std::string::npos) ++warnings;
    EXPECT_GE(warnings, 8u);
}

TEST_F(Stream, AConnectTimeOutIsReportedOnceWithItsLimit) {
    quarn::testing::SilentListener silent;
    logging::LineCapture capture;
    // fast_connect scales the connect limit too, so 15 s of stream time passes in 300 ms.
    m_clock = std::make_shared<FastClock>(50, true);
    start(silent.url("ws"));
    // Two back-offs mean at least two timed-out attempts, yet only one error is expected.
    ASSERT_TRUE(eventually([&] { return m_clock->backoffs().size() >= 2; }));
    // The message gives the limit in stream time, not the shortened wall time.
    EXPECT_EQ(errors(), std::vector<std::string>{"实时翻译连接超时（15s 无响应），正在重试。"});
    bool logged = false;
    for (const auto& line : capture.lines())
        logged = logged || line.ends_with("Live translation stream System connect timed out after 15s (streak 1, session=s1)");
    EXPECT_TRUE(logged);
}

TEST_F(Stream, QuickDropsKeepTheStreakAndAGoodConnectionStartsANewOne) {
    // Dropped at once: every reconnection counts as another failure.
    {
        // A connection that drops before any frame does not reset the streak, so the delays double
        // just as they do for refusals.
        ScriptedWebSocketServer server([](const auto&) { return WebSocketScript::play({WebSocketStep::drop()}); });
        start(server.url());
        ASSERT_TRUE(eventually([&] { return m_clock->backoffs().size() >= 4; }));
        auto delays = m_clock->backoffs();
        delays.resize(4);
        EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{500ms, 1s, 2s, 4s}));
        // Every drop is reported with the same message.
        for (const auto& message : errors()) EXPECT_EQ(message, "翻译连接中断，正在重连。");
        m_control->abort();
        ASSERT_TRUE(finished_within(5s));
    }
    // A connection that delivered frames for over 2 s drops: back after 500 ms, and the next
    // failure is reported again as the first of its streak.
    m_clock = std::make_shared<FastClock>();
    clear_events();
    std::atomic<int> upgrades{0};
    ScriptedWebSocketServer server([&](const auto&) {
        // Only the first upgrade succeeds, and every later one is refused with 503.
        if (upgrades++ > 0) return WebSocketScript::refuse(503);
        // 150 ms of wall silence is 3 s of stream time at 20x, past the 2 s that makes a
        // connection count as good.
        return WebSocketScript::play({WebSocketStep::silence(150ms), WebSocketStep::text("{}"), WebSocketStep::drop()});
    });
    start(server.url());
    ASSERT_TRUE(eventually([&] { return m_clock->backoffs().size() >= 4; }));
    auto delays = m_clock->backoffs();
    delays.resize(4);
    // The first delay follows the good connection's drop and stays at 500 ms. The 503 refusals
    // then run a new streak: 500 ms, 1 s, 2 s.
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{500ms, 500ms, 1s, 2s}));
    auto messages = errors();
    // One drop message and one failure message appear, and later refusals in the streak add none.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "翻译连接中断，正在重连。");
    EXPECT_TRUE(messages[1].starts_with("实时翻译连接失败（第 1 次）：HTTP error: 503")) << messages[1];
}

TEST_F(Stream, ASilentProviderIsPingedAndThenGivenUp) {
    logging::LineCapture capture;
    std::atomic<int> upgrades{0};
    ScriptedWebSocketServer server([&](const auto&) {
        if (upgrades++ > 0) return WebSocketScript::refuse(503);
        // Two wall seconds give 40 s of stream time without frames. The test expects the stream to
        // give up and reconnect within them.
        return WebSocketScript::play({WebSocketStep::silence(2s)});
    });
    start(server.url());
    // A second upgrade shows that the task reconnected.
    ASSERT_TRUE(eventually([&] { return upgrades >= 2; }));
    auto messages = errors();
    ASSERT_GE(messages.size(), 1u);
    EXPECT_EQ(messages[0], "实时转写连接无响应，正在重连。");
    bool logged = false;
    for (const auto& line : capture.lines())
        logged = logged || line.ends_with("Live translation stream System unresponsive (session=s1), forcing reconnect");
    EXPECT_TRUE(logged);
}

TEST_F(Stream, AProviderThatAnswersPingsStaysConnected) {
    // An empty script keeps the connection open without sending results.
    ScriptedWebSocketServer server([](const auto&) { return WebSocketScript::play({}); });
    start(server.url());
    // 40 s of stream time: two pings at least, each answered.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(server.upgrades().size(), 1u);
    // Still connected, with no reconnect and no closed state.
    EXPECT_EQ(stream_states(), (std::vector<std::string>{"connecting", "connected"}));
}

TEST_F(Stream, TheProviderClosingOrEndingTheConnectionMeansReconnecting) {
    std::atomic<int> upgrades{0};
    ScriptedWebSocketServer server([&](const auto&) {
        // Each connection ends in a different way. From the fourth connection on, it stays open.
        switch (upgrades++) {
            case 0: return WebSocketScript::play({WebSocketStep::close(1000)});
            case 1: return WebSocketScript::play({WebSocketStep::close(4001, "bye")});
            case 2: return WebSocketScript::play({WebSocketStep::cut_frame()});
            default: return WebSocketScript::play({});
        }
    });
    start(server.url());
    // Each of the four connections adds at least connecting and connected, which makes eight
    // states.
    ASSERT_TRUE(eventually([&] { return upgrades >= 4 && stream_states().size() >= 8; }));
    auto messages = errors();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "翻译连接由服务端关闭（code=1000 ），正在重连。");
    EXPECT_EQ(messages[1], "翻译连接由服务端关闭（code=4001 bye），正在重连。");
    // A cut frame may be reported with or without a detail, so both forms pass.
    EXPECT_TRUE(messages[2] == "翻译连接中断，正在重连。" || messages[2].starts_with("翻译连接中断：")) << messages[2];
}

TEST_F(Stream, AProviderThatClosesFirstEndsTheGraceEarly) {
    ScriptedWebSocketServer server([](const auto&) {
        // The server answers voiceEnd by closing, and the stream then ends without waiting out the
        // rest of its grace.
        return WebSocketScript::play({WebSocketStep::receive(), WebSocketStep::close(1000)});
    });
    start(server.url());
    // Waits for connected before ending the audio, so voiceEnd goes over an open connection.
    ASSERT_TRUE(eventually([&] { return stream_states().size() >= 2; }));
    m_sender->send_end();
    ASSERT_TRUE(finished_within(5s));
    EXPECT_EQ(stream_states(), (std::vector<std::string>{"connecting", "connected", "closed"}));
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(server.received().at(0).data, R"({"method":"voiceEnd"})");
}

TEST_F(Stream, ARouteThatEndsBetweenFailedAttemptsEndsTheTaskSilently) {
    start(fmt::format("ws://127.0.0.1:{}/x", quarn::testing::free_port()));
    ASSERT_TRUE(eventually([&] { return m_clock->backoffs().size() >= 1; }));
    // With its only sender gone the route ends, and the task stops during its back-off instead of
    // retrying.
    m_sender.reset();  // the session dropped the route
    ASSERT_TRUE(finished_within(5s));
    auto states = stream_states();
    // The stream never connected, so it never reports closed.
    EXPECT_EQ(std::count(states.begin(), states.end(), "closed"), 0);
}

TEST_F(Stream, AnAbortedStreamSendsNoClosingFrames) {
    ScriptedWebSocketServer server([](const auto&) { return WebSocketScript::play({}); });
    start(server.url());
    m_sender->send({chunk('a'), 0});
    // Waiting until the chunk reaches the server shows the connection is open before the abort.
    ASSERT_TRUE(eventually([&] { return server.received().size() == 1; }));
    m_control->abort();
    ASSERT_TRUE(finished_within(5s));
    // Gives any late frame time to arrive before counting.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.received().size(), 1u);
    EXPECT_TRUE(server.client_close_codes().empty());
    EXPECT_EQ(stream_states(), (std::vector<std::string>{"connecting", "connected"}));
    EXPECT_TRUE(errors().empty());
}

TEST_F(Stream, ReconnectionsPutProviderTimesAfterTheAudioRoutedBefore) {
    std::atomic<int> upgrades{0};
    const std::string result = R"({"method":"recognizedResult","startTs":1000,"endTs":1500,"asr":"x"})";
    ScriptedWebSocketServer server([&](const auto&) {
        if (upgrades++ == 0)
            return WebSocketScript::play({WebSocketStep::receive(), WebSocketStep::text(result), WebSocketStep::drop()});
        return WebSocketScript::play(
            {WebSocketStep::text(R"({"method":"recognizedResult","startTs":2000,"endTs":2500,"asr":"y"})")});
    });
    // The time base of 7000 does not enter either expected start below.
    start(server.url(), 7000);
    m_session->note_audio_routed(59980);
    m_sender->send({chunk('a'), 59980});
    // The first connection's result counts from the chunk it received: 59980 + 1000 = 60980.
    ASSERT_TRUE(eventually([&] { return m_session->segments().size() == 2; }));
    // The second connection received no audio, so its 2000 counts from the routed end of 59980 +
    // 20 = 60000, giving 62000.
    auto segments = m_session->segments();
    EXPECT_EQ(segments[0].start_ms, 60980u);  // from where the audio it was sent lies
    EXPECT_EQ(segments[1].start_ms, 62000u);  // sent nothing: from the audio routed so far
}

// A capture stream that starts late or reopens leaves holes on the timeline that the provider
// never hears: its times count along the audio it was sent, and each stretch keeps its place.
TEST_F(Stream, ProviderTimesLandWhereTheAudioTheyCountLies) {
    // Builds a result that has only a start time, numbered so that each one becomes its own
    // segment.
    auto result = [](int number, int start) {
        return WebSocketStep::text(fmt::format(
            R"({{"method":"recognizedResult","streamId":"s{0}","taskId":"t{0}","startTs":{1},"asr":"x{0}"}})", number, start));
    };
    ScriptedWebSocketServer server([&](const auto&) {
        // The four receives make sure all the audio has reached the server before any result is
        // sent.
        return WebSocketScript::play({WebSocketStep::receive(), WebSocketStep::receive(), WebSocketStep::receive(),
                                      WebSocketStep::receive(), result(1, 0), result(2, 30), result(3, 40), result(4, 75)});
    });
    start(server.url(), 7000);
    m_sender->send({chunk('a'), 9000});  // the given base was 7000; the first audio came 2 s later
    m_sender->send({chunk('b'), 9020});
    m_sender->send({chunk('c'), 12000});  // reopened 3 s on
    m_sender->send({chunk('d'), 12020});
    ASSERT_TRUE(eventually([&] { return m_session->segments().size() == 4; }));
    std::vector<std::uint64_t> starts;
    // Provider times 0, 20, 40 and 60 map to 9000, 9020, 12000 and 12020. So 30 is 10 ms into the
    // second chunk (9030), and 75 is 15 ms into the fourth (12035).
    for (const auto& segment : m_session->segments()) starts.push_back(segment.start_ms);
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{9000, 9030, 12000, 12035}));
}

TEST_F(Stream, AfterAGoodConnectionTheQueuedAudioKeepsItsPlaceOnTheTimeline) {
    std::atomic<int> upgrades{0};
    ScriptedWebSocketServer server([&](const auto&) {
        if (upgrades++ == 0)
            return WebSocketScript::play({WebSocketStep::silence(150ms), WebSocketStep::text("{}"), WebSocketStep::drop()});
        return WebSocketScript::play({WebSocketStep::receive(),
                                      WebSocketStep::text(R"({"method":"recognizedResult","startTs":500,"asr":"x"})")});
    });
    start(server.url());
    // One back-off means the good connection has dropped and the task is waiting to reconnect.
    ASSERT_TRUE(eventually([&] { return m_clock->backoffs().size() == 1; }));
    // Routed while the connection was down: 40 s in, and the route has since moved on.
    m_sender->send({chunk('q'), 40000});
    // The route has moved on to 45000, yet the queued chunk keeps its 40000.
    m_session->note_audio_routed(45000);
    ASSERT_TRUE(eventually([&] { return m_session->segments().size() == 1; }));
    // The provider's 500 counts from the queued chunk at 40000, not from 45000.
    EXPECT_EQ(m_session->segments()[0].start_ms, 40500u);
    EXPECT_EQ(server.received().at(0).data, chunk('q'));
}

TEST_F(Stream, NeitherKeysNorQueriesReachLogsOrErrors) {
    logging::LineCapture capture;
    // The refusal body also carries the secret value, to check that the error message drops it.
    ScriptedWebSocketServer server([](const auto&) { return WebSocketScript::refuse(401, "token=SECRET-1"); });
    start(server.url("/rt?token=SECRET-1&model=m-SECRET-2&sig=SECRET-3"));
    ASSERT_TRUE(finished_within(5s));
    m_control.reset();
    // Plain ws to a host other than loopback is refused before any connect.
    start("ws://example.com/rt?appkey=SECRET-4&model=SECRET-5");
    ASSERT_TRUE(finished_within(5s));
    auto messages = errors();
    ASSERT_EQ(messages.size(), 2u);
    // The message shows the URL without its query.
    EXPECT_EQ(messages[1], "实时翻译连接地址无效：plain ws is allowed to the loopback host only: ws://example.com/rt");
    for (const auto& text : event_texts()) EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

TEST_F(Stream, AttachingReplacesTheSessionsStreamsOneRouteAndTaskPerSource) {
    ScriptedWebSocketServer server([](const auto&) { return WebSocketScript::play({}); });
    auto session = make_session();
    // The mic descriptor leaves the last three fields unset. The system one names a provider and a
    // key with spaces around it.
    const ConnectionDescriptor mic{AudioSource::mic, server.url("/mic"), std::nullopt, std::nullopt, std::nullopt};
    const ConnectionDescriptor sys{AudioSource::system, server.url("/sys"), "direct", " key ", std::nullopt};
    // Epoch 1 and time base 0 give one route and one task per source.
    ASSERT_TRUE(attach_connections(app(), session, 1, 0, {mic, sys}, m_clock));
    EXPECT_EQ(session->provider_id(), "quarn_backend");
    auto& streams = session->streams();
    std::vector<std::shared_ptr<StreamControl>> first;
    {
        std::lock_guard handles(streams.handles_lock);
        ASSERT_EQ(streams.handles.size(), 2u);
        for (auto& [source, control] : streams.handles) first.push_back(control);
    }
    ASSERT_TRUE(eventually([&] { return server.upgrades().size() == 2; }));
    {
        std::shared_lock routes(streams.routes_lock);
        ASSERT_EQ(streams.routes.size(), 2u);
        // Audio sent on the system route reaches the server as the only received frame.
        streams.routes.at(AudioSource::system)->send({chunk('s'), 0});
    }
    ASSERT_TRUE(eventually([&] { return server.received().size() == 1; }));
    EXPECT_EQ(server.received()[0].data, chunk('s'));

    // A new epoch: the old tasks end, new ones take their places.
    ASSERT_TRUE(attach_connections(app(), session, 2, 40, {sys}, m_clock));
    EXPECT_EQ(session->provider_id(), "direct");
    // Attaching again ends both tasks of the previous epoch.
    for (auto& control : first) EXPECT_TRUE(control->wait_finished(5s));
    {
        std::lock_guard handles(streams.handles_lock);
        ASSERT_EQ(streams.handles.size(), 1u);
        first = {streams.handles.at(AudioSource::system)};
    }
    // The replacement task reports its own epoch, 2, once it is connected.
    ASSERT_TRUE(eventually([&] {
        auto states = events_of_type("streamState");
        return std::ranges::any_of(states, [](const auto& e) { return e["epoch"] == 2 && e["state"] == "connected"; });
    }));

    // An invalid list leaves no stream running; an empty one keeps the provider id.
    auto refused = attach_connections(app(), session, 3, 0, {sys, sys}, m_clock);
    // Naming the same source twice refuses the whole list, and the running epoch-2 task is stopped
    // as well.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "duplicate System translation connection");
    EXPECT_TRUE(first[0]->wait_finished(5s));
    EXPECT_TRUE(streams.handles.empty());
    EXPECT_TRUE(streams.routes.empty());
    // An empty list succeeds and starts nothing.
    ASSERT_TRUE(attach_connections(app(), session, 4, 0, {}, m_clock));
    EXPECT_EQ(session->provider_id(), "direct");
}

TEST(StreamBackoff, DoublesFromHalfASecondUpToFifteen) {
    // Streaks 0 and 1 share the first delay. From streak 6, doubling would pass 15 s, so the delay
    // is capped there, even for the largest streak.
    const std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> cases = {
        {0, 500ms}, {1, 500ms}, {2, 1s}, {3, 2s}, {4, 4s}, {5, 8s}, {6, 15s}, {7, 15s}, {UINT32_MAX, 15s}};
    for (const auto& [streak, delay] : cases) EXPECT_EQ(backoff_delay(streak), delay) << streak;
}

TEST_F(Stream, ResultsWithoutAProviderTimeLandAtTheAudioRoutedSoFar) {
    auto session = make_session();
    // Routing the chunk at 59980 moves the audio end to 60000.
    session->note_audio_routed(59980);
    // A resumed stream's time base is the same audio end: counting both would put it at 120 s.
    StreamContext context{session, 60000, 2, AudioSource::mic};
    // Results without a provider time start at the routed end of 60000, not at the time base plus
    // that end.
    EXPECT_EQ(context.unstamped_start_ms(), 60000u);
}

}  // namespace
}  // namespace quarn::live_translation
