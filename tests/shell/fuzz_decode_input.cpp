/*
 * Splits a fuzz input at its first newline into a command name and a body, picks a command row,
 * and runs that row's front-end arguments through decode_argument in order, TRY returning the
 * first failure.
 */
#include "shell/fuzz_decode_input.h"

#include <string_view>

#include "shell/argument_decoder.h"

namespace quarn::shell::fuzzing {

Result<void> decode_fuzz_input(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto line_end = text.find('\n');
    std::string_view name = text.substr(0, line_end);
    // With no newline the whole input is the name and the body is empty.
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);

    const CommandSpec* command = find_command(name);
    // An unknown name picks the row at input size modulo table size, e.g. 10 bytes over 4 rows
    // picks row 2.
    if (!command) command = &command_table()[size % command_table().size()];
    Body body = json::Json::parse(rest, nullptr, false);
    if (std::get<json::Json>(body).is_discarded()) body = Bytes(rest.begin(), rest.end());

    for (const ParamSpec& param : command->params) {
        if (!is_front_end_argument(param.kind)) continue;
        TRY(decode_argument(*command, param, body, nullptr));
    }
    return {};
}

}  // namespace quarn::shell::fuzzing
