/*
 * Runs one fuzz input through the card's protocol codec and turns any broken limit into a failure
 * that names it. read_card_input takes the first byte modulo the reader count to choose one of
 * four readers, and hands that reader the remaining bytes. A reader returns success as soon as the
 * codec rejects its input, so only results the codec accepted are checked. Inside a reader, check
 * turns a false condition into a failure, and TRY passes the first such failure straight out.
 */
#include "recording_card/card_codec_input.h"

#include <algorithm>
#include <span>
#include <string>

#include "core/text.h"
#include "recording_card/protocol.h"

namespace quarn::recording_card::fuzzing {
namespace {

using namespace protocol;

Result<void> check(bool holds, const char* limit) {
    if (!holds) return fail(limit);
    return {};
}

Result<void> read_message(std::span<const std::uint8_t> value) {
    auto message = parse_device_message(value);
    // Malformed input is allowed; only a parsed message has limits to meet.
    if (!message) return {};
    // A parsed message has at least two fields, and its word is the second one.
    TRY(check(message->fields.size() >= 2 && message->word == message->fields[1], "the word is part 1"));
    std::string joined;
    // The fields are joined with '#' so that one UTF-8 check and one size check cover them all.
    for (std::size_t i = 0; i < message->fields.size(); ++i) {
        if (i) joined += '#';
        joined += message->fields[i];
    }
    TRY(check(!core::first_invalid_utf8(joined), "fields are UTF-8"));
    // The bound is three times kMaxMessageBytes over all fields and separators together.
    TRY(check(joined.size() <= 3 * kMaxMessageBytes, "at most 2048 bytes are read"));
    // The loop also asks for the index one past the last field; fields that give no integer are
    // skipped.
    for (std::size_t i = 0; i <= message->fields.size(); ++i) {
        auto number = int_field(*message, i);
        if (!number) continue;
        // Each integer read must round-trip: a field that reads as 42 is written as "42" in a
        // one-field message and must read 42 again.
        DeviceMessage again{"", {std::to_string(*number)}};
        TRY(check(int_field(again, 0) == number, "an integer reads back"));
    }
    auto status = parse_record_status(*message);
    if (!status) return {};
    TRY(check(status->status_index <= 2, "status index"));
    // kNoMode marks a status without a mode and is the only value above 2 accepted.
    TRY(check(status->mode_index <= 2 || status->mode_index == kNoMode, "mode index"));
    // The format is optional. When present, it needs a rate of at least 1000 Hz, one or two
    // channels, and a frame of 20 to 127 bytes.
    if (status->format) {
        TRY(check(status->format->sample_rate_hz >= 1000, "sample rate"));
        TRY(check(status->format->channels == 1 || status->format->channels == 2, "channels"));
        TRY(check(status->format->frame_bytes >= 20 && status->format->frame_bytes <= 127, "frame size"));
    }
    return {};
}

Result<void> read_advertisement(std::span<const std::uint8_t> data) {
    auto read = parse_advertisement(data);
    if (!read) return {};
    TRY(check(read->device_code.size() == 3, "three-byte device code"));
    TRY(check(std::ranges::all_of(read->device_code, [](char c) { return c >= 0x20 && c <= 0x7E; }), "printable code"));
    // An sku is present exactly when the protocol version is 21 or more.
    TRY(check(read->sku.has_value() == (read->protocol_version >= 21), "sku from version 21"));
    // The raw input is viewed as text: an accepted advertisement contains the marker somewhere in
    // its bytes.
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    TRY(check(text.find("KmRise") != std::string_view::npos, "the marker"));
    return {};
}

// Chunks, each given as one length byte and that many bytes.
Result<void> read_stream(std::span<const std::uint8_t> data) {
    StreamAssembler assembler;
    while (!data.empty()) {
        // The length byte is clamped to what follows it, so {5, a, b} yields the chunk {a, b} and
        // ends the loop.
        const std::size_t length = std::min<std::size_t>(data[0], data.size() - 1);
        auto chunk = data.subspan(1, length);
        data = data.subspan(1 + length);
        auto block = push_stream_chunk(assembler, chunk);
        // After every push, the announced total stays within the maximum. With no total, the
        // buffer is empty; otherwise it holds fewer bytes than the total, because a finished block
        // has already left it.
        TRY(check(assembler.total <= kMaxStreamBlockBytes, "announced size"));
        TRY(check(assembler.total == 0 ? assembler.buffer.empty() : assembler.buffer.size() < assembler.total,
                  "a block in collection is short of its size"));
        // A finished block is never empty and never larger than the maximum plus the chunk that
        // completed it.
        if (block) TRY(check(!block->empty() && block->size() <= kMaxStreamBlockBytes + chunk.size(), "block size"));
    }
    return {};
}

Result<void> read_key(std::span<const std::uint8_t> data) {
    // Without a first byte there is no version to read.
    if (data.empty()) return {};
    const std::uint8_t version = data[0];
    auto code = data.subspan(1);
    const Bytes record = key_record(version, code);
    // Below version 21 the record is 13 bytes plus the code, so version 20 with a 6-byte code
    // gives 19. From version 21 it is always 28.
    TRY(check(record.size() == (version < 21 ? 13 + code.size() : 28), "key record length"));
    return {};
}

}  // namespace

Result<void> read_card_input(const std::uint8_t* data, std::size_t size) {
    // An empty input picks no reader.
    if (size == 0) return {};
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    // The modulo maps every first byte to one of the four readers; for example, 6 % 4 = 2 picks
    // stream.
    switch (static_cast<Reader>(data[0] % kReaders)) {
    case Reader::message: return read_message(rest);
    case Reader::advertisement: return read_advertisement(rest);
    case Reader::stream: return read_stream(rest);
    case Reader::key: return read_key(rest);
    }
    return {};
}

}  // namespace quarn::recording_card::fuzzing
