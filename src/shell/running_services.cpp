#include "shell/shell.h"

namespace quarn::shell {

void RunningServices::keep(std::shared_ptr<void> service) {
    std::lock_guard lock(m_mutex);
    m_services.push_back(std::move(service));
}

void RunningServices::stop_all() {
    std::vector<std::shared_ptr<void>> services;
    {
        std::lock_guard lock(m_mutex);
        services.swap(m_services);
    }
    // Outside the lock: a service that stops may still keep or stop others.
    while (!services.empty()) services.pop_back();
}

}  // namespace quarn::shell
