#pragma once
// Inside the module: the long connection's side. The frame codec (one protobuf frame per binary
// WebSocket message) and the flattening of a received chat message into `bot-event`. Open for the
// tests and the fuzzer; the generated message classes stay in frame_codec.cpp.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "feishu/feishu.h"

namespace quarn::feishu::ws {

struct WsHeader {
    std::string key;
    std::string value;

    bool operator==(const WsHeader&) const = default;
};

inline constexpr std::int32_t kControlMethod = 0;  // pings and the platform's control frames
inline constexpr std::int32_t kDataMethod = 1;     // events and their acknowledgements

struct WsFrame {
    std::uint64_t seq_id = 0;
    std::uint64_t log_id = 0;
    std::int32_t service = 0;
    std::int32_t method = kControlMethod;
    std::vector<WsHeader> headers;  // in order; keys may repeat
    std::string payload;

    bool operator==(const WsFrame&) const = default;
};

// The four numbers always, every header with both its texts, the payload when it is not empty.
std::string encode_frame(const WsFrame& frame);
// One received message. Refused with what broke: "truncated protobuf varint", "protobuf varint
// too long", "truncated protobuf field", "unsupported protobuf wire type <n>", "invalid protobuf
// field number <n>". Header texts that are not UTF-8 are decoded leniently.
Result<WsFrame> decode_frame(std::string_view bytes);

// The first header whose key equals `key`, ASCII letters compared without case.
std::optional<std::string_view> find_header(const std::vector<WsHeader>& headers, std::string_view key);
// An unsigned decimal number: an optional "+" and digits, at most 2^64 - 1; nothing else.
std::optional<std::uint64_t> parse_count(std::string_view text);

// The `bot-event` payload of a chat message that reached the bot ("im.message.receive_v1"): twelve
// members, in key order, none absent. None for a payload that is not JSON or another event (both
// logged). `bot_open_id` is the bot's own id, empty when unknown.
std::optional<Json> bot_event_payload(std::string_view payload, std::string_view bot_open_id);
// bot_event_payload, emitted to every window as `bot-event`.
void handle_event(const host::AppHandle& app, std::string_view payload, std::string_view bot_open_id);

// ---- the long connection --------------------------------------------------------------------

// What the endpoint request yields.
struct EndpointInfo {
    std::string url;  // query included
    std::uint64_t ping_interval_secs = 30;
    std::int32_t service_id = 0;
};
// The endpoint's answer read: its url, ping interval and service id, or the endpoint error text.
Result<EndpointInfo> read_endpoint(const Json& answer);
// The first "name=value" piece of the URL's query with that exact name; no decoding.
std::optional<std::string> query_param(std::string_view url, std::string_view name);
// The ping period: the platform's interval kept between 5 and 300 seconds.
std::uint64_t ping_period_secs(std::uint64_t interval_secs);

// Frames waiting for the writer. Producers never wait: a full or closed queue refuses the frame.
class Outbound {
public:
    static constexpr std::size_t kCapacity = 64;
    explicit Outbound(std::function<void()> wake_writer) : m_wake(std::move(wake_writer)) {}

    bool try_push(std::string frame);
    // The next frame; none when empty (then `closed` says whether more can come).
    std::optional<std::string> pop();
    bool closed() const;
    // No more frames: the writer sends what is queued, then closes the socket.
    void close();

private:
    mutable std::mutex m_mutex;
    std::deque<std::string> m_frames;
    bool m_closed = false;
    std::function<void()> m_wake;
};

// Event payloads that arrive in several parts, by message id, for one connection.
struct PendingParts {
    std::vector<std::optional<std::string>> parts;
    core::SteadyTime last_part_at;
};
using PartBuffer = std::unordered_map<std::string, PendingParts>;
// A peer never makes the bot hold more than this many unfinished payloads, nor one of more parts.
inline constexpr std::size_t kMaxPendingPayloads = 64;
inline constexpr std::uint64_t kMaxParts = 1024;
// Unfinished payloads whose last part is this old are dropped.
inline constexpr std::chrono::seconds kPartsKeptFor{300};

// Stores one part; the joined payload when it completed one (the entry is then removed).
std::optional<std::string> assemble_parts(PartBuffer& buffer, const std::string& message_id, std::uint64_t sum,
                                          std::uint64_t seq, std::string_view payload);

// One binary message from the platform: a refused handshake is the error text that ends the
// connection; a data frame is acknowledged first, then an event's (reassembled) payload goes on
// to `handle_event`.
std::optional<std::string> handle_frame(const host::AppHandle& app, Outbound& outbound, PartBuffer& buffer,
                                        std::string_view bytes, std::string_view bot_open_id);

}  // namespace quarn::feishu::ws
