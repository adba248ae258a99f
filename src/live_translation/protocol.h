#pragma once
// The one interface behind which each speech provider's wire protocol sits. A protocol object
// belongs to one stream task for that task's life; it never touches the socket: the task sends
// what the object returns and hands it every frame it receives.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "live_translation/live_translation.h"
#include "net/http_client.h"

namespace quarn::host {
class AppHandle;
}

namespace quarn::live_translation {

class ProviderTimeline;

// One WebSocket data frame to send.
struct ProviderFrame {
    enum class Kind { text, binary };
    Kind kind = Kind::text;
    std::string data;

    static ProviderFrame text(std::string data) { return {Kind::text, std::move(data)}; }
    static ProviderFrame binary(std::string data) { return {Kind::binary, std::move(data)}; }
    bool operator==(const ProviderFrame&) const = default;
};

// A frame sent right after connecting, and the text reported ("{failure}：{send error}") when it
// cannot be sent.
struct OpeningFrame {
    ProviderFrame frame;
    std::string failure_text;
};

// The WebSocket upgrade a connection attempt makes; a protocol may add headers or replace the URL
// (a signed one).
struct UpgradeRequest {
    std::string url;
    net::Headers headers;
};

// What a protocol operation knows of its stream; built afresh before every call.
struct StreamContext {
    std::shared_ptr<LiveSession> session;
    // Added to the times a provider counts from the start of its own connection.
    std::uint64_t time_base = 0;
    std::uint32_t epoch = 0;
    AudioSource source = AudioSource::mic;
    // Where the connection's audio lies on the timeline, holes included; when given, it places
    // provider times instead of the time base.
    const ProviderTimeline* timeline = nullptr;

    // Where a result lands that the provider gives no start time: the audio routed so far, which
    // already lies on the session's timeline (adding the time base to it would count it twice).
    std::uint64_t unstamped_start_ms() const { return session->latest_audio_end_ms(); }
};

struct FrameOutcome {
    enum class Kind {
        ignored,    // nothing came of the frame
        applied,    // a result reached the session
        reconnect,  // the provider ended its side; connect again after 500 ms
        failed,     // report `error`, reconnect with back-off
        finished,   // the provider delivered everything; close and end
    };
    Kind kind = Kind::ignored;
    std::string error;

    static FrameOutcome ignored() { return {}; }
    static FrameOutcome applied() { return {Kind::applied, {}}; }
    static FrameOutcome reconnect() { return {Kind::reconnect, {}}; }
    static FrameOutcome failed(std::string error) { return {Kind::failed, std::move(error)}; }
    static FrameOutcome finished() { return {Kind::finished, {}}; }
    bool operator==(const FrameOutcome&) const = default;
};

struct ClosingMessages {
    std::vector<ProviderFrame> frames;
    // How long the task waits for the last results after sending the frames.
    std::chrono::milliseconds grace{0};
};

class LiveProtocol {
public:
    virtual ~LiveProtocol() = default;
    // Called before every connection attempt; an error ends the stream task.
    virtual Result<void> prepare_request(std::string_view url, UpgradeRequest& request) = 0;
    // Sent after every successful connection, before any audio; an error ends the stream task.
    virtual Result<std::vector<OpeningFrame>> opening_messages(const StreamContext& context) = 0;
    // One chunk of 16 kHz mono 16-bit PCM (normally 20 ms); may buffer and return nothing.
    virtual std::vector<ProviderFrame> encode_audio(std::string_view chunk) = 0;
    virtual ClosingMessages closing_messages() = 0;
    // Asked of text frames received after the closing frames: true ends the wait at once.
    virtual bool is_finished(std::string_view /*text*/) { return false; }
    virtual FrameOutcome handle_text(const host::AppHandle& /*app*/, const StreamContext& /*context*/,
                                     std::string_view /*text*/) {
        return FrameOutcome::ignored();
    }
    virtual FrameOutcome handle_binary(const host::AppHandle& /*app*/, const StreamContext& /*context*/,
                                       std::string_view /*bytes*/) {
        return FrameOutcome::ignored();
    }
    // Whether the descriptor carries what the protocol needs; used by validation only.
    virtual Result<void> validate() = 0;
};

// Builds the protocol that the descriptor's provider id names (compared byte for byte); no I/O.
// `transcribe_only`: the session recognises without translating.
Result<std::unique_ptr<LiveProtocol>> create_protocol(const ConnectionDescriptor& descriptor, bool transcribe_only);

// The default protocol: raw PCM up in binary frames, JSON results down.
std::unique_ptr<LiveProtocol> make_direct_protocol();

// ---- what the protocols share (protocol_support.cpp) ----

// A time the provider counts from the start of its connection, on the session's timeline: placed
// by the connection's timeline, else plus the time base; held at the largest value instead of
// wrapping.
std::uint64_t on_timeline(const StreamContext& context, std::uint64_t provider_ms);
// Merges the result into the session and broadcasts what changed; applied when a segment came of it.
FrameOutcome apply_result(const host::AppHandle& app, const StreamContext& context, const ProviderResult& result);
// A member of a received JSON object as text: a string as it is, a number as the JSON writer
// prints it; anything else, or a frame that is not an object, is none.
std::optional<std::string> scalar_text(const json::Json& object, std::string_view key);
// Adds the header unless its value holds a control character (a tab aside), which would end the
// header line early.
void add_header(UpgradeRequest& request, std::string name, std::string value);

}  // namespace quarn::live_translation
