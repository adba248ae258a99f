#include <nlohmann/json.hpp>

#include "store/record_fields.h"
#include "store/store.h"

namespace quarn::local_store {
namespace {

// Reading under the collection's lock keeps a writer of this process from replacing the file
// between a failed parse and the backup rename, which would set a sound file aside.
Result<std::vector<Json>> read_collection(const platform::Paths& paths, std::string_view collection) {
    fs::path file = TRY(collection_index_path(paths, collection));
    auto lock = lock_collection(file);
    return read_records(file);
}

}  // namespace

Result<std::vector<Json>> list_records(const platform::Paths& paths, std::string_view collection) {
    std::vector<Json> records = TRY(read_collection(paths, collection));
    sort_records_by_created_at(records);
    return records;
}

// The first match in listing order, found without sorting the whole collection.
Result<std::optional<Json>> find_record(const platform::Paths& paths, std::string_view collection,
                                        std::string_view id) {
    std::vector<Json> records = TRY(read_collection(paths, collection));
    Json* found = nullptr;
    for (Json& record : records) {
        if (has_id(record, id) && (!found || newer_first(record, *found))) found = &record;
    }
    if (!found) return std::nullopt;
    return std::move(*found);
}

}  // namespace quarn::local_store
