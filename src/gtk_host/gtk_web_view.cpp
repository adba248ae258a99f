/*
 * Connects the GTK window host's web views to Quarn. It builds the WebKit context with the "app"
 * and "local-media" schemes, attaches a web view to each window, carries page calls over a
 * script-message bridge, and pushes events, channel messages and scripts into pages. Scheme
 * requests and bridge calls are worked off the main loop through the runtime and the services, and
 * their answers are posted back with post before WebKit sees them. Navigation passes through
 * on_decide_policy, and events reach a page only while it shows an app page. attach_web_view takes
 * the context that make_web_context returns.
 */
#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.h"
#include "gtk_host/bridge_message.h"
#include "gtk_host/gtk_media_stream.h"
#include "gtk_host/gtk_open_url.h"
#include "gtk_host/gtk_window.h"
#include "logging/logging.h"

namespace quarn::host::gtk {
namespace {

using Window = GtkWindowHost::Window;

// This name must match the "::quarn" detail of the signal connected in attach_web_view, or bridge
// messages never reach on_bridge_message.
constexpr const char* kBridgeHandler = "quarn";

void set_headers(WebKitURISchemeResponse* response, const local_media::MediaHeaders& headers) {
    SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) soup_message_headers_append(soup, name.c_str(), value.c_str());
    // The response takes ownership of the header set, so it is not freed here.
    webkit_uri_scheme_response_set_http_headers(response, soup);  // takes the headers
}

void finish_with_stream(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status,
                        const local_media::MediaHeaders& headers) {
    // A null reason phrase is passed to the status, and only a header named exactly "content-type"
    // also sets the content type.
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    for (const auto& [name, value] : headers)
        if (name == "content-type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    set_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

// A failed asset becomes a GIO NOT_FOUND error carrying the service's message. A found one is
// answered with status 200 and its content type.
void finish_app_request(WebKitURISchemeRequest* request, Result<config::ServedAsset>& asset) {
    if (!asset) {
        g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        return;
    }
    // The content is moved into a heap vector owned by the GBytes. The free function deletes it
    // when the last reference drops, which may be after the stream outlives this function, so the
    // bytes are never copied.
    auto* content = new std::vector<std::uint8_t>(std::move(asset->content));
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(content->data(), content->size(),
                                               [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
                                               content);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    gint64 length = static_cast<gint64>(g_bytes_get_size(bytes));
    finish_with_stream(request, stream, length, 200, {{"content-type", asset->content_type}});
}

// Both schemes answer off the main loop and hand the response back to it. The request (like the
// bridge's reply and context) is referenced by hand across the threads and released on the main
// loop, after its answer, since WebKit objects must not be released elsewhere.
void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* host = static_cast<GtkWindowHost*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    // The reference taken here keeps the request alive through the background work. It is dropped
    // in the posted closure only after the request has been finished.
    g_object_ref(request);
    host->services().runtime->spawn_blocking([host, request, uri] {
        // The result is held in a shared_ptr so the posted closure carries it without copying the
        // content.
        auto asset = std::make_shared<Result<config::ServedAsset>>(host->services().app_asset(uri));
        host->post([request, asset] {
            finish_app_request(request, *asset);
            g_object_unref(request);
        });
    });
}

void on_media_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* host = static_cast<GtkWindowHost*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    local_media::MediaHeaders headers;
    if (SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            soup,
            [](const char* name, const char* value, gpointer into) {
                // Header names are lowercased, since HTTP names ignore case; "Range", for example,
                // becomes "range".
                std::string lower(name);
                std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
                static_cast<local_media::MediaHeaders*>(into)->emplace_back(std::move(lower), value);
            },
            &headers);
    }
    g_object_ref(request);
    // The headers are captured by value, as the request's own header set belongs to WebKit.
    host->services().runtime->spawn_blocking([host, request, uri, headers] {
        auto response = std::make_shared<local_media::MediaResponse>(host->services().local_media(uri, headers));
        // The page's origin differs from the scheme's: let it read the range headers.
        response->headers.emplace_back("access-control-expose-headers", "content-range, content-length, accept-ranges");
        host->post([request, response] {
            // Without a body an empty stream of length 0 is sent, so the status and headers still
            // reach the page.
            bool has_body = static_cast<bool>(response->body);
            g_autoptr(GInputStream) stream =
                has_body ? media_input_stream(std::move(response->body)) : g_memory_input_stream_new();
            finish_with_stream(request, stream, has_body ? static_cast<gint64>(response->content_length) : 0,
                               response->status, response->headers);
            g_object_unref(request);
        });
    });
}

// A page's call. The page's own-ness comes from the web view's address, never from the message.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    // data is the Window that attach_web_view registered with this signal.
    auto* w = static_cast<Window*>(data);
    GtkWindowHost* host = w->host;
    // The reply and the JS context are referenced here. Both are released inside the posted
    // closure after the answer is returned, so answer can be called later.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // The outcome is encoded right away, and only the encoded text travels to the main loop.
    auto answer = [host, reply, context](shell::ReplyOutcome outcome) {
        host->post([reply, context, text = encode_bridge_answer(outcome)] {
            g_autoptr(JSCValue) result = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, result);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };

    std::string text;
    // A message that is not a string is decoded as empty text.
    if (jsc_value_is_string(value)) {
        g_autofree char* raw = jsc_value_to_string(value);
        text = raw ? raw : "";
    }
    auto message = decode_bridge_message(text);
    // The reply carries the command name, or an empty one when the message could not be decoded.
    shell::Reply call_reply(message ? message->command : std::string(), answer);
    // A malformed message is rejected through the same reply path, so the page still receives an
    // answer.
    if (!message) {
        call_reply.reject(message.error());
        return TRUE;
    }
    const char* uri = webkit_web_view_get_uri(w->view);
    // Whether the page is local is judged from the web view's current URI, never from the message
    // itself.
    bool local_page = uri && is_app_page(uri);
    host->services().invoke(shell::Call{std::move(message->command), std::move(message->body),
                                        std::move(message->headers), w->label, call_reply},
                            local_page);
    // Returning TRUE tells WebKit that the reply will be given, either here or later.
    return TRUE;
}

// Only Quarn's pages (and a window's own declared address) load; a link the user follows elsewhere
// goes to the desktop when the opener's scope allows it; foreign frames never load.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    // Response decisions are left to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* w = static_cast<Window*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = raw ? raw : "";
    // Only navigation actions to an app page, the window's own url or about:blank are used;
    // new-window requests and every other target are ignored.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_app_page(target) || target == w->url || target == "about:blank")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // New-window requests count as user-asked, while other navigations count only when they come
    // from a user gesture. A failure to open the target outside is only logged.
    bool user_asked = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                      webkit_navigation_action_is_user_gesture(action);
    if (user_asked && opener_allows(target)) {
        if (auto opened = open_url_outside(target); !opened) logging::warn("", "cannot open {}: {}", target, opened.error());
    }
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Fires on every finished load, including reloads and later navigations.
    if (event == WEBKIT_LOAD_FINISHED) w->host->notify({w->label, WindowEventKind::page_loaded});
}

// WebKit would otherwise keep its data in folders named after the program beside Quarn's own.
WebKitWebsiteDataManager* make_data_manager(const std::filesystem::path& dir) {
    // An empty directory gives an ephemeral manager that writes nothing to disk. Otherwise, for
    // example, "/x/web" stores data in "/x/web/data" and cache in "/x/web/cache".
    if (dir.empty()) return webkit_website_data_manager_new_ephemeral();
    return webkit_website_data_manager_new("base-data-directory", (dir / "data").c_str(), "base-cache-directory",
                                           (dir / "cache").c_str(), nullptr);
}

}  // namespace

// The desktop's languages from its environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), without
// codesets or modifiers. WebKit would read them from the web process's locale, which falls back
// to English wherever the desktop's locale is not generated.
std::vector<std::string> desktop_languages() {
    // GLib lists the names in preference order, variants included. An entry like "de_DE.UTF-8" is
    // skipped for its '.', "C" and "POSIX" are dropped, and a repeated tag keeps its first place.
    std::vector<std::string> languages;
    for (const char* const* name = g_get_language_names(); *name; ++name) {
        std::string_view tag(*name);
        if (tag == "C" || tag == "POSIX" || tag.find_first_of(".@") != std::string_view::npos) continue;
        if (std::ranges::find(languages, tag) == languages.end()) languages.emplace_back(tag);
    }
    return languages;
}

WebKitWebContext* make_web_context(GtkWindowHost& host) {
    g_autoptr(WebKitWebsiteDataManager) data = make_data_manager(host.services().web_data_dir);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    // The host is user data with no destroy function, so it must outlive the context.
    webkit_web_context_register_uri_scheme(context, "app", on_app_request, &host, nullptr);
    webkit_web_context_register_uri_scheme(context, "local-media", on_media_request, &host, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Both schemes are marked secure and CORS-enabled, so their pages are secure contexts and can
    // fetch from the other scheme.
    for (const char* scheme : {"app", "local-media"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    if (auto languages = desktop_languages(); !languages.empty()) {
        std::vector<const char*> list;
        for (const auto& language : languages) list.push_back(language.c_str());
        // WebKit reads a null-terminated array. The strings still belong to languages, which lives
        // until after the call.
        list.push_back(nullptr);
        webkit_web_context_set_preferred_languages(context, list.data());
    }
    return context;
}

void attach_web_view(GtkWindowHost&, Window& w, WebKitWebContext* context, const std::string& bridge_script) {
    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    // The "::quarn" detail limits the handler to messages for kBridgeHandler. &w is stored as user
    // data, so the Window must keep its address while the view lives.
    g_signal_connect(content, "script-message-with-reply-received::quarn", G_CALLBACK(on_bridge_message), &w);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);
    const gchar* own_pages[] = {"app://localhost/*", nullptr};
    g_autoptr(WebKitUserScript) script = webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
    webkit_user_content_manager_add_script(content, script);

    // Media may start playing without a user gesture (the front end plays recordings on request).
    g_autoptr(WebKitWebsitePolicies) policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // The view takes the context, content manager and policies. The g_autoptr values drop only
    // this function's references.
    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                          "website-policies", policies, nullptr));
    // Any value of QUARN_WEBVIEW_CONSOLE, even an empty one, turns on console output to stdout.
    if (g_getenv("QUARN_WEBVIEW_CONSOLE"))
        webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(w.view), TRUE);
    if (w.spec.transparent) {
        // A fully transparent background lets a transparent window show through where the page
        // draws nothing.
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w.view, &clear);
    }
    // A file dropped on a window that refuses drops never reaches the page, so it neither
    // navigates away nor opens the file.
    if (!w.spec.drag_drop_enabled) gtk_drag_dest_unset(GTK_WIDGET(w.view));
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    gtk_widget_show(GTK_WIDGET(w.view));
    // The url is stored before loading, because on_decide_policy compares against it to let the
    // window's own address through.
    w.url = page_url(w.spec.url);
    webkit_web_view_load_uri(w.view, w.url.c_str());
}

// ---- Events, channels and scripts into pages ----

void GtkWindowHost::evaluate_in_own_page(std::string_view label, std::string script) {
    // Runs through post, so it can be called from any thread. The page check happens when the
    // closure runs, so a window that has closed or navigated away meanwhile gets nothing.
    post([this, label = std::string(label), script = std::move(script)] {
        Window* w = find(label);
        if (!w) return;
        const char* uri = webkit_web_view_get_uri(w->view);
        if (!uri || !is_app_page(uri)) return;  // a foreign page never hears Quarn's events
        // No callback is passed, so the script's result and any error are dropped.
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
}

void GtkWindowHost::emit(std::string_view label, std::string_view event, const std::string& payload_json) {
    // The event name is JSON-encoded, and payload_json is inserted as-is, so it must already be
    // valid JSON. For example, event "ready" with payload "{}" becomes deliverEvent("ready", {}).
    // The __quarnBridge check makes the call a no-op on a page without the bridge.
    evaluate_in_own_page(label, fmt::format("window.__quarnBridge && window.__quarnBridge.deliverEvent({}, {});",
                                            to_json_text_lossy(Json(std::string(event))), payload_json));
}

void GtkWindowHost::send_channel_message(std::string_view label, std::uint32_t channel_id, std::uint64_t index,
                                         const std::string& message_json) {
    // channel_id and index are written as plain numbers, and message_json is inserted unchanged,
    // as in emit.
    evaluate_in_own_page(label, fmt::format("window.__quarnBridge && window.__quarnBridge.deliverChannel({}, {}, {});",
                                            channel_id, index, message_json));
}

Result<WindowTraits> GtkWindowHost::traits(std::string_view label) const {
    return query_window<WindowTraits>(label, [](Window& w) -> Result<WindowTraits> {
        // accepts_drops reads whether the view still has a drop target list, which attach_web_view
        // removes when drops are disabled.
        return WindowTraits{.accepts_drops = gtk_drag_dest_get_target_list(GTK_WIDGET(w.view)) != nullptr,
                            .closable = static_cast<bool>(gtk_window_get_deletable(w.window)),
                            .focusable = static_cast<bool>(gtk_window_get_accept_focus(w.window))};
    });
}

Result<std::string> GtkWindowHost::page_uri(std::string_view label) const {
    return query_window<std::string>(label, [](Window& w) -> Result<std::string> {
        const char* uri = webkit_web_view_get_uri(w.view);
        // A view with no URI yet reports an empty string.
        return std::string(uri ? uri : "");
    });
}

Result<std::string> GtkWindowHost::run_script(std::string_view label, std::string_view body,
                                              std::chrono::milliseconds timeout) {
    // The call blocks until the main loop answers, so a call made on that loop could only wait out
    // the timeout.
    if (on_main_thread()) return fail("run_script waits for the main loop: call it from another thread");
    // The waiter, the posted closure and the JavaScript callback share one Answer. set fills it
    // under the mutex and wakes the waiter.
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<Result<std::string>> value;
        void set(Result<std::string> result) {
            std::lock_guard lock(mutex);
            value.emplace(std::move(result));
            ready.notify_all();
        }
    };
    auto answer = std::make_shared<Answer>();
    post([this, answer, label = std::string(label), body = std::string(body)] {
        Window* w = find(label);
        // A missing window is answered at once instead of waiting for the timeout.
        if (!w) return answer->set(fail(window_not_found_text(label)));
        webkit_web_view_call_async_javascript_function(
            w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* held = static_cast<std::shared_ptr<Answer>*>(data);
                g_autoptr(GError) error = nullptr;
                g_autoptr(JSCValue) value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (!value) {
                    (*held)->set(fail(error ? error->message : "script failed"));
                } else {
                    // The result comes back as JSON text; a value with no JSON form becomes
                    // "null".
                    g_autofree char* json = jsc_value_to_json(value, 0);
                    (*held)->set(std::string(json ? json : "null"));
                }
                delete held;
            },
            new std::shared_ptr<Answer>(answer));
    });
    std::unique_lock lock(answer->mutex);
    // The predicate also covers a value set before the wait begins and spurious wakeups. A timeout
    // fails the call while the script may still be running.
    if (!answer->ready.wait_for(lock, timeout, [&] { return answer->value.has_value(); }))
        return fail("the script did not answer in time");
    return std::move(*answer->value);
}

}  // namespace quarn::host::gtk
