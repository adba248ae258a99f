#pragma once
// The fixed table of the events the host sends to the front end: each name, which windows get it
// and the shape of its payload. The front end's typed events are generated from it (through
// `quarn invoke --list --json`), and check_event_payload holds an emitted payload to it.

#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace quarn::shell {

enum class EventTarget { all, main };

enum class FieldKind {
    text,
    boolean,
    integer,
    number,
    json,         // any JSON value
    record,       // an object; type_name names it
    record_list,  // an array of the record type_name
};

struct FieldSpec {
    std::string_view key;
    FieldKind kind;
    bool nullable = false;
    bool optional = false;  // the member may be absent
    std::string_view type_name = {};
    std::vector<std::string_view> values = {};  // the texts a text member may hold; empty: any
};

// One shape of a payload object. Where one event carries several kinds, `type` names the kind
// (the payload's member "type"); it is empty for an event of one shape.
struct PayloadShape {
    std::string_view type;
    std::vector<FieldSpec> fields;
};

struct EventSpec {
    std::string_view name;
    int subsystem;
    EventTarget target;
    // A payload that is one text (these values) instead of an object.
    std::vector<std::string_view> text_values;
    std::vector<PayloadShape> shapes;
};

std::span<const EventSpec> event_table();
const EventSpec* find_event(std::string_view name);

// Whether a payload emitted under `event` has the shape the table gives it: fails with a short
// text of the first difference (an unlisted event is one). Members the table does not list are
// allowed; records are checked to be objects.
Result<void> check_event_payload(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace quarn::shell
