/*
 * Panics are thrown as Panic exceptions that carry their call site. run_guarded catches whatever a
 * body lets escape, and report_current_exception rethrows it to sort it into a PanicReport.
 * report_panic then hands that report to the one process-wide handler, or to standard error when
 * none is installed. spawn_named_thread puts a new thread's body through this path.
 */
#include "core/thread.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <mutex>

#include <fmt/format.h>

namespace quarn::core {
namespace {

std::mutex g_handler_mutex;
std::function<void(const PanicReport&)> g_handler;

}  // namespace

Panic::Panic(std::string message, std::source_location where)
    : std::runtime_error(std::move(message)), m_where(where) {}

void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

void set_panic_handler(std::function<void(const PanicReport&)> handler) {
    std::lock_guard lock(g_handler_mutex);
    g_handler = std::move(handler);
}

void report_panic(const PanicReport& report) {
    std::function<void(const PanicReport&)> handler;
    {
        std::lock_guard lock(g_handler_mutex);
        // The handler is copied under the lock and called outside it, so a handler that installs
        // another or reports a panic itself does not deadlock, and a replacement cannot destroy
        // the handler while it runs.
        handler = g_handler;
    }
    if (handler) {
        handler(report);
        return;
    }
    std::fprintf(stderr, "panic at %s: %s\n", report.location.c_str(), report.message.c_str());
}

std::string format_location(const std::source_location& where) {
    return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

PanicReport report_current_exception(const std::source_location& fallback) {
    try {
        // This rethrows the exception in flight, so it must run inside a catch block. Panic is
        // caught before std::exception, which it derives from, so its own location wins over
        // `fallback`.
        throw;
    } catch (const Panic& p) {
        return {format_location(p.where()), p.what()};
    } catch (const std::exception& e) {
        return {format_location(fallback), e.what()};
    } catch (const std::string& text) {
        return {format_location(fallback), text};
    } catch (const char* text) {
        return {format_location(fallback), text};
    } catch (...) {
        return {format_location(fallback), "non-string panic payload"};
    }
}

void run_guarded(const std::function<void()>& body, std::source_location where) {
    try {
        body();
    } catch (...) {
        report_panic(report_current_exception(where));
    }
}

// The name is cut by bytes, not characters: an 18-byte name keeps its first 15 bytes.
std::string os_thread_name(std::string_view name) { return std::string(name.substr(0, 15)); }

std::thread spawn_named_thread(std::string_view name, std::function<void()> body, std::source_location where) {
    // The closure holds its own copy of the cut name, so the caller's view need not outlive the
    // call. The thread names itself before running the body.
    return std::thread([os_name = os_thread_name(name), body = std::move(body), where] {
        pthread_setname_np(pthread_self(), os_name.c_str());
        run_guarded(body, where);
    });
}

}  // namespace quarn::core
