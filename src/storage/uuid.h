#pragma once

#include <string>

namespace quarn::storage {

// A random (version 4) UUID, lower-case and hyphenated.
std::string new_uuid_v4();

}  // namespace quarn::storage
