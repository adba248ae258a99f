// The manager's slot, the session's status and the live-translation-event messages.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "live_translation/live_test_support.h"
#include "logging/logging.h"
#include "shell/shell.h"

namespace quarn::live_translation {
namespace {

using testing::LiveTest;

class Session : public LiveTest {};

// The manager counts as active only while its slot holds a session; status() reads the held
// session's current state, so changes made after put() show up.
TEST_F(Session, TheManagerIsActiveWhileItsSlotHoldsASession) {
    LiveTranslationManager manager;
    EXPECT_FALSE(manager.is_active());
    auto session = make_session();
    manager.put(session);
    // Connecting, recording and paused each count as active, and each is reported back unchanged
    // in the status.
    for (auto state : {kStateConnecting, kStateRecording, kStatePaused}) {
        session->set_state(state);
        EXPECT_TRUE(manager.is_active()) << state;
        EXPECT_EQ(manager.status().state, state);
    }
    // take() returns the same shared pointer that was put in and leaves the slot empty.
    auto taken = manager.take();
    EXPECT_EQ(taken, session);
    taken->set_state(kStateStopping);  // still saving
    // With the slot empty the manager is idle and reports "idle", whatever state the taken session
    // itself is in.
    EXPECT_FALSE(manager.is_active());
    EXPECT_EQ(manager.status().state, "idle");
}

// With no session, every member is still written in a fixed key order: text members as null,
// counts as 0, levels as 0.0 and segments as an empty array.
TEST_F(Session, AnIdleStatusHasNullTextsZerosAndNoSegments) {
    LiveTranslationManager manager;
    EXPECT_EQ(status_record(manager.status()).dump(),
              R"({"state":"idle","sessionId":null,"epoch":0,"sourceLanguage":null,"targetLanguage":null,)"
              R"("startedAt":null,"elapsedMs":0,"micLevel":0.0,"systemLevel":0.0,"segments":[]})");
}

// status_record keeps the members in declaration order, while the state event sorts every key by
// name, so "elapsedMs" opens the snapshot and "type" closes the event.
TEST_F(Session, StatusCopiesTheSessionInOrderForAnswersAndSortedForEvents) {
    auto session = make_session();
    session->set_state(kStateRecording);
    session->set_epoch(4);
    // Elapsed time follows the largest routed audio end plus 20 ms: 980 gives 1000, and the later,
    // smaller 500 leaves it at 1000.
    session->note_audio_routed(980);
    session->note_audio_routed(500);  // only grows
    // A NaN level is written as null, while 0.1 stays a number.
    session->set_levels(0.1f, std::numeric_limits<float>::quiet_NaN());
    ProviderResult result;
    result.text = "hi";
    // A result with text adds exactly one segment.
    session->apply_provider_result(result);
    LiveStatus status = session->status();
    EXPECT_EQ(status.elapsed_ms, 1000u);
    EXPECT_EQ(status.segments.size(), 1u);
    const std::string record = status_record(status).dump();
    // Only the start is compared, up to the segment's id.
    EXPECT_TRUE(record.starts_with(R"({"state":"recording","sessionId":"s1","epoch":4,"sourceLanguage":"en",)"
                                   R"("targetLanguage":"zh","startedAt":"2026-01-02T03:04:05.678Z","elapsedMs":1000,)"
                                   R"("micLevel":0.1,"systemLevel":null,"segments":[{"id":)"))
        << record;
    // One call gives exactly one "state" event that carries the whole snapshot.
    emit_live_state(app(), *session);
    auto texts = event_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].starts_with(R"({"snapshot":{"elapsedMs":1000,"epoch":4,"micLevel":0.1,"segments":[{"echoOf":null,)"))
        << texts[0];
    EXPECT_TRUE(texts[0].ends_with(R"("sessionId":"s1","sourceLanguage":"en","startedAt":"2026-01-02T03:04:05.678Z",)"
                                   R"("state":"recording","systemLevel":null,"targetLanguage":"zh"},"type":"state"})"))
        << texts[0];
}

// Elapsed time comes from routed audio, not from the clock: 0 routed gives 20 ms, and pausing
// leaves it there.
TEST_F(Session, ElapsedTimeStandsStillWhileNoAudioIsRouted) {
    auto session = make_session();
    session->note_audio_routed(0);
    EXPECT_EQ(session->status().elapsed_ms, 20u);
    session->set_state(kStatePaused);
    EXPECT_EQ(session->status().elapsed_ms, 20u);
    // UINT64_MAX - 5 plus 20 would wrap, so the end is held at UINT64_MAX.
    session->note_audio_routed(UINT64_MAX - 5);
    EXPECT_EQ(session->latest_audio_end_ms(), UINT64_MAX);
}

// Each emitter adds one event in call order, with keys sorted by name. An infinite level is
// written as null, like NaN. Non-ASCII text stays unescaped. The completed payload's own keys are
// sorted too (b, a becomes a, b). A default segment has source mic, nulls for its optional members
// and empty texts.
TEST_F(Session, EveryEventTypeKeepsItsMembersByName) {
    emit_stream_state(app(), AudioSource::system, "connected", 3);
    emit_levels(app(), 0.25f, std::numeric_limits<float>::infinity(), 1234);
    emit_live_error(app(), std::nullopt, "失败");
    emit_live_error(app(), AudioSource::mic, "x");
    emit_completed(app(), nlohmann::json{{"b", 1}, {"a", 2}});
    LiveSegment segment;
    emit_segments(app(), {SegmentUpdate::Kind::single, {segment}});
    emit_segments(app(), {SegmentUpdate::Kind::all, {}});
    emit_status(app(), LiveStatus{});
    const std::vector<std::string> expected = {
        R"({"epoch":3,"source":"system","state":"connected","type":"streamState"})",
        R"({"elapsedMs":1234,"mic":0.25,"system":null,"type":"levels"})",
        R"({"message":"失败","source":null,"type":"error"})",
        R"({"message":"x","source":"mic","type":"error"})",
        R"({"session":{"a":2,"b":1},"type":"completed"})",
        R"({"segment":{"echoOf":null,"endMs":null,"epoch":0,"id":"","isFinal":false,"providerStreamId":null,)"
        R"("recognizedText":"","sessionId":"","source":"mic","speaker":null,"startMs":0,"taskId":null,"translatedText":""},"type":"segment"})",
        R"({"segments":[],"type":"segments"})",
        R"({"snapshot":{"elapsedMs":0,"epoch":0,"micLevel":0.0,"segments":[],"sessionId":null,"sourceLanguage":null,)"
        R"("startedAt":null,"state":"idle","systemLevel":0.0,"targetLanguage":null},"type":"state"})",
    };
    EXPECT_EQ(event_texts(), expected);
}

// Errors log their source as Some(...) or None. Of the two stream states only "closed" gives a
// line; "connecting" gives none.
TEST_F(Session, ErrorsAndStreamStatesAreLogged) {
    logging::LineCapture capture;
    emit_live_error(app(), AudioSource::system, "boom");
    emit_live_error(app(), std::nullopt, "none");
    emit_stream_state(app(), AudioSource::mic, "connecting", 2);
    emit_stream_state(app(), AudioSource::mic, "closed", 2);
    std::vector<std::string> messages;
    // Cutting two characters past "][quarn_app" drops the time and level prefix, so each message
    // starts at the module name.
    for (const auto& line : capture.lines()) messages.push_back(line.substr(line.find("][quarn_app") + 2));
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "quarn_app::live_translation] Live translation error source=Some(System): boom",
                            "quarn_app::live_translation] Live translation error source=None: none",
                            "quarn_app::live_translation] Live translation stream Mic now closed (epoch 2)",
                        }));
}

// Up to 128 characters of letters, digits, dots, hyphens and underscores are accepted, and dots
// may lead or repeat. The bare ids "." and ".." are refused, as are empty ids, 129 characters,
// spaces, either slash, non-ASCII and newlines.
TEST(SessionIds, AllowLettersDigitsAndDotsButNeverAPathOfTheirOwn) {
    for (const std::string& id : std::vector<std::string>{"a", "2026-01-02_10.30", std::string(128, 'x'), "...", ".hidden", "a..b"})
        EXPECT_TRUE(is_valid_session_id(id)) << id;
    for (const std::string& id : std::vector<std::string>{"", ".", "..", std::string(129, 'x'), "a b", "a/b", "..\\x", "é", "a\n"})
        EXPECT_FALSE(is_valid_session_id(id)) << id;
}

// A valid id becomes a folder of that exact name directly inside a folder named "recovery".
TEST_F(Session, TheSessionFolderLiesInTheLiveRecordingsFolder) {
    auto folder = session_folder(app().paths(), "s-1");
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->filename(), "s-1");
    EXPECT_EQ(folder->parent_path().filename(), "recovery");
    // Path steps and ids containing separators give no path, only the one fixed error text.
    for (std::string id : {".", "..", "a/../../x"}) {
        auto refused = session_folder(app().paths(), id);
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(refused.error(), "invalid live translation session id");
    }
}

}  // namespace
}  // namespace quarn::live_translation
