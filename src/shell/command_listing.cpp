/*
 * Builds one ordered JSON description of the command table, the access rules' allowed plug-in keys
 * and the event table, and returns it either as a one-line JSON dump or as plain text lines. The
 * text form is rendered from that same JSON object, not from the tables, so both forms always
 * carry the same commands, keys and events in the same order. Small mapping functions turn the
 * parameter and field enums into listing words, per-item builders make each parameter, field and
 * payload object, and listing_json assembles them under a version number.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "shell/command_table.h"
#include "shell/event_table.h"

namespace quarn::shell {
namespace {

using Json = nlohmann::ordered_json;

// Bumped only when a member changes meaning or goes away; new members may be added without it.
constexpr int kListingVersion = 1;

// The listing word for a parameter kind, plus whether that kind is an optional one; several kinds
// share a word and differ only in this flag, e.g. text and text_optional both give "text", the
// second with optional true.
struct TypeWords {
    std::string_view type;
    bool optional = false;
};

TypeWords type_words(ParamKind kind) {
    switch (kind) {
        case ParamKind::app: return {"app"};
        case ParamKind::window: return {"window"};
        case ParamKind::state: return {"state"};
        case ParamKind::raw_request: return {"request"};
        case ParamKind::channel: return {"channel"};
        case ParamKind::text: return {"text"};
        case ParamKind::text_optional: return {"text", true};
        case ParamKind::boolean: return {"bool"};
        case ParamKind::boolean_optional: return {"bool", true};
        case ParamKind::integer: return {"integer"};
        case ParamKind::port: return {"port"};
        case ParamKind::number: return {"number"};
        case ParamKind::number_optional: return {"number", true};
        case ParamKind::count_optional: return {"count", true};
        case ParamKind::json: return {"json"};
        case ParamKind::json_optional: return {"json", true};
        case ParamKind::text_list: return {"text_list"};
        case ParamKind::bytes: return {"bytes"};
        case ParamKind::record: return {"record"};
        case ParamKind::record_list: return {"record_list"};
    }
    // Every enumerator returns inside the switch, so this is reached only for a value outside the
    // enum.
    return {"unknown"};
}

Json param_json(const ParamSpec& param) {
    TypeWords words = type_words(param.kind);
    Json out{{"key", param.key},
             {"type", words.type},
             {"optional", words.optional},
             {"from", is_front_end_argument(param.kind) ? "frontend" : "host"}};
    // typeName appears only when the spec sets type_name, which the table's helpers do for state,
    // record and record_list parameters.
    if (!param.type_name.empty()) out["typeName"] = param.type_name;
    return out;
}

std::string_view field_type(FieldKind kind) {
    switch (kind) {
        case FieldKind::text: return "text";
        case FieldKind::boolean: return "bool";
        case FieldKind::integer: return "integer";
        case FieldKind::number: return "number";
        case FieldKind::json: return "json";
        case FieldKind::record: return "record";
        case FieldKind::record_list: return "record_list";
    }
    return "unknown";
}

Json field_json(const FieldSpec& field) {
    // nullable and optional are listed as separate flags, so a field may be allowed as null yet
    // still required to be present.
    Json out{{"key", field.key}, {"type", field_type(field.kind)}, {"nullable", field.nullable}, {"optional", field.optional}};
    if (!field.type_name.empty()) out["typeName"] = field.type_name;
    // The field's listed values are written only when there are some; an empty list leaves the
    // member out rather than writing [].
    if (!field.values.empty()) out["values"] = field.values;
    return out;
}

// A payload is one text of listed values, one object, or objects told apart by their "type".
Json payload_json(const EventSpec& event) {
    // A non-empty text_values list decides the kind on its own; any shapes the event also has are
    // then not listed.
    if (!event.text_values.empty()) return {{"kind", "text"}, {"values", event.text_values}};
    auto members = [](const PayloadShape& shape) {
        Json fields = Json::array();
        for (const FieldSpec& field : shape.fields) fields.push_back(field_json(field));
        return fields;
    };
    // Only a single shape with an empty type is listed as a plain object; a single shape with a
    // type, several shapes, or none at all become a variant list, the last giving an empty
    // "variants".
    if (event.shapes.size() == 1 && event.shapes.front().type.empty())
        return {{"kind", "object"}, {"members", members(event.shapes.front())}};
    Json variants = Json::array();
    for (const PayloadShape& shape : event.shapes) variants.push_back({{"type", shape.type}, {"members", members(shape)}});
    return {{"kind", "variant"}, {"variants", std::move(variants)}};
}

Json events_json() {
    Json events = Json::array();
    for (const EventSpec& event : event_table()) {
        // Any target other than EventTarget::all is written as "main".
        events.push_back({{"name", event.name},
                          {"target", event.target == EventTarget::all ? "all" : "main"},
                          {"payload", payload_json(event)}});
    }
    return events;
}

Json listing_json() {
    Json commands = Json::array();
    for (const CommandSpec& command : command_table()) {
        Json params = Json::array();
        for (const ParamSpec& param : command.params) params.push_back(param_json(param));
        commands.push_back({{"name", command.name},
                            {"kind", command.kind == CommandKind::sync ? "sync" : "async"},
                            {"params", std::move(params)}});
    }
    // The window host's plug-in commands that the access rules let the application's own pages call.
    Json plugin_keys = Json::array();
    // Only the rule keys are listed, in the map's iteration order; the grants for each key are not
    // part of the listing.
    for (const auto& [key, grants] : config::access_authority().rules.allowed_commands) plugin_keys.push_back(key);
    return {{"version", kListingVersion},
            {"commands", std::move(commands)},
            {"pluginKeys", std::move(plugin_keys)},
            {"events", events_json()}};
}

// One line a command: name, kind, then each argument as key, "?" when optional, ": " and its type
// (a record by its name, a list of records with "[]"); host-supplied values are bracketed, since no
// caller sends them.
std::string param_text(const Json& param) {
    // Reads back the object param_json built, so the member names "type", "typeName", "from",
    // "key" and "optional" must stay in step with it.
    const std::string type = param["type"].get<std::string>();
    const std::string type_name = param.value("typeName", "");
    // Host values print as "[type]", or as "[key: typeName]" when a type name is set: app() gives
    // "[app]", and a state parameter keyed "state" of type LiveTranslationManager gives "[state:
    // LiveTranslationManager]".
    if (param["from"] == "host") return type_name.empty() ? fmt::format("[{}]", type) : fmt::format("[{}: {}]", param["key"].get<std::string>(), type_name);
    // A record shows its type name in place of "record": record_list("notes", "VaultNote") gives
    // "notes: VaultNote[]", and count_opt("maxBytes") gives "maxBytes?: count".
    std::string shown = type == "record" ? type_name : type == "record_list" ? type_name + "[]" : type;
    return fmt::format("{}{}: {}", param["key"].get<std::string>(), param["optional"].get<bool>() ? "?" : "", shown);
}

std::string listing_text(const Json& listing) {
    std::string out;
    for (const Json& command : listing["commands"]) {
        // Each command starts its line as "name (kind)", e.g. "get_app_info (sync)", then appends
        // one space-separated item per parameter.
        out += fmt::format("{} ({})", command["name"].get<std::string>(), command["kind"].get<std::string>());
        for (const Json& param : command["params"]) out += " " + param_text(param);
        out += "\n";
    }
    // Plug-in keys and then events follow the commands, one per line, each tagged so they are not
    // read as commands.
    for (const Json& key : listing["pluginKeys"]) out += fmt::format("{} (plug-in)\n", key.get<std::string>());
    for (const Json& event : listing["events"])
        out += fmt::format("{} (event to {})\n", event["name"].get<std::string>(), event["target"].get<std::string>());
    return out;
}

}  // namespace

std::string command_listing(ListingFormat format) {
    Json listing = listing_json();
    // The JSON form is a compact single line with a newline added; each text line already ends in
    // its own newline.
    if (format == ListingFormat::json) return listing.dump() + "\n";
    return listing_text(listing);
}

}  // namespace quarn::shell
