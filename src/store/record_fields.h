#pragma once
// The two fields the store relies on: `id` (key of every lookup) and `createdAt` (listing order).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quarn::local_store {

// The record's `id` when it is an object whose `id` is a string.
const std::string* record_id(const nlohmann::json& record);
bool has_id(const nlohmann::json& record, std::string_view id);

// Whether a lists before b: the greater `createdAt` text first, records without one after all others.
bool newer_first(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace quarn::local_store
