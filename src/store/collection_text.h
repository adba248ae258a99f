#pragma once
// The text of a collection file: where each record lies in it, whether a record is already in the
// written form, and the written form of a record. A record that an operation leaves alone is
// carried over byte for byte when it is in that form, so only changed records are printed again.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "store/store.h"

namespace quarn::local_store {

// Deepest nesting read or written, as the strict reader allows; the collection's own array is the
// first level.
inline constexpr int kMaxNesting = static_cast<int>(json::kMaxDepth);

struct ScannedRecord {
    std::size_t offset = 0;
    std::size_t size = 0;
    // The text is exactly what printing its value gives at the array's element indent: two-space
    // indent, keys in byte order and unique, minimal escapes, numbers as printed after parsing.
    bool canonical = false;
    // For canonical objects: their `id` and `createdAt` strings, unescaped.
    std::optional<std::string> id;
    std::optional<std::string> created_at;
};

// Finds the records of a collection file (one JSON array between optional white space) in its
// text as the text arrives: each step reports the next record, the end, a need for more text, or
// that the text is not one it takes (not a collection, nesting deeper than kMaxNesting, or a
// number out of a double's range); the full reader then describes the fault or reads what only it
// can.
class RecordScanner {
public:
    enum class Outcome { record, end, need_more, unscannable };
    struct Step {
        Outcome outcome = Outcome::unscannable;
        // Bytes of the text done with (the record and what came before it); the rest is given again.
        std::size_t consumed = 0;
        // For `record`: where it lies in the given text, with what the scan found.
        ScannedRecord record;
    };

    // `text` must be followed by a zero byte; `complete` when no text follows it.
    Step step(std::string_view text, bool complete);

private:
    enum class Place { before_array, first_record, after_record, next_record, after_array };
    Place m_place = Place::before_array;
};

// The records of a whole collection file's text, offsets into it; none when the scan does not take it.
std::optional<std::vector<ScannedRecord>> scan_collection(const std::string& text);

// Fails for a record that would nest deeper than the file allows (checked before anything copies it).
Result<void> check_record_nesting(const Json& record);

// The written form of one record at the array's element indent. Fails for text that is not valid
// UTF-8 and for records nesting deeper than the file allows.
Result<std::string> record_text(const Json& record);

// The file's bytes around record texts: "[\n  " a ",\n  " b "\n]", or "[]" without records.
inline constexpr std::string_view kArrayOpen = "[\n  ";
inline constexpr std::string_view kRecordSeparator = ",\n  ";
inline constexpr std::string_view kArrayClose = "\n]";
inline constexpr std::string_view kEmptyArray = "[]";

}  // namespace quarn::local_store
