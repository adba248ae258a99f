/*
 * Writes a collection's records as one pretty JSON array, atomically replacing the file.
 */
#include <nlohmann/json.hpp>

#include "store/store.h"

namespace quarn::local_store {

Result<void> write_records(const fs::path& file, const std::vector<Json>& records) {
    std::string bytes = TRY(to_pretty_json(Json(records)));
    return write_atomic(file, bytes);
}

}  // namespace quarn::local_store
