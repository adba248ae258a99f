// The window host on real WebKitGTK under Xvfb: Quarn's page in `main`, calls through the bridge,
// refusal of foreign pages, events and channels in order, media through the loopback endpoint.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "gtk_host/gtk_app.h"
#include "gtk_host/gtk_session.h"
#include "gtk_host/gtk_window.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "windows/windows.h"

namespace quarn::host::gtk {
namespace {

namespace fs = std::filesystem;
// What pages answer is read as values: compared whatever the order of their members.
using Json = nlohmann::json;
using testing::GtkSession;

// Runs the GTK window host against real WebKitGTK pages inside a test session, skipping when no
// session is available. Tests create windows through the host or the session, wait for the page to
// load, run scripts whose JSON answers are parsed and compared as values, and read sizes,
// positions and traits back from the host. Where GTK applies a change later, they poll with
// eventually. Plain test pages are served from kTestPage through add_page. Files such as a
// generated WAV, a transcription index and the saved main-window place are written into the
// session's root and data folders. Most tests destroy the windows they created at the end.
constexpr const char* kTestPage = "<!doctype html><html><body><p>test page</p></body></html>";

// Fails the current test when the script call failed, then returns a null Json so the comparison
// that follows fails too, instead of parsing an error.
Json parsed(const Result<std::string>& result) {
    EXPECT_TRUE(result) << result.error();
    return result ? Json::parse(*result) : Json();
}

// Settles a call in the page and reports {ok, value}.
std::string call_in_page(const std::string& invocation) {
    // Wraps an awaited expression so that both a resolved value and a rejection come back as data
    // in {ok, value}, rather than as a failed script.
    return "try { return {ok: true, value: await " + invocation + "}; } catch (e) { return {ok: false, value: e}; }";
}

// Writes a mono 16-bit PCM WAV at 16 kHz holding a 440 Hz sine of amplitude 8000: a 44-byte
// header, then 2 bytes per sample. For 4 seconds that is 64000 samples and 128000 data bytes,
// giving a 128044-byte file, which is the total the range request below expects.
void write_wav(const fs::path& path, int seconds) {
    const std::uint32_t rate = 16000, samples = rate * static_cast<std::uint32_t>(seconds), data = samples * 2;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // The RIFF size is 36 plus the data size, that is the file size minus the 8 bytes of RIFF and
    // the size field itself. The byte rate is rate × 2 and the block align is 2, for one 16-bit
    // channel.
    out.write("RIFF", 4), u32(36 + data), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(rate), u32(rate * 2),
        u16(2), u16(16), out.write("data", 4), u32(data);
    for (std::uint32_t i = 0; i < samples; ++i)
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate))));
}

TEST(GtkHost, QuarnsMainWindowLoadsItsPageWithTheBridgeAndIsPhotographed) {
    GTK_SESSION_OR_SKIP(session);
    auto& host = session->host();
    // The main window as Quarn declares it: frameless, transparent, 690 x 450, at least 560 x 400.
    ASSERT_TRUE(host.create_window({.label = "main", .url = "index.html", .title = " ", .size = {690, 450},
                                    .min_size = LogicalSize{560, 400}, .decorations = false, .transparent = true}));
    // The checks below read the loaded page, so they wait for the load first.
    ASSERT_TRUE(session->wait_for_page_load("main"));
    EXPECT_EQ(host.page_uri("main").value_or(""), "app://localhost/index.html");
    EXPECT_EQ(parsed(session->script("main", "return typeof window.__QUARN__;")), "object");
    EXPECT_EQ(host.is_visible("main").value_or(false), true);
    // The window is frameless, so its outer size is expected to equal the requested 690 × 450.
    auto size = host.outer_size("main");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 690);
    EXPECT_EQ(size->height, 450);

    // The page's first paint follows its load.
    EXPECT_EQ(parsed(session->script("main", "await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 300))); return document.readyState;")),
              "complete");
    fs::path artifacts = fs::path(QUARN_BINARY_DIR) / "test-artifacts";
    fs::create_directories(artifacts);
    fs::path shot = artifacts / "main-window.png";
    fs::remove(shot);
    // ImageMagick's import grabs the whole X root window. The old file is removed first, so a
    // stale screenshot cannot pass the size check.
    std::string command = "import -window root '" + shot.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 0);
    ASSERT_TRUE(host.destroy("main"));
}

TEST(GtkHost, OwnAndPluginCommandsRoundTripThroughTheBridge) {
    GTK_SESSION_OR_SKIP(session);
    session->add_page("/test.html", kTestPage);
    session->open("main", "test.html");
    // Own commands, plugin commands, unsupported plugins, commands denied by the access list and
    // unknown commands each come back through invoke, either as a value or as a rejection carrying
    // its message.
    EXPECT_EQ(parsed(session->script("main", call_in_page("__QUARN__.invoke('get_app_info')"))),
              Json::parse(R"({"ok":true,"value":{"build":null,"platform":"linux","sandboxed":false,"version":"1.1.13"}})"));
    EXPECT_EQ(parsed(session->script("main", call_in_page("__QUARN__.invoke('plugin:app|version')"))),
              Json::parse(R"({"ok":true,"value":"1.1.13"})"));
    EXPECT_EQ(parsed(session->script("main", call_in_page("__QUARN__.invoke('plugin:window|title', {label: 'main'})"))),
              Json::parse(R"({"ok":true,"value":"Quarn"})"));
    EXPECT_EQ(parsed(session->script("main", call_in_page("__QUARN__.invoke('plugin:menu|new')"))),
              Json::parse(R"({"ok":false,"value":"plugin:menu|new is not supported on this platform"})"));
    EXPECT_EQ(parsed(session->script("main", call_in_page("__QUARN__.invoke('plugin:process|exit')"))),
              Json::parse(R"({"ok":false,"value":"Command plugin:process|exit not allowed by ACL"})"));
    EXPECT_EQ(parsed(session->script("main", call_in_page("__QUARN__.invoke('no_such_command')"))),
              Json::parse(R"({"ok":false,"value":"Command no_such_command not found"})"));
    // An argument of the wrong type is rejected. Only ok is checked here, not the message.
    EXPECT_EQ(parsed(session->script("main", call_in_page("__QUARN__.invoke('set_compact_window_mode', {active: 3})")))["ok"],
              false);
    ASSERT_TRUE(session->host().destroy("main"));
}

TEST(GtkHost, APageThatIsNotQuarnsOwnGetsNoBridgeAndIsRefused) {
    GTK_SESSION_OR_SKIP(session);
    session->open("foreign", "data:text/html,<p>foreign</p>");
    EXPECT_EQ(parsed(session->script("foreign", "return typeof window.__QUARN__;")), "undefined");
    auto answer = parsed(session->script(
        "foreign", "return await window.webkit.messageHandlers.quarn.postMessage(JSON.stringify({cmd: 'get_app_info'}));"));
    // The raw handler answers with encoded JSON text, so the returned string is parsed a second
    // time.
    EXPECT_EQ(Json::parse(answer.get<std::string>()),
              Json::parse(R"({"ok":false,"value":"Command get_app_info not allowed by ACL"})"));
    ASSERT_TRUE(session->host().destroy("foreign"));
}

TEST(GtkHost, EventsAndChannelMessagesArriveInOrder) {
    GTK_SESSION_OR_SKIP(session);
    session->add_page("/test.html", kTestPage);
    session->open("main", "test.html");
    // The listener is registered before the command opens the channel, so the host's event lands
    // in its place among the channel messages. The loop waits up to 200 × 10 ms for five entries.
    auto got = parsed(session->script("main", R"(
        const seen = [];
        await __QUARN__.listen('test-event', (payload) => seen.push({event: payload}));
        const channel = new __QUARN__.Channel((m) => seen.push({channel: m.n}));
        const answer = await __QUARN__.invoke('workbuddy_acp_open', {url: 'u', token: 't', onEvent: channel});
        for (let i = 0; i < 200 && seen.length < 5; ++i) await new Promise((r) => setTimeout(r, 10));
        await __QUARN__.emit('page-event', {from: 'page'});
        return {answer, seen};)"));
    // The expected order is three channel messages, then the event carrying after 3, then the
    // fourth channel message. Nothing listens for page-event, so the final emit adds nothing to
    // seen.
    EXPECT_EQ(got, Json::parse(R"({"answer":"connected","seen":[{"channel":0},{"channel":1},{"channel":2},
                                   {"event":{"after":3}},{"channel":3}]})"));
    ASSERT_TRUE(session->host().destroy("main"));
}

TEST(GtkHost, AudioPlaysAndSeeksThroughTheLoopbackEndpointAndLocalMediaServesRanges) {
    GTK_SESSION_OR_SKIP(session);
    fs::path wav = session->root() / "tone.wav";
    write_wav(wav, 4);
    // The index entry gives the id that the media URLs below name, pointing at the generated WAV.
    fs::create_directories(session->data_dir() / "local-transcriptions");
    std::ofstream(session->data_dir() / "local-transcriptions" / "index.json")
        << Json::array({{{"id", "local:live:s1"}, {"sourcePath", wav.string()}, {"createdAt", "2024-01-01T00:00:00.000Z"}}})
               .dump();
    session->add_page("/test.html", kTestPage);
    session->open("main", "test.html");

    // The race settles on play() resolving or on the element's error event. The script then waits
    // up to 3 s for playback to pass 0.2 s, seeks to 3.0 and waits at most 5 s for seeked, which
    // shows that the endpoint serves media that can be seeked.
    auto played = parsed(session->script("main", R"(
        const audio = new Audio(__QUARN__.mediaUrl('local:live:s1'));
        const failed = new Promise((r) => audio.addEventListener('error', () => r('error ' + audio.error.code)));
        const playing = audio.play().then(() => 'playing', (e) => 'play failed ' + e);
        const first = await Promise.race([playing, failed]);
        if (first !== 'playing') return {first};
        for (let i = 0; i < 300 && audio.currentTime < 0.2; ++i) await new Promise((r) => setTimeout(r, 10));
        const started = audio.currentTime;
        const seeked = new Promise((r) => audio.addEventListener('seeked', r, {once: true}));
        audio.currentTime = 3.0;
        await Promise.race([seeked, new Promise((r) => setTimeout(r, 5000))]);
        const at = audio.currentTime;
        audio.pause();
        return {first, started: started > 0, duration: Math.round(audio.duration), at: at >= 3.0};)"));
    EXPECT_EQ(played, Json::parse(R"({"first":"playing","started":true,"duration":4,"at":true})"));

    // Asking for bytes 0–43 should return 206 with exactly the 44-byte header, and content-range
    // should report the 128044-byte total written by write_wav.
    auto fetched = parsed(session->script("main", R"(
        const response = await fetch(__QUARN__.localMediaUrl('local:live:s1'), {headers: {range: 'bytes=0-43'}});
        const body = new Uint8Array(await response.arrayBuffer());
        return {status: response.status, range: response.headers.get('content-range'), length: body.length,
                riff: String.fromCharCode(...body.slice(0, 4))};)"));
    EXPECT_EQ(fetched, Json::parse(R"({"status":206,"range":"bytes 0-43/128044","length":44,"riff":"RIFF"})"));

    auto base = session->host().media_base_url();
    // The media base must be a loopback http address.
    EXPECT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
    ASSERT_TRUE(session->host().destroy("main"));
}

// GTK sizes a window that cannot be resized by what its content asks for, and a web view asks for
// almost nothing: such a window still has the size it was built or resized with.
TEST(GtkHost, AWindowThatCannotBeResizedKeepsTheSizeItIsGiven) {
    GTK_SESSION_OR_SKIP(session);
    auto& host = session->host();
    session->add_page("/test.html", kTestPage);
    ASSERT_TRUE(host.create_window({.label = "about", .url = "test.html", .size = {320, 460}, .resizable = false}));
    ASSERT_TRUE(session->wait_for_page_load("about"));
    // GTK applies size changes later, so eventually polls until the inner size matches.
    auto sized = [&](int width, int height) {
        return ::quarn::testing::eventually([&] {
            auto size = host.inner_size("about");
            return size && size->width == width && size->height == height;
        });
    };
    EXPECT_TRUE(sized(320, 460));
    // A window that cannot be resized must still take a size set from code.
    ASSERT_TRUE(host.set_size("about", {300, 200}));
    EXPECT_TRUE(sized(300, 200));
    ASSERT_TRUE(host.destroy("about"));
}

// Xvfb's one screen of 1280 x 800 has no panels: the island's bottom edge stays at 796.
TEST(GtkHost, TheRecordingIslandShowsAfterItsPageLoadedAboveTheCornerAndGrowsUpwards) {
    GTK_SESSION_OR_SKIP(session);
    const AppHandle& app = session->app();
    auto& host = session->host();
    // The positions below are derived from this 1280 × 800 work area.
    auto monitor = host.primary_monitor();
    ASSERT_TRUE(monitor) << monitor.error();
    EXPECT_EQ(monitor->work_area.size.width, 1280);
    EXPECT_EQ(monitor->work_area.size.height, 800);

    windows::set_recording_island_visible(app, true);
    ASSERT_TRUE(session->wait_for_page_load("recording-island"));
    auto settled = [&](int height) {
        return ::quarn::testing::eventually([&] {
            auto size = host.inner_size("recording-island");
            auto position = host.outer_position("recording-island");
            // The width is 280 and the bottom edge is at 796 = 800 − 4. At height 44 the top is at
            // y 752, and at 480 it is at 316, so the island grows upwards.
            return size && position && size->height == height && size->width == 280 && position->y + height == 796;
        });
    };
    ASSERT_TRUE(settled(44));
    EXPECT_TRUE(host.is_visible("recording-island").value_or(false));
    // x = 1280 − 288 = 992, so the 280-wide island ends 8 pixels before the right edge.
    EXPECT_EQ(host.outer_position("recording-island")->x, 1280 - 288);

    windows::expand_recording_island(app, true);
    ASSERT_TRUE(settled(480));
    windows::expand_recording_island(app, false);
    ASSERT_TRUE(settled(44));
    windows::set_recording_island_visible(app, false);
    // value_or(true) makes a failed query count as visible, so the check cannot pass through an
    // error.
    EXPECT_FALSE(host.is_visible("recording-island").value_or(true));
}

// The web views are told the desktop's languages from its environment, as gettext reads them,
// whether or not that locale is generated on this machine.
TEST(GtkHost, WebViewsAreToldTheDesktopsLanguages) {
    struct Case {
        const char* language;
        const char* lc_all;
        const char* lang;
        std::vector<std::string> expected;
    };
    ::quarn::testing::EnvGuard language("LANGUAGE"), lc_all("LC_ALL"), lc_messages("LC_MESSAGES"), lang("LANG");
    // LC_MESSAGES is cleared so that each case depends only on LANGUAGE, LC_ALL and LANG.
    unsetenv("LC_MESSAGES");
    // LANGUAGE's colon list is used over LANG, and LC_ALL over LANG. A locale yields its full
    // name, then its language alone, such as zh_CN then zh, while the C locale yields no language
    // at all.
    for (const Case& c : {Case{nullptr, nullptr, "zh_CN.UTF-8", {"zh_CN", "zh"}},
                          Case{"de:en", nullptr, "zh_CN.UTF-8", {"de", "en"}},
                          Case{nullptr, "en_US.UTF-8", "zh_CN.UTF-8", {"en_US", "en"}},
                          Case{nullptr, nullptr, "C.UTF-8", {}}}) {
        // A null value unsets the variable rather than setting it to an empty string.
        auto set = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
        set("LANGUAGE", c.language);
        set("LC_ALL", c.lc_all);
        set("LANG", c.lang);
        EXPECT_EQ(desktop_languages(), c.expected) << c.lang;
    }
}

// The main window opens with the size and place it was left with; a place that no monitor shows
// any more is not taken, so the window never opens out of reach.
TEST(GtkHost, TheMainWindowOpensWhereItWasLeft) {
    GTK_SESSION_OR_SKIP(session);
    auto& host = session->host();
    session->add_page("/test.html", kTestPage);
    // The kept place file is removed first, so an earlier run cannot decide where the window
    // opens.
    const fs::path kept = session->data_dir() / "webview" / "main-window-place.json";
    fs::remove(kept);
    const WindowSpec main{.label = "main", .url = "test.html", .size = {690, 450}, .min_size = LogicalSize{560, 400}};
    auto placed = [&](int x, int y, int width, int height) {
        return ::quarn::testing::eventually([&] {
            auto size = host.inner_size("main");
            auto position = host.outer_position("main");
            return size && position && size->width == width && size->height == height && position->x == x && position->y == y;
        });
    };

    ASSERT_TRUE(host.create_window(main));
    ASSERT_TRUE(session->wait_for_page_load("main"));
    // Size and position are changed after the page loads. By the time the window is destroyed,
    // they have been written to the file checked below.
    ASSERT_TRUE(host.set_size("main", {800, 600}));
    ASSERT_TRUE(host.set_position("main", {120, 90}));
    ASSERT_TRUE(placed(120, 90, 800, 600));
    ASSERT_TRUE(host.hide("main"));
    ASSERT_TRUE(host.destroy("main"));
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(Json::parse(std::ifstream(kept)), Json({{"x", 120}, {"y", 90}, {"width", 800}, {"height", 600}, {"maximized", false}}));

    ASSERT_TRUE(host.create_window(main));
    // A new window built from the same spec takes the kept place rather than the spec's 690 × 450.
    EXPECT_TRUE(placed(120, 90, 800, 600));
    ASSERT_TRUE(host.destroy("main"));

    // x 5000 lies beyond the 1280-wide screen, so the kept place is not used and the window keeps
    // the spec's size.
    std::ofstream(kept, std::ios::trunc) << R"({"x": 5000, "y": 90, "width": 800, "height": 600, "maximized": false})";
    ASSERT_TRUE(host.create_window(main));
    EXPECT_TRUE(::quarn::testing::eventually([&] {
        auto size = host.inner_size("main");
        return size && size->width == 690 && size->height == 450;
    }));
    ASSERT_TRUE(host.destroy("main"));
    fs::remove(kept);
}

// A window that refuses drops has no drop target at all, so a file dropped on it never reaches the
// page; the close button and the focus follow the declaration too.
TEST(GtkHost, TheDeclaredFlagsReachTheWindows) {
    GTK_SESSION_OR_SKIP(session);
    auto& host = session->host();
    session->add_page("/test.html", kTestPage);
    ASSERT_TRUE(host.create_window({.label = "main", .url = "test.html", .focusable = false, .closable = false,
                                    .drag_drop_enabled = false}));
    ASSERT_TRUE(host.create_window({.label = "about", .url = "test.html"}));
    // Both windows are read back, so the refusing flags are shown to differ from a default window,
    // not merely to be false everywhere.
    auto refusing = host.traits("main");
    auto usual = host.traits("about");
    ASSERT_TRUE(refusing && usual);
    EXPECT_FALSE(refusing->accepts_drops || refusing->closable || refusing->focusable);
    EXPECT_TRUE(usual->accepts_drops && usual->closable && usual->focusable);
    ASSERT_TRUE(host.destroy("about"));
    ASSERT_TRUE(host.destroy("main"));
}

// The web views keep what pages store inside Quarn's data folder, not in folders of their own.
TEST(GtkHost, WebViewDataLivesInQuarnsDataFolder) {
    GTK_SESSION_OR_SKIP(session);
    session->add_page("/test.html", kTestPage);
    session->open("main", "test.html");
    // The half-second wait gives the IndexedDB open time to create its store before the folder is
    // checked.
    EXPECT_EQ(parsed(session->script("main", R"(
        localStorage.setItem('kept', 'yes');
        indexedDB.open('quarn-test', 1).onupgradeneeded = (e) => e.target.result.createObjectStore('s');
        await new Promise((r) => setTimeout(r, 500));
        return localStorage.getItem('kept');)")),
              "yes");
    fs::path web = session->data_dir() / "webview";
    auto stored = [&] {
        std::error_code error;
        // The error_code overloads keep a missing folder from throwing. stored returns false until
        // a file appears, and it is polled for up to 10 s.
        for (fs::recursive_directory_iterator it(web, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file()) return true;
        return false;
    };
    for (int i = 0; i < 200 && !stored(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(stored()) << web;
    // Nothing of the web view's in the desktop's data and cache folders (the GL driver and
    // fontconfig keep their caches there, whoever draws; GStreamer its registry, whoever plays).
    for (const char* xdg : {"data", "cache"}) {
        std::error_code error;
        // Only the three named caches may appear in the session's data and cache folders, and any
        // other entry fails the test.
        for (const auto& entry : fs::directory_iterator(session->root() / xdg, error)) {
            auto name = entry.path().filename();
            if (name != "mesa_shader_cache" && name != "fontconfig" && name != "gstreamer-1.0")
                ADD_FAILURE() << "the web view made " << entry.path();
        }
    }
    ASSERT_TRUE(session->host().destroy("main"));
}

}  // namespace
}  // namespace quarn::host::gtk
