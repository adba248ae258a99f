#pragma once
// Inside the module: what the script runner needs of the environments.

#include <string>

#include "core/result.h"

namespace quarn::platform {
class Paths;
}

namespace quarn::python_bridge {

// The FunASR environment's interpreter once funasr, torch and modelscope import (installed with
// pip when they do not; the probe is not repeated after the installs).
Result<std::string> ready_funasr_python(const platform::Paths& paths);

}  // namespace quarn::python_bridge
