// What the long connection does with each binary message: a refused handshake ends it, data frames
// are acknowledged first, and event payloads are put together from their parts.
#include <fmt/format.h>

#include "feishu/ws.h"
#include "logging/logging.h"

namespace quarn::feishu::ws {
namespace {

constexpr std::string_view kLog = "feishu::ws";
// The payload of every acknowledgement sent back for a data frame.
constexpr std::string_view kAcknowledgement = R"({"code":200})";

// Removes every message whose last part arrived at least kPartsKeptFor ago, finished or not.
void drop_stale(PartBuffer& buffer, core::SteadyTime now) {
    std::erase_if(buffer, [now](const auto& entry) { return now - entry.second.last_part_at >= kPartsKeptFor; });
}

// Evicts the message whose newest part is oldest; an empty buffer is left as it is.
void drop_oldest(PartBuffer& buffer) {
    auto oldest = std::ranges::min_element(
        buffer, [](const auto& a, const auto& b) { return a.second.last_part_at < b.second.last_part_at; });
    if (oldest != buffer.end()) buffer.erase(oldest);
}

}  // namespace

// Refuses when the queue is closed or holds kCapacity frames, and the frame is then dropped; the
// writer is woken only after the lock is released.
bool Outbound::try_push(std::string frame) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_frames.size() >= kCapacity) return false;
        m_frames.push_back(std::move(frame));
    }
    m_wake();
    return true;
}

std::optional<std::string> Outbound::pop() {
    std::lock_guard lock(m_mutex);
    if (m_frames.empty()) return std::nullopt;
    std::string frame = std::move(m_frames.front());
    m_frames.pop_front();
    return frame;
}

bool Outbound::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

// Wakes the writer so it sees the closure once the queue is empty.
void Outbound::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_wake();
}

// The first part of a message id sizes the slots as max(sum, 1), so a sum of 0 still gets one
// slot, and later sums for that id are ignored. A seq outside the slots is ignored and a repeated
// seq overwrites. With sum 3 and parts arriving as seq 0, 2, 1, the third call returns
// part0+part1+part2 and forgets the id.
std::optional<std::string> assemble_parts(PartBuffer& buffer, const std::string& message_id, std::uint64_t sum,
                                          std::uint64_t seq, std::string_view payload) {
    const core::SteadyTime now = core::clock().steady_now();
    auto entry = buffer.find(message_id);
    if (entry == buffer.end()) {
        // The count comes from the peer: it never sizes more than kMaxParts slots, and the
        // unfinished payloads stay few and young.
        if (sum > kMaxParts) {
            logging::warn(kLog, "[feishu-ws] event in {} parts dropped", sum);
            return std::nullopt;
        }
        drop_stale(buffer, now);
        // At kMaxPendingPayloads the least recently fed message gives way to the new one.
        if (buffer.size() >= kMaxPendingPayloads) drop_oldest(buffer);
        entry = buffer.emplace(message_id, PendingParts{.parts = std::vector<std::optional<std::string>>(std::max<std::uint64_t>(sum, 1)),
                                                        .last_part_at = now})
                    .first;
    }
    PendingParts& pending = entry->second;
    pending.last_part_at = now;
    if (seq < pending.parts.size()) pending.parts[seq] = std::string(payload);
    if (std::ranges::any_of(pending.parts, [](const auto& part) { return !part; })) return std::nullopt;
    std::string joined;
    for (const auto& part : pending.parts) joined += *part;
    buffer.erase(entry);
    return joined;
}

std::optional<std::string> handle_frame(const host::AppHandle& app, Outbound& outbound, PartBuffer& buffer,
                                        std::string_view bytes, std::string_view bot_open_id) {
    auto decoded = decode_frame(bytes);
    if (!decoded) {
        logging::warn(kLog, "[feishu-ws] undecodable frame dropped: {}", decoded.error());
        return std::nullopt;
    }
    const WsFrame& frame = *decoded;
    // A missing Handshake-Status header, or "0", lets the frame through; any other value ends the
    // connection with the peer's handshake-msg if it sent one.
    if (auto status = find_header(frame.headers, "Handshake-Status"); status && *status != "0") {
        const auto reason = find_header(frame.headers, "handshake-msg");
        return fmt::format("Feishu handshake failed: {} (status {})", reason ? *reason : "handshake rejected", *status);
    }
    // Frames of any other method get neither an acknowledgement nor handling.
    if (frame.method != kDataMethod) return std::nullopt;

    // Every data frame is acknowledged before anything else is made of it.
    WsFrame acknowledgement = frame;
    // The copy keeps the frame's seq id, log id, service, method and headers, adds biz_rt and
    // replaces the payload.
    acknowledgement.headers.push_back({"biz_rt", "0"});
    acknowledgement.payload = std::string(kAcknowledgement);
    // When the acknowledgement cannot be queued the event is not handled either.
    if (!outbound.try_push(encode_frame(acknowledgement))) return std::nullopt;

    if (find_header(frame.headers, "type") != std::optional<std::string_view>("event")) return std::nullopt;
    const auto message_id = find_header(frame.headers, "message_id");
    const auto sum = find_header(frame.headers, "sum").and_then(parse_count);
    const auto seq = find_header(frame.headers, "seq").and_then(parse_count);
    // A missing or unreadable sum counts as 1 and seq as 0, so such a frame completes at once;
    // frames with no message_id all share one key.
    auto payload = assemble_parts(buffer, std::string(message_id.value_or("")), sum.value_or(1), seq.value_or(0),
                                  frame.payload);
    if (!payload) return std::nullopt;
    // Messages that stopped arriving are also dropped after each completed one, not only when a
    // new message begins.
    drop_stale(buffer, core::clock().steady_now());
    handle_event(app, *payload, bot_open_id);
    return std::nullopt;
}

}  // namespace quarn::feishu::ws
