// Quarn starts with its built front end and every module's commands, as the program does; the user
// saves a to-do through the To-dos form and the main window lists it, also after reloading the list
// from the host.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/module_registrations.h"
#include "frontend_gtk/front_end_page.h"

namespace quarn::host::gtk {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Polls `expression` in the window's page (at most 20 s, across loads) until it is neither null nor
// false; answers its last value.
Json poll_page(GtkSession& session, const std::string& label, const std::string& expression) {
    Json value;
    for (int i = 0; i < 100; ++i) {
        if (auto answer = session.script(label, "return " + expression + ";")) {
            value = Json::parse(*answer);
            if (!value.is_null() && value != false) return value;
        }
        std::this_thread::sleep_for(200ms);
    }
    return value;
}

TEST(FrontEndApplication, ATodoSavedThroughTheFormIsListedInTheMainWindow) {
    GTK_SESSION_OR_SKIP(session);
    FRONT_END_OR_SKIP();
    auto started = session->start_application(app::register_all_modules);
    ASSERT_TRUE(started) << started.error();
    // Start-up opened `main` itself.
    ASSERT_EQ(poll_page(*session, "main", "document.querySelector('.title-bar') !== null"), true)
        << "the main window never showed the front end";

    auto saved = in_page(*session, "main", R"(
        location.hash = '#todos';
        for (let i = 0; i < 200 && !document.querySelector('.todo-form input[name="title"]'); i++)
          await new Promise((r) => setTimeout(r, 50));
        const errors = () => [...document.querySelectorAll('.notice.error .notice-text')].map((e) => e.textContent);
        const before = errors();  // the home view's own, shown before the To-dos view opened
        const title = document.querySelector('.todo-form input[name="title"]');
        title.focus();
        title.value = 'Send the minutes to Ana';
        title.dispatchEvent(new Event('input', { bubbles: true }));
        document.querySelector('.todo-form button[type="submit"]').click();
        const listed = () => [...document.querySelectorAll('.todos .todo-title')].map((e) => e.textContent);
        for (let i = 0; i < 200 && !listed().includes('Send the minutes to Ana'); i++)
          await new Promise((r) => setTimeout(r, 50));
        return { listed: listed(), errors: errors().filter((e) => !before.includes(e)), input: title.value };)");
    EXPECT_EQ(saved["listed"], Json::array({"Send the minutes to Ana"})) << saved.dump();
    EXPECT_EQ(saved["errors"], Json::array()) << saved.dump();
    EXPECT_EQ(saved["input"], "") << "the form keeps what was saved: " << saved.dump();

    // A reloaded page lists it again from the host.
    in_page(*session, "main", "window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;");
    auto relisted = poll_page(*session, "main", R"((() => {
        const listed = [...document.querySelectorAll('.todos .todo-title')].map((e) => e.textContent);
        return !window.__beforeReload && listed.length > 0 ? listed : null;
      })())");
    EXPECT_EQ(relisted, Json::array({"Send the minutes to Ana"}));

    keep_screenshot(*session, "main", "front-end-todos.png");
}

}  // namespace
}  // namespace quarn::host::gtk
