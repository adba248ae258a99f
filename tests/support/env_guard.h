#pragma once
// Puts an environment variable back as it was when the test ends.

#include <cstdlib>
#include <optional>
#include <string>

namespace quarn::testing {

class EnvGuard {
public:
    explicit EnvGuard(const char* name) : m_name(name) {
        if (const char* v = std::getenv(name)) m_saved = v;
    }
    ~EnvGuard() { m_saved ? setenv(m_name, m_saved->c_str(), 1) : unsetenv(m_name); }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_saved;
};

}  // namespace quarn::testing
