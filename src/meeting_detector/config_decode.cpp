/*
 * Decodes the front end's detector configuration from JSON by hand, one helper per value shape:
 * member lookup, string, unsigned seconds, string list and MeetingApp, composed by
 * decode_detector_config. Every helper stops at its first failure and returns the shell's type,
 * value or missing-field message. describe_config turns a decoded configuration into the one-line
 * text that is logged.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "meeting_detector/detector_pass.h"
#include "shell/argument_decoder.h"

namespace quarn::meeting_detector {
namespace {

using Json = nlohmann::json;

// Answers a pointer into the object, or null when the key is absent. Callers check is_object
// first.
const Json* member(const Json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

Result<std::string> text(const Json& value) {
    if (!value.is_string()) return fail(shell::invalid_type_message(value, "a string"));
    return value.get<std::string>();
}

// For example 15 decodes as 15, -1 fails as an invalid value, and 1.5 or "15" fail as an invalid
// type.
Result<std::uint64_t> seconds(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // Values built in the program hold non-negative numbers as signed ones.
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number >= 0) return static_cast<std::uint64_t>(number);
        return fail(shell::invalid_value_message(value, "u64"));
    }
    return fail(shell::invalid_type_message(value, "u64"));
}

// An empty array gives an empty list. The first element that is not a string fails the whole list.
Result<std::vector<std::string>> texts(const Json& value) {
    if (!value.is_array()) return fail(shell::invalid_type_message(value, "a sequence"));
    std::vector<std::string> items;
    for (const auto& item : value) {
        auto decoded = TRY(text(item));
        items.push_back(std::move(decoded));
    }
    return items;
}

// id and name are required. bundleIds and processNames stay empty when absent, but present as null
// they fail, because texts requires an array.
Result<MeetingApp> app(const Json& value) {
    if (!value.is_object()) return fail(shell::invalid_type_message(value, "struct MeetingApp"));
    MeetingApp decoded;
    const Json* id = member(value, "id");
    if (!id) return fail(shell::missing_field_message("id"));
    decoded.id = TRY(text(*id));
    const Json* name = member(value, "name");
    if (!name) return fail(shell::missing_field_message("name"));
    decoded.name = TRY(text(*name));
    if (const Json* bundles = member(value, "bundleIds")) decoded.bundle_ids = TRY(texts(*bundles));
    if (const Json* names = member(value, "processNames")) decoded.process_names = TRY(texts(*names));
    return decoded;
}

// Each item is dumped as a JSON string, so quotes and backslashes come out escaped and invalid
// UTF-8 is replaced rather than thrown on. For example {"zoom", "a\"b"} gives ["zoom", "a\"b"].
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += Json(items[i]).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return out + "]";
}

}  // namespace

// enabled must be present and boolean. Absent debounce and grace keep the defaults of 15 and 90,
// and zero is stored as given.
Result<DetectorConfig> decode_detector_config(const nlohmann::json& value) {
    if (!value.is_object()) return fail(shell::invalid_type_message(value, "struct DetectorConfig"));
    DetectorConfig config;
    const Json* enabled = member(value, "enabled");
    if (!enabled) return fail(shell::missing_field_message("enabled"));
    if (!enabled->is_boolean()) return fail(shell::invalid_type_message(*enabled, "a boolean"));
    config.enabled = enabled->get<bool>();
    if (const Json* debounce = member(value, "startDebounceSecs")) config.start_debounce_secs = TRY(seconds(*debounce));
    if (const Json* grace = member(value, "endGraceSecs")) config.end_grace_secs = TRY(seconds(*grace));
    if (const Json* apps = member(value, "apps")) {
        // An apps member that is not an array fails, and one bad app fails the whole
        // configuration.
        if (!apps->is_array()) return fail(shell::invalid_type_message(*apps, "a sequence"));
        for (const auto& item : *apps) {
            auto decoded = TRY(app(item));
            config.apps.push_back(std::move(decoded));
        }
    }
    return config;
}

std::string describe_config(const DetectorConfig& config) {
    std::string apps;
    for (std::size_t i = 0; i < config.apps.size(); ++i) {
        const auto& app = config.apps[i];
        if (i) apps += ", ";
        apps += fmt::format("{}({}) bundles={} names={}", app.id, app.name, quoted_list(app.bundle_ids),
                            quoted_list(app.process_names));
    }
    // For example: enabled=true debounce=15s grace=90s apps=[zoom(Zoom) bundles=[]
    // names=["zoom"]].
    return fmt::format("enabled={} debounce={}s grace={}s apps=[{}]", config.enabled, config.start_debounce_secs,
                       config.end_grace_secs, apps);
}

}  // namespace quarn::meeting_detector
