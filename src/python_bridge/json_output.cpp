// The answer of a bridge script: the last line of its standard output that holds JSON. Scripts
// and their libraries print progress and warnings before it.

#include "core/json.h"
#include "core/text.h"
#include "python_bridge/python_bridge.h"

namespace quarn::python_bridge {

Result<Json> parse_json_output_line(std::string_view output) {
    std::string_view rest = output;
    while (!rest.empty()) {
        std::size_t start = rest.rfind('\n', rest.size() - 1);
        std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
        rest = start == std::string_view::npos ? std::string_view{} : rest.substr(0, start);
        line = core::trim_white_space(line);
        if (line.starts_with('{') || line.starts_with('[')) return json::parse(line);
    }
    return fail("FunASR did not return JSON output");
}

}  // namespace quarn::python_bridge
