/*
 * Builds the messages sent to the card and reads what it sends: "#"-separated device messages with
 * their numeric fields, the advertisement found in scan data, the record status with its packed
 * audio format, and audio blocks split over several notifications. Everything here is stateless
 * apart from StreamAssembler, which push_stream_chunk fills across calls and resets after each
 * complete, rejected or overflowing block.
 */
#include "recording_card/protocol.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"

namespace quarn::recording_card {
namespace {

constexpr std::string_view kAdvertisementMarker = "KmRise";
constexpr std::string_view kSkuMarker = "KR";
constexpr std::uint8_t kFirstAppKeyVersion = 21;
constexpr std::size_t kAppKeyCodeBytes = 16;
constexpr std::size_t kStreamHeaderWindow = 64;

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Protocol versions below 21 get the whole code between "#" marks. Later versions get exactly 16
// code bytes, cut or zero-padded, with no closing "#": a 10-byte code gives 12 + 10 + 6 zero
// bytes, 28 in all.
Bytes key_record(std::uint8_t protocol_version, std::span<const std::uint8_t> code) {
    Bytes record;
    if (protocol_version < kFirstAppKeyVersion) {
        append(record, "*APP#sdkkey#");
        record.insert(record.end(), code.begin(), code.end());
        record.push_back('#');
        return record;
    }
    append(record, "*APP#appkey#");
    const std::size_t taken = std::min(code.size(), kAppKeyCodeBytes);
    record.insert(record.end(), code.begin(), code.begin() + static_cast<std::ptrdiff_t>(taken));
    record.resize(record.size() + (kAppKeyCodeBytes - taken), 0);
    return record;
}

namespace protocol {

bool begins_with(std::span<const std::uint8_t> value, std::string_view prefix) {
    return value.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), value.begin());
}

bool is_key_reply(std::span<const std::uint8_t> value) {
    return begins_with(value, "*DEV#sdkkey#") || begins_with(value, "*DEV#appkey#");
}

Bytes build_app_message(std::string_view body) {
    Bytes message;
    // Six extra bytes cover the five-byte "*APP#" and the closing "#".
    message.reserve(body.size() + 6);
    append(message, "*APP#");
    append(message, body);
    message.push_back('#');
    return message;
}

Bytes record_command(unsigned action, unsigned mode, unsigned third) {
    // record_command(1, 0, 0) gives "*APP#record#1#0#0#".
    return build_app_message(fmt::format("record#{}#{}#{}", action, mode, third));
}

std::optional<DeviceMessage> parse_device_message(std::span<const std::uint8_t> value) {
    if (!begins_with(value, kDevicePrefix)) return std::nullopt;
    // Only the first kMaxMessageBytes bytes are read, and invalid UTF-8 is replaced before
    // splitting.
    const std::string text = core::to_utf8_lossy(as_text(value.first(std::min(value.size(), kMaxMessageBytes))));
    DeviceMessage message;
    std::size_t start = 0;
    // Splits on every "#" and keeps empty fields, so a trailing "#" adds an empty last field: a
    // text "A#bat#80#" gives "A", "bat", "80" and "".
    for (;;) {
        const std::size_t at = text.find('#', start);
        message.fields.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    // A value with no "#" has no word and is rejected.
    if (message.fields.size() < 2) return std::nullopt;
    message.word = message.fields[1];
    return message;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    // One leading "+" is allowed, then digits only; a text that is empty after the sign fails.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects before overflowing. With max 255, "255" passes because 25 is not above (255 − 5)
        // / 10 = 25, while "256" fails because 25 is above (255 − 6) / 10 = 24.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A second sign is rejected here; otherwise parse_unsigned would accept "-+5" by taking the
    // "+" as its own leading sign.
    if (text.empty() || text.front() == '+') return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A negative number may reach one past the int64 maximum, so the minimum value parses; the
    // negation is done in unsigned arithmetic to avoid signed overflow.
    auto magnitude = parse_unsigned(text, negative ? kMax + 1 : kMax);
    if (!magnitude) return std::nullopt;
    if (negative) return static_cast<std::int64_t>(0 - *magnitude);
    return static_cast<std::int64_t>(*magnitude);
}

std::optional<std::int64_t> int_field(const DeviceMessage& message, std::size_t index) {
    if (index >= message.fields.size()) return std::nullopt;
    return parse_signed(message.fields[index]);
}

std::optional<Advertisement> parse_advertisement(std::span<const std::uint8_t> data) {
    // The marker may sit anywhere in the data; the fields are read at fixed offsets from where it
    // starts.
    if (data.size() < kAdvertisementMarker.size()) return std::nullopt;
    const std::string_view text = as_text(data);
    const std::size_t k = text.find(kAdvertisementMarker);
    if (k == std::string_view::npos) return std::nullopt;
    if (data.size() < k + 12) return std::nullopt;
    Advertisement advertisement;
    // Four big-endian flag bytes sit at offsets 7 to 10 from the marker, and the protocol version
    // at 11.
    advertisement.flags = (std::uint32_t{data[k + 7]} << 24) | (std::uint32_t{data[k + 8]} << 16) |
                          (std::uint32_t{data[k + 9]} << 8) | std::uint32_t{data[k + 10]};
    advertisement.protocol_version = data[k + 11];
    const bool has_sku = advertisement.protocol_version >= kFirstAppKeyVersion;
    // From version 21 on, the data must reach 16 bytes past the marker with "KR" at offsets 14 and
    // 15; the two bytes at 12 and 13 become the sku.
    if (has_sku && (data.size() < k + 16 || text.substr(k + 14, 2) != kSkuMarker)) return std::nullopt;
    // The device code comes from the first three bytes of the whole data, not from the marker, and
    // must be printable ASCII after the lossy conversion.
    advertisement.device_code = core::to_utf8_lossy(text.substr(0, 3));
    if (!std::ranges::all_of(advertisement.device_code, [](char c) { return c >= 0x20 && c <= 0x7E; }))
        return std::nullopt;
    if (has_sku) advertisement.sku = core::to_utf8_lossy(text.substr(k + 12, 2));
    return advertisement;
}

std::optional<RecordStatusReading> parse_record_status(const DeviceMessage& message) {
    auto status = int_field(message, 2);
    // Only statuses 0 to 3 are accepted; each maps through a fixed table to the status index.
    if (!status || *status < 0 || *status > 3) return std::nullopt;
    constexpr std::uint8_t kStatusIndex[] = {0, 1, 2, 1};
    RecordStatusReading reading;
    reading.status_index = kStatusIndex[*status];

    auto mode = int_field(message, 3);
    // A missing or non-numeric mode reads as 0, and a number outside 0 to 2 reads as kNoMode.
    reading.mode_index = !mode ? 0 : (*mode >= 0 && *mode <= 2) ? static_cast<std::uint8_t>(*mode) : kNoMode;

    std::optional<std::uint64_t> code;
    // The format code must fit in 32 bits; without it the reading has no format.
    if (message.fields.size() >= 5) code = parse_unsigned(message.fields[4], std::numeric_limits<std::uint32_t>::max());
    if (code) {
        AudioFormat format;
        const auto m = static_cast<std::uint32_t>(*code);
        // Codes of 3 or more are packed: bits 26 and up give the rate in thousands (0 means
        // 16000), bits 23 to 25 the channels (0 means 1, capped at 2) and bits 16 to 22 the frame
        // bytes (below 20 means 80). (16 << 26) | (1 << 23) | (40 << 16) gives 16000 Hz, one
        // channel and 40-byte frames.
        if (m >= 3) {
            format.sample_rate_hz = (m >> 26) == 0 ? 16000 : (m >> 26) * 1000;
            const std::uint32_t channels = (m >> 23) & 7;
            format.channels = channels == 0 ? 1 : std::min<std::uint32_t>(channels, 2);
            const std::uint32_t frame = (m >> 16) & 0x7F;
            format.frame_bytes = frame < 20 ? 80 : frame;
        } else {
            // Codes 0 to 2 index a rate table and use 80-byte frames; field 5 missing or equal to
            // 1 means two channels, and any other value means one.
            constexpr std::uint32_t kRates[] = {8000, 16000, 24000};
            format.sample_rate_hz = kRates[m];
            format.frame_bytes = 80;
            auto legacy = int_field(message, 5);
            format.channels = !legacy || *legacy == 1 ? 2 : 1;
        }
        reading.format = format;
    }

    // A negative or missing duration is left unset.
    if (auto duration = int_field(message, 6); duration && *duration >= 0)
        reading.duration_ms = static_cast<std::uint64_t>(*duration);
    reading.file_sn = int_field(message, 7);
    if (message.fields.size() >= 9) reading.file_name = message.fields[8];
    return reading;
}

std::optional<Bytes> push_stream_chunk(StreamAssembler& assembler, std::span<const std::uint8_t> chunk) {
    auto reset = [&assembler] {
        assembler.buffer.clear();
        assembler.total = 0;
        assembler.unit = 0;
    };
    // A header chunk starts a new block and drops any partial one; it must hold four "#" within
    // its first 64 bytes.
    if (begins_with(chunk, kStreamPrefix)) {
        std::size_t marks[4];
        std::size_t found = 0;
        for (std::size_t i = 0; i < std::min(chunk.size(), kStreamHeaderWindow) && found < 4; ++i)
            if (chunk[i] == '#') marks[found++] = i;
        if (found < 4) {
            reset();
            return std::nullopt;
        }
        const std::string_view text = as_text(chunk);
        // The total lies between the second and third "#", the unit between the third and fourth;
        // the total must be 1 to kMaxStreamBlockBytes and a multiple of the unit.
        auto total = parse_unsigned(text.substr(marks[1] + 1, marks[2] - marks[1] - 1), UINT64_MAX);
        auto unit = parse_unsigned(text.substr(marks[2] + 1, marks[3] - marks[2] - 1), UINT64_MAX);
        if (!total || !unit || *total < 1 || *total > kMaxStreamBlockBytes || *unit < 1 || *total % *unit != 0) {
            reset();
            return std::nullopt;
        }
        assembler.total = *total;
        assembler.unit = *unit;
        // The bytes after the fourth "#" start the block; a header chunk that holds less than the
        // total waits for continuations.
        assembler.buffer.assign(chunk.begin() + static_cast<std::ptrdiff_t>(marks[3] + 1), chunk.end());
        if (assembler.buffer.size() < assembler.total) return std::nullopt;
        Bytes block = std::move(assembler.buffer);
        reset();
        return block;
    }
    // Continuation chunks that arrive with no block open are ignored.
    if (assembler.total == 0) return std::nullopt;
    // A chunk that would run past the total drops the whole block: with a total of 160 and 100
    // bytes held, a 60-byte chunk completes the block, while a 70-byte one discards it all.
    if (assembler.buffer.size() + chunk.size() > assembler.total) {
        reset();
        return std::nullopt;
    }
    assembler.buffer.insert(assembler.buffer.end(), chunk.begin(), chunk.end());
    if (assembler.buffer.size() < assembler.total) return std::nullopt;
    Bytes block = std::move(assembler.buffer);
    reset();
    return block;
}

}  // namespace protocol
}  // namespace quarn::recording_card
