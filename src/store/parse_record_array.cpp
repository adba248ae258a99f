#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/collection_file.h"

namespace quarn::local_store {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// "line L, column C" of the first byte that is not JSON white space, both counted from 1.
std::string position_of_first_value(std::string_view text) {
    std::size_t line = 1, column = 1;
    for (char c : text) {
        if (c == '\n') {
            ++line;
            column = 1;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            ++column;
        } else {
            break;
        }
    }
    return fmt::format("line {}, column {}", line, column);
}

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; the rest is the description.
std::string describe(const Json::exception& error) {
    std::string_view message = error.what();
    if (message.starts_with('[')) {
        if (auto end = message.find("] "); end != std::string_view::npos) message.remove_prefix(end + 2);
    }
    return std::string(message);
}

}  // namespace

Result<std::vector<Json>> parse_record_array(std::string_view text) {
    // The reader would skip a byte-order mark silently; the file format has none.
    if (text.starts_with(kByteOrderMark))
        return fail("parse error at line 1, column 1: unexpected byte-order mark; expected '['");
    Json value;
    try {
        value = Json::parse(text);
    } catch (const Json::exception& error) {
        return fail(describe(error));
    }
    if (!value.is_array())
        return fail(fmt::format("invalid type: {}, expected an array at {}", value.type_name(),
                                position_of_first_value(text)));
    std::vector<Json> records;
    records.reserve(value.size());
    std::ranges::move(value.get_ref<Json::array_t&>(), std::back_inserter(records));
    return records;
}

}  // namespace quarn::local_store
