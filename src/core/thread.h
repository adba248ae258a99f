#pragma once
// Named OS threads whose bodies cannot take the process down, and the panic report they share.

#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace quarn::core {

// What escaped a thread or task body: where, and the message ("non-string panic payload" when
// the escaping object carried no text).
struct PanicReport {
    std::string location;  // "file:line:column"
    std::string message;
};

// Thrown by panic(); carries the location of the call so the report names it.
class Panic : public std::runtime_error {
public:
    Panic(std::string message, std::source_location where);
    const std::source_location& where() const { return m_where; }

private:
    std::source_location m_where;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// The process-wide receiver of panic reports; until one is installed, reports go to standard error.
void set_panic_handler(std::function<void(const PanicReport&)> handler);
void report_panic(const PanicReport& report);

std::string format_location(const std::source_location& where);

// Builds the report for the exception currently being handled; `fallback` locates payloads
// that carry no location of their own.
PanicReport report_current_exception(const std::source_location& fallback);

// Runs body; whatever escapes it is reported as a panic and swallowed.
void run_guarded(const std::function<void()>& body, std::source_location where);

// Linux thread names hold at most 15 bytes.
std::string os_thread_name(std::string_view name);

// Starts a joinable thread named `name` that runs body inside run_guarded.
std::thread spawn_named_thread(std::string_view name, std::function<void()> body,
                               std::source_location where = std::source_location::current());

}  // namespace quarn::core
