#pragma once
// The steps of reading a collection file, each in a file of its own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/store.h"

namespace quarn::local_store {

// The whole file as UTF-8 text; none when it does not exist. Text that is not valid UTF-8 is an error.
Result<std::optional<std::string>> read_utf8_file(const fs::path& file);

// One JSON array and nothing but white space after it; the error describes the fault with its
// line and column.
Result<std::vector<Json>> parse_record_array(std::string_view text);

// Renames an unreadable file to "<name>.corrupt-<local %Y%m%d-%H%M%S>" beside it, never over an
// earlier backup; the result is the backup's path, the error the rename's OS error text.
Result<fs::path> preserve_unreadable(const fs::path& file);

}  // namespace quarn::local_store
