#include <nlohmann/json.hpp>

#include "store/store.h"

namespace quarn::local_store {

// nlohmann's object is a sorted map and its dump escapes only '"', '\\' and control characters
// (short forms for \b \f \n \r \t, lower-case \u00xx otherwise), leaving UTF-8 as it is.
Result<std::string> to_pretty_json(const Json& value) {
    try {
        return value.dump(2);
    } catch (const Json::exception& error) {
        return fail(error.what());
    }
}

}  // namespace quarn::local_store
