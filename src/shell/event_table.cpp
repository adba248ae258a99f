/*
 * Builds the table of emitted events once and checks a JSON payload against it. listed_events
 * spells out each entry with small FieldSpec builders, and event_table keeps the result in a
 * function-local static, so spans and find_event pointers stay valid for the program's life.
 * check_event_payload picks the PayloadShape for the event. check_shape then walks that shape's
 * fields in order and stops at the first mismatch, whose text it builds with kind_word.
 */
#include "shell/event_table.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace quarn::shell {
namespace {

using F = FieldKind;
// Shorthand for the table below, where every event goes to all windows except quarn-mcp-request,
// which targets main.
constexpr auto all = EventTarget::all;

// Positional builders rely on the member order key, kind, nullable, so the true in integer_or_null
// and number_or_null sets nullable, not optional.
FieldSpec text(std::string_view key, std::vector<std::string_view> values = {}) {
    return {.key = key, .kind = F::text, .values = std::move(values)};
}
FieldSpec text_or_null(std::string_view key, std::vector<std::string_view> values = {}) {
    return {.key = key, .kind = F::text, .nullable = true, .values = std::move(values)};
}
FieldSpec boolean(std::string_view key) { return {key, F::boolean}; }
FieldSpec integer(std::string_view key) { return {key, F::integer}; }
FieldSpec integer_or_null(std::string_view key) { return {key, F::integer, true}; }
FieldSpec number(std::string_view key) { return {key, F::number}; }
FieldSpec number_or_null(std::string_view key) { return {key, F::number, true}; }
FieldSpec json(std::string_view key) { return {key, F::json}; }
FieldSpec record(std::string_view key, std::string_view type) { return {.key = key, .kind = F::record, .type_name = type}; }
FieldSpec record_list(std::string_view key, std::string_view type) {
    return {.key = key, .kind = F::record_list, .type_name = type};
}
// Optional only lets the key be missing; a present null still fails unless the field is nullable
// or of kind json.
FieldSpec absent_or(FieldSpec field) {
    field.optional = true;
    return field;
}

// Each entry gives name, subsystem, target, allowed texts and shapes. An event of one shape gives
// it an empty type, and events of several kinds name each by the payload's type member. Only
// live-translation-tray-action has a text payload.
std::vector<EventSpec> listed_events() {
    return {
        // 1: application shell
        {"live-translation-tray-action", 1, all, {"start", "pause", "stop"}, {}},

        // 3: meeting detection
        {"meeting-detector-event", 3, all, {},
         {{"",
           {text("type", {"meeting_started", "meeting_ended"}), text_or_null("appId"), text_or_null("appName"),
            text("detectedAt"), integer_or_null("durationSecs")}}}},

        // 4: live session and translation
        {"live-translation-event", 4, all, {},
         {{"state", {record("snapshot", "LiveStatus")}},
          {"streamState", {text("source", {"mic", "system"}), text("state"), integer("epoch")}},
          {"levels", {number_or_null("mic"), number_or_null("system"), integer("elapsedMs")}},
          {"segment", {record("segment", "LiveSegment")}},
          {"segments", {record_list("segments", "LiveSegment")}},
          {"error", {text_or_null("source", {"mic", "system"}), text("message")}},
          {"completed", {record("session", "LiveSessionResult")}}}},

        // 5: local transcription
        {"stt-download-progress", 5, all, {},
         {{"",
           {text("provider"), text("modelId"), integer("receivedBytes"), integer("totalBytes"),
            integer_or_null("percent"), text("phase"), text_or_null("error")}}}},
        {"local-transcription-updated", 5, all, {},
         {{"", {text("id"), text("title"), text("status", {"transcribing", "completed", "failed"}), text_or_null("error")}}}},

        // 6: recording card
        {"recording-card-event", 6, all, {},
         {{"scan-state", {boolean("scanning")}},
          {"scan", {record("device", "DiscoveredDevice")}},
          {"connected", {text("deviceId")}},
          {"connection", {boolean("connected"), absent_or(record("device", "DeviceInfo")), absent_or(text("reason"))}},
          {"settings", {absent_or(boolean("liveFeed")), absent_or(boolean("manufacturerCodeSet"))}},
          {"record", {record("recording", "RecordingStatus")}},
          {"mark", {}},
          {"files", {record_list("files", "CardFileEntry")}},
          {"transfer", {record("transfer", "TransferState")}},
          {"level", {number("level"), integer("elapsedMs")}},
          {"error", {text("message")}}}},

        // 7: inspiration notes
        {"inspiration-voice-event", 7, all, {},
         {{"levels", {number("level"), integer("elapsedMs")}}, {"error", {text("message")}}}},

        // 8: audio editor
        {"audio-editor-progress", 8, all, {},
         {{"", {integer("jobId"), text("phase", {"processing", "done", "error"}), text_or_null("detail")}}}},

        // 9: sync and export
        {"vault-sync-progress", 9, all, {}, {{"", {integer("done"), integer("total"), text("title")}}}},
        {"webdav-sync-progress", 9, all, {},
         {{"records", {integer("done"), integer("total"), text("store")}},
          {"done", {integer("pushed"), integer("pulled"), integer("deletions"), integer("conflicts")}},
          {"notes", {integer("done"), text("title"), integer("total")}},
          {"notes-done", {integer("failed"), integer("removed"), integer("written")}}}},

        // 10: Feishu bot
        {"feishu-state", 10, all, {},
         {{"", {text("state"), text_or_null("error"), text_or_null("reason"), text("updatedAt")}}}},
        {"bot-event", 10, all, {},
         {{"",
           {text("channel"), text("chatId"), text("chatType"), text("eventId"), text("eventType"),
            boolean("mentionedBot"), json("mentions"), text("messageId"), text("messageType"), text("senderId"),
            text("senderType"), text("text")}}}},

        // 11: agent integrations
        {"quarn-mcp-request", 11, EventTarget::main, {}, {{"", {text("requestId"), text("name"), json("arguments")}}}},
    };
}

// Wording for the failure text, as in "durationSecs is not an integer".
std::string_view kind_word(FieldKind kind) {
    switch (kind) {
        case F::text: return "a text";
        case F::boolean: return "a boolean";
        case F::integer: return "an integer";
        case F::number: return "a number";
        case F::json: return "a JSON value";
        case F::record: return "an object";
        case F::record_list: return "an array of objects";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

// A text field with values narrows the allowed strings, so a type of meeting_paused is a string
// and still fails. Integer is stricter than number: 3 fits both, but 3.5 fits only number.
bool fits_kind(const FieldSpec& field, const nlohmann::ordered_json& value) {
    switch (field.kind) {
        case F::text:
            return value.is_string() &&
                   (field.values.empty() || std::ranges::find(field.values, value.get_ref<const std::string&>()) != field.values.end());
        case F::boolean: return value.is_boolean();
        case F::integer: return value.is_number_integer();
        case F::number: return value.is_number();
        case F::json: return true;
        case F::record: return value.is_object();
        // An empty array fits, since all_of holds for no items; the items' own members are not
        // checked.
        case F::record_list: return value.is_array() && std::ranges::all_of(value, [](const auto& item) { return item.is_object(); });
    }
    return false;
}

// Only the listed keys are looked up, so extra payload members never cause a failure.
Result<void> check_shape(const PayloadShape& shape, const nlohmann::ordered_json& payload) {
    for (const FieldSpec& field : shape.fields) {
        auto member = payload.find(field.key);
        if (member == payload.end()) {
            if (field.optional) continue;
            return fail(fmt::format("{} is missing", field.key));
        }
        // A non-nullable null falls through to fits_kind, which accepts null only for json.
        if (member->is_null() && field.nullable) continue;
        if (!fits_kind(field, *member)) {
            // Only text fields carry values, giving e.g. "type is not a text (meeting_started,
            // meeting_ended)".
            std::string allowed = field.values.empty() ? "" : fmt::format(" ({})", fmt::join(field.values, ", "));
            return fail(fmt::format("{} is not {}{}", field.key, kind_word(field.kind), allowed));
        }
    }
    return {};
}

}  // namespace

std::span<const EventSpec> event_table() {
    // The function-local static is initialized once, thread-safely, on first call, and the vector
    // never changes afterwards.
    static const std::vector<EventSpec> table = listed_events();
    return table;
}

const EventSpec* find_event(std::string_view name) {
    auto table = event_table();
    // Linear search by name over the table.
    auto found = std::ranges::find(table, name, &EventSpec::name);
    return found == table.end() ? nullptr : &*found;
}

Result<void> check_event_payload(std::string_view event, const nlohmann::ordered_json& payload) {
    const EventSpec* spec = find_event(event);
    if (!spec) return fail(fmt::format("{} is not an event of the table", event));
    // A text-payload event accepts only one of its listed strings; an object or any other text
    // fails here.
    if (!spec->text_values.empty()) {
        if (payload.is_string() && std::ranges::find(spec->text_values, payload.get_ref<const std::string&>()) != spec->text_values.end())
            return {};
        return fail(fmt::format("the payload is not one of {}", fmt::join(spec->text_values, ", ")));
    }
    if (!payload.is_object()) return fail("the payload is not an object");
    // A single untyped shape is checked directly, so a payload such as stt-download-progress needs
    // no type member.
    if (spec->shapes.size() == 1 && spec->shapes.front().type.empty()) return check_shape(spec->shapes.front(), payload);
    // Otherwise the type string selects the shape: for live-translation-event, a payload of type
    // levels is checked for mic, system and elapsedMs.
    auto type = payload.find("type");
    if (type == payload.end() || !type->is_string()) return fail("type is missing");
    auto shape = std::ranges::find(spec->shapes, type->get_ref<const std::string&>(), &PayloadShape::type);
    // E.g. a payload of type foo yields "type foo is not a kind of live-translation-event".
    if (shape == spec->shapes.end()) return fail(fmt::format("type {} is not a kind of {}", type->get_ref<const std::string&>(), event));
    return check_shape(*shape, payload);
}

}  // namespace quarn::shell
