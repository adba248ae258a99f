#include <algorithm>

#include <fmt/format.h>

#include "core/json.h"
#include "store/collection_file.h"

namespace quarn::local_store {
namespace {

// "line L column C" of the first byte that is not JSON white space, as the reader places a
// container of the wrong type: lines from 1, the column counting the bytes before it on its line.
std::string position_of_first_value(std::string_view text) {
    std::size_t line = 1, column = 0;
    for (char c : text) {
        if (c == '\n') {
            ++line;
            column = 0;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            ++column;
        } else {
            break;
        }
    }
    return fmt::format("line {} column {}", line, column);
}

}  // namespace

Result<std::vector<Json>> parse_record_array(std::string_view text) {
    Json value = TRY(json::parse(text));
    if (!value.is_array())
        return fail(fmt::format("invalid type: {}, expected a sequence at {}", json::describe(value),
                                position_of_first_value(text)));
    std::vector<Json> records;
    records.reserve(value.size());
    std::ranges::move(value.get_ref<Json::array_t&>(), std::back_inserter(records));
    return records;
}

}  // namespace quarn::local_store
