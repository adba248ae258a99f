/*
 * Runs a body on one new pthread whose stack size the caller picks, names that thread, and blocks
 * until it ends. The job record lives on the caller's stack and is shared with the thread by
 * pointer. thread_main writes a panicked end into it, and the caller reads that only after
 * joining.
 */
#include "host/stack_thread.h"

#include <pthread.h>

#include <source_location>
#include <string>

#include "core/thread.h"

namespace quarn::host {
namespace {

struct ThreadJob {
    std::string name;
    std::function<void()> body;
    ThreadEnd end = ThreadEnd::returned;
};

void* thread_main(void* argument) {
    auto* job = static_cast<ThreadJob*>(argument);
    pthread_setname_np(pthread_self(), core::os_thread_name(job->name).c_str());
    try {
        job->body();
    } catch (...) {
        core::report_panic(core::report_current_exception(std::source_location::current()));
        job->end = ThreadEnd::panicked;
    }
    return nullptr;
}

}  // namespace

Result<ThreadEnd> run_on_thread_with_stack(std::string_view name, std::size_t stack_bytes,
                                           std::function<void()> body) {
    ThreadJob job{std::string(name), std::move(body)};
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes)) return fail(os_error_text(error));
    // When the size is refused, the thread is never created, but the attributes are still
    // destroyed before the error is returned.
    int error = pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread;
    if (!error) error = pthread_create(&thread, &attributes, thread_main, &job);
    pthread_attr_destroy(&attributes);
    if (error) return fail(os_error_text(error));
    // The join must come before returning, because the thread still uses job on this frame.
    pthread_join(thread, nullptr);
    return job.end;
}

}  // namespace quarn::host
