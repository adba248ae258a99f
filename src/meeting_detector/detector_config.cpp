/*
 * Decodes the detector configuration through the generic json reader, using field tables instead
 * of hand-written checks, and formats the configuration line. The two decode overloads describe
 * the record shapes. decode_value<DetectorConfig> reaches them, and through the "apps" field the
 * MeetingApp overload, by argument-dependent lookup.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "meeting_detector/meeting_detector.h"

namespace quarn::meeting_detector {

// Found by the reader through argument-dependent lookup.
Result<void> decode(const json::Value& value, MeetingApp& app) {
    // The required fields fail when absent. The optional fields keep the value the struct already
    // holds, so the defaults stay when a key is missing.
    return json::decode_struct(value, "MeetingApp",
                               {json::required("id", app.id), json::required("name", app.name),
                                json::optional("bundleIds", app.bundle_ids),
                                json::optional("processNames", app.process_names)});
}

Result<void> decode(const json::Value& value, DetectorConfig& config) {
    return json::decode_struct(value, "DetectorConfig",
                               {json::required("enabled", config.enabled),
                                json::optional("startDebounceSecs", config.start_debounce_secs),
                                json::optional("endGraceSecs", config.end_grace_secs),
                                json::optional("apps", config.apps)});
}

namespace {

using Json = nlohmann::json;

// Items are written as JSON strings with invalid UTF-8 replaced, so a bad name cannot make logging
// throw.
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += Json(items[i]).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return out + "]";
}

}  // namespace

// Every field check and error message comes from json::decode_value and the decode overloads
// above.
Result<DetectorConfig> decode_detector_config(const nlohmann::json& value) {
    return json::decode_value<DetectorConfig>(value);
}

std::string describe_config(const DetectorConfig& config) {
    std::string apps;
    for (std::size_t i = 0; i < config.apps.size(); ++i) {
        const auto& app = config.apps[i];
        if (i) apps += ", ";
        apps += fmt::format("{}({}) bundles={} names={}", app.id, app.name, quoted_list(app.bundle_ids),
                            quoted_list(app.process_names));
    }
    // Apps are joined with ", " inside the brackets, and an empty app list gives apps=[].
    return fmt::format("enabled={} debounce={}s grace={}s apps=[{}]", config.enabled, config.start_debounce_secs,
                       config.end_grace_secs, apps);
}

}  // namespace quarn::meeting_detector
