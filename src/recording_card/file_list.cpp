/*
 * Parses the card's file-list pages and drives the paged listing a session runs. Notification data
 * is appended to the listing's page buffer, and the whole buffer is parsed again on each arrival.
 * After an optional list prefix is stripped, a page that is all printable bytes is read as
 * '#'-separated text, and any other page as fixed binary records. A complete page adds its entries
 * to the listing and then either requests the next page or ends the listing. Ending stores the
 * files in the session state, announces them and answers the waiting reply. An unreadable page, or
 * one still incomplete past 256 KiB, ends the listing with an error.
 */
#include "recording_card/file_list.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "recording_card/session.h"

namespace quarn::recording_card {
namespace transfer {
namespace {

using namespace std::string_view_literals;

// Text fields per file, in order: sn, name, size, scene, start, end, crc, frame bytes.
constexpr std::size_t kFieldsPerFile = 8;
// Binary records are 37 bytes with an end timestamp and frame size, or 27 bytes without them.
constexpr std::size_t kLongRecord = 37;
constexpr std::size_t kShortRecord = 27;
// Frame size used when a record gives none, zero or an unparsable value.
constexpr std::int64_t kDefaultFrameBytes = 80;

std::span<const std::uint8_t> without_prefixes(std::span<const std::uint8_t> page) {
    // Both prefixes are tested in turn, so a page starting "*DEV#list#*DEV#flist#" loses both.
    if (page.size() >= 10 && protocol::begins_with(page, "*DEV#list#"sv)) page = page.subspan(10);
    if (page.size() >= 11 && protocol::begins_with(page, "*DEV#flist#"sv)) page = page.subspan(11);
    return page;
}

std::optional<double> parse_float(std::string_view text) {
    // One leading '+', which from_chars rejects, is accepted, but not two. The whole text must be
    // consumed and the value finite, so "1.5x", "inf" and "nan" all read as absent.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

PageReading parse_text(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        // Splits on every '#' and keeps empty fields, so "a##b" gives three fields.
        const std::size_t at = text.find('#', start);
        fields.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    while (!fields.empty() && fields.back().empty()) fields.pop_back();
    // Trailing empty fields, such as those after a final '#', are already dropped; fewer than
    // seven fields means more bytes are awaited.
    if (fields.size() < kFieldsPerFile - 1) return PageIncomplete{};
    // Whole files come in multiples of eight, and one extra field is the more-pages flag. So 17
    // fields are two files and a flag, while 18 leave two extra fields and are unrecognised.
    const std::size_t remainder = fields.size() % kFieldsPerFile;
    if (remainder > 1) return PageUnrecognised{};
    FilePage page;
    if (remainder == 1) {
        // Only the exact text "1" means more pages follow.
        page.more = fields.back() == "1";
        fields.pop_back();
    }
    for (std::size_t i = 0; i < fields.size(); i += kFieldsPerFile) {
        auto sn = protocol::parse_signed(fields[i]);
        auto size = protocol::parse_signed(fields[i + 2]);
        // sn and size must parse. Scene falls back to 0 and frame bytes to 80, unparsable
        // timestamps become absent, and an empty crc stays absent.
        if (!sn || !size) return PageUnrecognised{};
        CardFileEntry entry;
        entry.sn = *sn;
        entry.name = std::string(fields[i + 1]);
        entry.size = *size;
        entry.scene = protocol::parse_signed(fields[i + 3]).value_or(0);
        entry.start_timestamp = parse_float(fields[i + 4]);
        entry.end_timestamp = parse_float(fields[i + 5]);
        if (!fields[i + 6].empty()) entry.crc = std::string(fields[i + 6]);
        entry.frame_bytes = protocol::parse_signed(fields[i + 7]).value_or(kDefaultFrameBytes);
        page.files.push_back(std::move(entry));
    }
    return page;
}

template <typename T>
T little_endian(std::span<const std::uint8_t> bytes) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
    return value;
}

double float64(std::span<const std::uint8_t> bytes) {
    const auto bits = little_endian<std::uint64_t>(bytes);
    double value = 0;
    // The eight assembled bits are reinterpreted as a double through memcpy.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

PageReading parse_binary(std::span<const std::uint8_t> bytes) {
    FilePage page;
    while (bytes.size() >= kShortRecord) {
        // A long record is assumed whenever 37 bytes remain: 74 bytes read as two long records,
        // and 64 as one long then one short.
        const std::size_t length = bytes.size() >= kLongRecord ? kLongRecord : kShortRecord;
        const auto record = bytes.first(length);
        CardFileEntry entry;
        entry.sn = little_endian<std::uint32_t>(record.subspan(0, 4));
        // The name must be ten ASCII digits; any other byte makes the whole page unrecognised.
        for (std::uint8_t c : record.subspan(4, 10)) {
            if (c < '0' || c > '9') return PageUnrecognised{};
            entry.name.push_back(static_cast<char>(c));
        }
        entry.size = little_endian<std::uint32_t>(record.subspan(14, 4));
        entry.scene = record[18];
        // A non-finite start or end leaves that timestamp absent; short records carry no end
        // timestamp or frame size.
        if (double start = float64(record.subspan(19, 8)); std::isfinite(start)) entry.start_timestamp = start;
        if (length == kLongRecord) {
            if (double end = float64(record.subspan(27, 8)); std::isfinite(end)) entry.end_timestamp = end;
            const auto frame = little_endian<std::uint16_t>(record.subspan(35, 2));
            entry.frame_bytes = frame == 0 ? kDefaultFrameBytes : frame;
        }
        page.files.push_back(std::move(entry));
        bytes = bytes.subspan(length);
    }
    // Fewer than 27 bytes, or a leftover shorter than a record, yields no entry; a page with no
    // entry at all is unrecognised.
    if (page.files.empty()) return PageUnrecognised{};
    return page;
}

}  // namespace

PageReading parse_file_list(std::span<const std::uint8_t> buffer) {
    const auto page = without_prefixes(buffer);
    // A buffer holding only a prefix, or nothing, waits for more.
    if (page.empty()) return PageIncomplete{};
    // A single byte outside 32..126 sends the whole page to the binary reader.
    const bool printable = std::ranges::all_of(page, [](std::uint8_t c) { return c >= 32 && c <= 126; });
    if (!printable) return parse_binary(page);
    return parse_text({reinterpret_cast<const char*>(page.data()), page.size()});
}

Result<void> parse_delete_response(const protocol::DeviceMessage& message) {
    // Field 2 carries the status: 0 is success, and any other value is quoted in the error.
    auto status = protocol::int_field(message, 2);
    if (!status) return fail("delete response missing status");
    if (*status != 0) return fail("device rejected delete (status " + std::to_string(*status) + ")");
    return {};
}

}  // namespace transfer

// Lowercase hex of at most count bytes, two digits each: {0x2a, 0xff} gives "2aff".
std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t count) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes.first(std::min(count, bytes.size()))) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

namespace {
// A page that grows past this without reading as one is not one: the listing ends there instead
// of holding whatever a card keeps sending until its deadline.
constexpr std::size_t kMaxPageBytes = 256u << 10;
}  // namespace

// Page 2, for example, gives "listreq#2#1".
std::string list_request_body(unsigned page_number) { return "listreq#" + std::to_string(page_number) + "#1"; }

void handle_file_list_data(CardSession& session, const Bytes& value) {
    auto& listing = session.context.listing;
    // Data that arrives with no listing in progress is dropped.
    if (!listing) return;
    listing->page.insert(listing->page.end(), value.begin(), value.end());
    auto reading = transfer::parse_file_list(listing->page);
    // An incomplete page past 256 KiB counts as unrecognised, which ends the listing.
    if (std::holds_alternative<transfer::PageIncomplete>(reading) && listing->page.size() > kMaxPageBytes)
        reading = transfer::PageUnrecognised{};
    if (std::holds_alternative<transfer::PageIncomplete>(reading)) return;
    if (std::holds_alternative<transfer::PageUnrecognised>(reading)) {
        // The listing is moved out and cleared before the reply, so the session holds no listing
        // when the error goes out.
        FileListing closed = std::move(*listing);
        listing.reset();
        const std::string text = "无法识别的文件列表格式（" + std::to_string(closed.page.size()) + " 字节，hex 前缀 " +
                                 hex_prefix(closed.page, 24) + "）；需厂商文件列表编解码";
        emit_card_error(session.app, text);
        closed.reply.send(fail(text));
        return;
    }
    auto& page = std::get<transfer::FilePage>(reading);
    // Every page's entries belong to the listing, not only the last page's.
    listing->files.insert(listing->files.end(), std::make_move_iterator(page.files.begin()),
                          std::make_move_iterator(page.files.end()));
    if (page.more) {
        // The buffer is emptied for the next page's bytes, the page number advances, and the
        // request for it goes out.
        listing->page.clear();
        ++listing->page_number;
        write_detached(session, protocol::build_app_message(list_request_body(listing->page_number)));
        return;
    }
    FileListing closed = std::move(*listing);
    listing.reset();
    {
        // The shared state's file list is replaced under its lock; the copy leaves closed.files
        // for the event and the reply.
        std::lock_guard lock(session.state->lock);
        session.state->files = closed.files;
    }
    OrderedJson event;
    event["type"] = "files";
    event["files"] = to_json(closed.files);
    emit_card_event(session.app, event);
    closed.reply.send(std::move(closed.files));
}

}  // namespace quarn::recording_card
