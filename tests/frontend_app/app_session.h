#pragma once
// Quarn started once per test process on the window host's session, with every module's
// commands, and polling its pages.

#include <chrono>
#include <string>
#include <thread>

#include "app/module_registrations.h"
#include "frontend_gtk/front_end_page.h"

namespace quarn::host::gtk::testing {

// Polls `expression` in the window's page (at most 20 s, across loads) until it is neither null nor
// false; answers its last value.
inline Json poll_page(GtkSession& session, const std::string& label, const std::string& expression) {
    Json value;
    for (int i = 0; i < 100; ++i) {
        if (auto answer = session.script(label, "return " + expression + ";")) {
            value = Json::parse(*answer);
            if (!value.is_null() && value != false) return value;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return value;
}

// The application runs once per process; the tests after the first use it as it is.
inline Result<void> start_once(GtkSession& session) {
    static Result<void> started = session.start_application(app::register_all_modules);
    return started;
}

}  // namespace quarn::host::gtk::testing
