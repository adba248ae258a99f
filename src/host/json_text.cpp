#include <nlohmann/json.hpp>

#include "host/host.h"

namespace quarn::host {

Result<std::string> to_json_text(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::exception& error) {
        return fail(error.what());
    }
}

std::string to_json_text_lossy(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quarn::host
