/*
 * Reads the string fields `id` and `createdAt` from records and orders records newest first, with
 * a stable sort keeping stored order among ties.
 */
#include <algorithm>

#include "store/record_fields.h"
#include "store/store.h"

namespace quarn::local_store {
namespace {

// Null for non-objects, absent fields and non-string values alike.
const std::string* string_field(const Json& record, const char* name) {
    if (!record.is_object()) return nullptr;
    auto field = record.find(name);
    if (field == record.end() || !field->is_string()) return nullptr;
    return field->get_ptr<const std::string*>();
}

}  // namespace

const std::string* record_id(const Json& record) { return string_field(record, "id"); }

bool has_id(const Json& record, std::string_view id) {
    const std::string* own = record_id(record);
    return own && *own == id;
}

// std::string compares its characters as unsigned char, so this is byte order of the UTF-8 text.
bool newer_first(const Json& a, const Json& b) {
    const std::string* a_created = string_field(a, "createdAt");
    const std::string* b_created = string_field(b, "createdAt");
    // A record without createdAt never comes first, so two records lacking it compare equal and
    // keep their order.
    if (!a_created) return false;
    if (!b_created) return true;
    return *a_created > *b_created;
}

void sort_records_by_created_at(std::vector<Json>& records) { std::ranges::stable_sort(records, newer_first); }

}  // namespace quarn::local_store
