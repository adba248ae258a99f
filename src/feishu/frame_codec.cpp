// The long connection's frames: protocol buffers through the generated classes, after a check of
// the wire format that names what broke.
#include <limits>

#include "core/protobuf_wire.h"
#include "core/text.h"
#include "feishu/ws.h"
#include "ws_frame.pb.h"

namespace quarn::feishu::ws {
namespace {

constexpr std::uint32_t kHeadersField = 5;

// Folds only ASCII letters; every other byte must match exactly, so "Handshake-Status" matches
// "handshake-status".
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

std::string encode_frame(const WsFrame& frame) {
    wire::Frame message;
    message.set_seq_id(frame.seq_id);
    message.set_log_id(frame.log_id);
    message.set_service(frame.service);
    message.set_method(frame.method);
    for (const WsHeader& header : frame.headers) {
        wire::Header& added = *message.add_headers();
        added.set_key(header.key);
        added.set_value(header.value);
    }
    // An empty payload is left unset on the message.
    if (!frame.payload.empty()) message.set_payload(frame.payload);
    return message.SerializeAsString();
}

Result<WsFrame> decode_frame(std::string_view bytes) {
    // The wire check runs first so a broken frame gets an error that names the fault;
    // ParseFromArray takes an int length, so larger inputs are refused before the cast.
    TRY(core::check_protobuf_wire(bytes, {kHeadersField}));
    wire::Frame message;
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return fail("malformed protobuf frame");
    WsFrame frame{.seq_id = message.seq_id(),
                  .log_id = message.log_id(),
                  .service = message.service(),
                  .method = message.method(),
                  .payload = message.payload()};
    frame.headers.reserve(static_cast<std::size_t>(message.headers_size()));
    for (const wire::Header& header : message.headers())
        frame.headers.push_back({core::to_utf8_lossy(header.key()), core::to_utf8_lossy(header.value())});
    return frame;
}

// The first matching header wins; a duplicate key later in the list is never seen.
std::optional<std::string_view> find_header(const std::vector<WsHeader>& headers, std::string_view key) {
    for (const WsHeader& header : headers)
        if (ascii_equal_ignoring_case(header.key, key)) return header.value;
    return std::nullopt;
}

// Decimal digits only, with at most one leading '+'; "-1", "+" and "" give nothing.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Refuses before value*10+digit could pass the maximum: "18446744073709551615" is
        // accepted, "18446744073709551616" is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace quarn::feishu::ws
