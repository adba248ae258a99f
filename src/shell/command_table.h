#pragma once
// The fixed table of the front end's commands: names, how they run, and what each parameter is.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::shell {

enum class CommandKind { sync, async };

enum class ParamKind {
    // Host-supplied values, never read from the body.
    app,
    window,
    state,        // a managed state object; type_name names its type
    raw_request,  // the body bytes and headers
    // Front-end arguments, read from the body's member `key`.
    channel,
    text,
    text_optional,
    boolean,
    boolean_optional,
    integer,  // i64
    port,     // u16
    number,   // f64
    number_optional,
    count_optional,  // u64
    json,
    json_optional,
    text_list,
    bytes,
    record,       // type_name names the record
    record_list,  // an array of the record type_name
};

struct ParamSpec {
    ParamKind kind;
    std::string_view key;
    std::string_view type_name = {};
};

bool is_front_end_argument(ParamKind kind);

struct CommandSpec {
    std::string_view name;
    CommandKind kind;
    std::vector<ParamSpec> params;
    int subsystem;                  // the owning subsystem, 1 to 11
    bool in_dispatcher = false;     // handled inside the dispatcher, running like the others
    // A sync command that may wait on something outside Quarn (the keyring's unlock prompt, the
    // sound server, the file manager): it runs off the main thread, still in its turn.
    bool waits_outside = false;
};

// The 155 commands, grouped by subsystem.
std::span<const CommandSpec> command_table();
// The command with exactly this name (case-sensitive), or null.
const CommandSpec* find_command(std::string_view name);

// The table, with the event table, as `quarn invoke --list` prints it. The JSON form is what the front end's bindings are
// generated from; its shape is kept stable (docs/ARCHITECTURE.md describes it):
//   {"version":1,"commands":[{"name":..,"kind":"sync"|"async","params":[{"key":..,"type":..,
//    "optional":bool,"from":"host"|"frontend"[,"typeName":..]}]}],"pluginKeys":["plugin:<p>|<cmd>",..],
//    "events":[{"name":..,"target":"all"|"main","payload":{"kind":"text","values":[..]}
//      | {"kind":"object","members":[field..]} | {"kind":"variant","variants":[{"type":..,"members":[field..]}]}}]}
//   with each field {"key":..,"type":..,"nullable":bool,"optional":bool[,"typeName":..][,"values":[..]]}
//   (the event table, shell/event_table.h).
enum class ListingFormat { text, json };
std::string command_listing(ListingFormat format);

}  // namespace quarn::shell
