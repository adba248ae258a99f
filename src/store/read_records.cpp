/*
 * Reads a collection file into its records. A missing or all-blank file gives none and a parseable
 * array gives its elements. Any other text is renamed aside by preserve_unreadable, and the read
 * fails naming the backup or why it could not be made.
 */
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "store/collection_file.h"

namespace quarn::local_store {
namespace {

bool is_blank(std::string_view text) {
    // isspace also counts \v and \f, so a file of only those bytes reads as empty.
    return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

Result<std::vector<Json>> read_records(const fs::path& file) {
    std::optional<std::string> text = TRY(read_utf8_file(file));
    if (!text || is_blank(*text)) return std::vector<Json>{};
    auto records = parse_record_array(*text);
    if (records) return records;
    auto backup = preserve_unreadable(file);
    if (backup)
        return fail(fmt::format("Local store {} is unreadable ({}); preserved as {}", file.string(), records.error(),
                                backup->string()));
    return fail(fmt::format("Local store {} is unreadable ({}); could not preserve it ({})", file.string(),
                            records.error(), backup.error()));
}

}  // namespace quarn::local_store
