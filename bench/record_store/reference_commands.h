#pragma once
// Wall time of outside commands run on the same file, as yardsticks for the store's own timings.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quarn::bench {

// Runs argv (no shell) with standard output sent to /dev/null; none when it cannot run or fails.
std::optional<std::chrono::duration<double, std::milli>> time_command(const std::vector<std::string>& argv);

}  // namespace quarn::bench
