#pragma once
// The card's file list: its pages (text pages of "#"-separated fields, eight a file, a trailing
// flag when more follow; binary pages of 37- or 27-byte records), the listing the session keeps
// open while pages arrive, and the card's answer to a delete.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "recording_card/protocol.h"
#include "recording_card/records.h"
#include "recording_card/reply_channel.h"

namespace quarn::recording_card {

struct CardSession;

using FileListReply = ReplySender<Result<std::vector<CardFileEntry>>>;

// The listing a session keeps open; the entries of every page are kept.
struct FileListing {
    Bytes page;
    core::SteadyTime deadline;
    unsigned page_number = 1;
    std::vector<CardFileEntry> files;
    FileListReply reply;
};

namespace transfer {

struct PageIncomplete {};
struct PageUnrecognised {};
struct FilePage {
    std::vector<CardFileEntry> files;
    bool more = false;
};
using PageReading = std::variant<PageIncomplete, PageUnrecognised, FilePage>;

PageReading parse_file_list(std::span<const std::uint8_t> page);

// The card's answer to "delfile": status 0 is success.
Result<void> parse_delete_response(const protocol::DeviceMessage& message);

}  // namespace transfer

// The first `count` bytes as lowercase hexadecimal, two digits each.
std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t count);

// One value that belongs to the open listing (none open: nothing happens).
void handle_file_list_data(CardSession& session, const Bytes& value);

// The body that asks for a page after the first.
std::string list_request_body(unsigned page_number);

}  // namespace quarn::recording_card
