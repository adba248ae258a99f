/*
 * Changes a collection's records by reading the whole file, editing the vector and writing it
 * back. Upsert replaces or appends a record keyed by its string `id`, patch overwrites top-level
 * fields of a stored record, and delete removes records.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "store/record_fields.h"
#include "store/store.h"

namespace quarn::local_store {
namespace {

auto first_with_id(std::vector<Json>& records, std::string_view id) {
    return std::ranges::find_if(records, [id](const Json& record) { return has_id(record, id); });
}

}  // namespace

Result<Json> upsert_record(const platform::Paths& paths, std::string_view collection, Json record) {
    const std::string* own_id = record_id(record);
    if (!own_id) return fail("Record id is required");
    const std::string id = *own_id;
    fs::path file = TRY(collection_index_path(paths, collection));
    auto lock = lock_collection(file);
    std::vector<Json> records = TRY(read_records(file));
    // Only the first record with this id is replaced; without a match the record is appended at
    // the end.
    if (auto stored = first_with_id(records, id); stored != records.end())
        *stored = record;
    else
        records.push_back(record);
    TRY(write_records(file, records));
    return record;
}

Result<std::optional<Json>> patch_record(const platform::Paths& paths, std::string_view collection,
                                         std::string_view id, const Json& patch) {
    if (!patch.is_object()) return fail("Patch must be a JSON object");
    fs::path file = TRY(collection_index_path(paths, collection));
    auto lock = lock_collection(file);
    std::vector<Json> records = TRY(read_records(file));
    auto stored = first_with_id(records, id);
    if (stored == records.end()) return std::nullopt;
    // Each patch field replaces the stored field whole, nested objects included, and a null value
    // is stored as null rather than removing the field.
    for (const auto& [field, value] : patch.items()) (*stored)[field] = value;
    Json changed = *stored;
    TRY(write_records(file, records));
    return changed;
}

Result<void> delete_record(const platform::Paths& paths, std::string_view collection, std::string_view id) {
    fs::path file = TRY(collection_index_path(paths, collection));
    auto lock = lock_collection(file);
    std::vector<Json> records = TRY(read_records(file));
    // Every record with this id goes, unlike upsert and patch, which touch only the first.
    std::erase_if(records, [id](const Json& record) { return has_id(record, id); });
    return write_records(file, records);
}

}  // namespace quarn::local_store
