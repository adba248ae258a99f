#pragma once
// The card's wire codec: host messages ("*APP#" + body + "#"), the key record that pairs the host,
// card messages ("*DEV#" + word + fields, split at "#"), integer fields, the advertisement's
// manufacturer data, record status messages and the reassembly of streamed audio blocks. Holds no
// connection state; what does not read as the card's traffic gives none and the caller decides.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::recording_card {

using Bytes = std::vector<std::uint8_t>;

// The key record: "*APP#sdkkey#" + code + "#" below protocol version 21; from 21 on
// "*APP#appkey#" + the code's first 16 bytes, zero-padded, without a closing "#".
Bytes key_record(std::uint8_t protocol_version, std::span<const std::uint8_t> code);

namespace protocol {

inline constexpr std::string_view kDevicePrefix = "*DEV#";
inline constexpr std::string_view kStreamPrefix = "*DEV#stream#";

bool begins_with(std::span<const std::uint8_t> value, std::string_view prefix);
// The card's answer to the key record: its first 12 bytes are "*DEV#sdkkey#" or "*DEV#appkey#",
// whichever form was sent.
bool is_key_reply(std::span<const std::uint8_t> value);

// Card messages are read from at most this many bytes.
inline constexpr std::size_t kMaxMessageBytes = 2048;
// A streamed audio block is at most this large.
inline constexpr std::uint64_t kMaxStreamBlockBytes = 8388608;

Bytes build_app_message(std::string_view body);
// "*APP#record#{action}#{mode}#{third}#": action 0 stop, 1 start, 2 pause, 3 resume; mode 0
// meeting, 1 call, 2 media.
Bytes record_command(unsigned action, unsigned mode, unsigned third);

struct DeviceMessage {
    std::string word;
    // Every "#"-separated part, "*DEV" (0) and the word (1) included; a trailing "#" gives a last,
    // empty part.
    std::vector<std::string> fields;
};

std::optional<DeviceMessage> parse_device_message(std::span<const std::uint8_t> value);
// The field as a signed 64-bit decimal: an optional sign, then digits only, in range.
std::optional<std::int64_t> int_field(const DeviceMessage& message, std::size_t index);
// A signed 64-bit decimal: an optional sign, then digits only, in range.
std::optional<std::int64_t> parse_signed(std::string_view text);
// An unsigned decimal: an optional "+", then digits only, at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// The manufacturer data of the card's advertisement.
struct Advertisement {
    std::string device_code;          // three printable ASCII characters
    std::optional<std::string> sku;   // from protocol version 21 on
    std::uint32_t flags = 0;
    std::uint8_t protocol_version = 0;
};
std::optional<Advertisement> parse_advertisement(std::span<const std::uint8_t> data);
// Flag bits of the advertisement that Quarn reads.
inline constexpr std::uint32_t kHasStorageFlag = 1u << 31;
inline constexpr std::uint32_t kHasMeetingRecordingFlag = 1u << 29;

struct AudioFormat {
    std::uint32_t sample_rate_hz = 0;
    std::uint32_t channels = 0;     // 1 or 2
    std::uint32_t frame_bytes = 0;  // bytes of one Opus packet
};

// A "record" message of the card.
struct RecordStatusReading {
    std::uint8_t status_index = 0;  // 0 idle, 1 recording, 2 paused
    std::uint8_t mode_index = 0;    // 0 meeting, 1 call, 2 media, 255 none
    std::optional<AudioFormat> format;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::int64_t> file_sn;
    std::optional<std::string> file_name;
};
inline constexpr std::uint8_t kNoMode = 255;
// None when the status code is not 0 to 3.
std::optional<RecordStatusReading> parse_record_status(const DeviceMessage& message);

// One streamed audio block being collected: its header chunk ("*DEV#stream#{total}#{unit}#" and
// the first payload bytes), then continuation chunks of payload. Total 0: nothing is collected.
struct StreamAssembler {
    Bytes buffer;
    std::uint64_t total = 0;
    std::uint64_t unit = 0;
};
// A complete block, or none while collecting or when the chunk was refused (which drops the block).
std::optional<Bytes> push_stream_chunk(StreamAssembler& assembler, std::span<const std::uint8_t> chunk);

}  // namespace protocol
}  // namespace quarn::recording_card
