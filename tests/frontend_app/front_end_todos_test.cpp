// Quarn starts with its built front end and every module's commands, as the program does; the user
// saves a to-do through the To-dos form and the main window lists it, also after reloading the list
// from the host.

#include <gtest/gtest.h>

#include <string>

#include "frontend_app/app_session.h"
#include "windows/tray.h"

namespace quarn::host::gtk {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Starts the application once in a GTK session and drives its main page by script, skipping when
// no session is available or the front end was not built. The first test saves a to-do through the
// To-dos form, then checks the list, that no new error notices appeared and that the input was
// cleared. It then reloads the page and polls until the list comes back from the host. The second
// test fires the tray's subtitles item and reads the strip's layout. Each page script returns JSON
// that the assertions compare, and a screenshot is kept once the checks have run.
TEST(FrontEndApplication, ATodoSavedThroughTheFormIsListedInTheMainWindow) {
    GTK_SESSION_OR_SKIP(session);
    FRONT_END_OR_SKIP();
    // start_once's error text is printed on failure, and ASSERT stops here because nothing below
    // means anything without a running application.
    auto started = start_once(*session);
    ASSERT_TRUE(started) << started.error();
    // Start-up opened `main` itself.
    ASSERT_EQ(poll_page(*session, "main", "document.querySelector('.title-bar') !== null"), true)
        << "the main window never showed the front end";

    // The script waits up to 200 × 50 ms = 10 s for the form after the hash change, and again up
    // to 10 s for the title to be listed. Error notices present before saving are recorded and
    // filtered out, so only errors raised by the save count. An input event is dispatched because
    // assigning value from script fires no input event on its own.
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
    // The input is expected empty, which shows that the form was reset after the save.
    EXPECT_EQ(saved["input"], "") << "the form keeps what was saved: " << saved.dump();

    // A reloaded page lists it again from the host.
    in_page(*session, "main", "window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;");
    // The marker set before the reload exists only in the old document. A list is therefore
    // accepted only once the new page has rendered at least one title, and until then the poll
    // sees null and keeps waiting.
    auto relisted = poll_page(*session, "main", R"((() => {
        const listed = [...document.querySelectorAll('.todos .todo-title')].map((e) => e.textContent);
        return !window.__beforeReload && listed.length > 0 ? listed : null;
      })())");
    // The title survives the reload, so it came from the host and not from state held in the old
    // page.
    EXPECT_EQ(relisted, Json::array({"Send the minutes to Ana"}));

    keep_screenshot(*session, "main", "front-end-todos.png");
}

// The tray's subtitles item opens the live subtitles as a strip that fits the screen, its page
// laid out without scrolling.
TEST(FrontEndApplication, TheSubtitlesStripFitsTheScreen) {
    GTK_SESSION_OR_SKIP(session);
    FRONT_END_OR_SKIP();
    auto started = start_once(*session);
    ASSERT_TRUE(started) << started.error();
    // Calls the tray menu's handler directly with the item's id, as a click on that item would.
    windows::on_tray_menu_event(session->app(), "show_subtitles");
    // Returns null until the subtitles view has rendered its state element, so polling continues
    // until then. scrolls is true when the content overflows the viewport in either direction.
    auto layout = poll_page(*session, "live-subtitles", R"((() => {
        if (!document.querySelector('[data-view="live-subtitles"] .live-state')) return null;
        const root = document.documentElement;
        return { width: innerWidth, height: innerHeight, screenWidth: screen.availWidth, screenHeight: screen.availHeight,
                 scrolls: root.scrollHeight > innerHeight || root.scrollWidth > innerWidth,
                 state: document.querySelector('.live-state').textContent };
      })())");
    ASSERT_TRUE(layout.is_object()) << "the subtitles never showed: " << layout.dump();
    // The strip is 720 × 190 CSS pixels and must still fit inside the screen's available area.
    EXPECT_EQ(layout["width"], 720) << layout.dump();
    EXPECT_EQ(layout["height"], 190) << layout.dump();
    EXPECT_LE(layout["width"].get<int>(), layout["screenWidth"].get<int>());
    EXPECT_LE(layout["height"].get<int>(), layout["screenHeight"].get<int>());
    EXPECT_EQ(layout["scrolls"], false);
    EXPECT_EQ(layout["state"], "Not recording");
    keep_screenshot(*session, "live-subtitles", "front-end-subtitles.png");
    ASSERT_TRUE(session->host().destroy("live-subtitles"));
}

}  // namespace
}  // namespace quarn::host::gtk
