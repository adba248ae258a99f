// The updater plug-in commands. Network and file work runs on the blocking pool; each found update
// is kept under a number (`rid`) that the download and install calls name.

#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/digest.h"
#include "core/runtime.h"
#include "host/host.h"
#include "logging/logging.h"
#include "shell/shell.h"
#include "updater/updater.h"

namespace quarn::updater {
namespace {

using host::Json;

// Serves the updater plug-in commands. A check reads the update document and, when it offers a
// newer version for this target, records a Found under a fresh rid. The download, install and
// download_and_install commands look that record up by rid, stream and verify the package and
// replace the executable. The Updater is built when the registry provides its state and is
// published through a Slot, which each handler reads before handing its work to the blocking pool.
struct Found {
    std::string version;
    std::string url;
    std::string signature;  // the .minisig file's text
    std::optional<std::string> package;  // verified, once downloaded
};

// mutex guards found and next_rid; rids start at 1, so the 0 a handler uses when no rid is given
// never names an update.
class Updater {
public:
    static constexpr std::string_view kStateName = "Updater";
    // client is built from the member, not the parameter, because the parameter has already been
    // moved into the member.
    explicit Updater(Settings settings) : settings(std::move(settings)), client(this->settings.client) {}

    Settings settings;
    net::HttpClient client;
    std::mutex mutex;
    std::map<std::uint64_t, Found> found;
    std::uint64_t next_rid = 1;
};

// What the plug-in's handlers reach: the application (for channels and the blocking pool) and the
// updater, from start-up until exit.
struct Slot {
    // Guards app and updater; handlers copy both out under it and work on the copies.
    std::mutex mutex;
    std::optional<host::AppHandle> app;
    std::shared_ptr<Updater> updater;
};

class ReleaseAtExit {
public:
    explicit ReleaseAtExit(std::shared_ptr<Slot> slot) : m_slot(std::move(slot)) {}
    // The running services hold this object, so at exit it clears app and later commands are
    // rejected; updater stays set.
    ~ReleaseAtExit() {
        std::lock_guard lock(m_slot->mutex);
        m_slot->app.reset();
    }

private:
    std::shared_ptr<Slot> m_slot;
};

// Applied to the endpoint, to the package URL and to the final URL of each answer, so a redirect
// cannot leave https.
Result<void> require_https(std::string_view url) {
    if (!url.starts_with("https://")) return fail(fmt::format("updates are fetched over https only, not from {}", url));
    return {};
}

// An absent key and a non-string value both give an empty string.
std::string text_of(const nlohmann::json& document, std::string_view key) {
    auto it = document.find(key);
    return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<Json> check(Updater& updater) {
    const Settings& settings = updater.settings;
    TRY(require_https(settings.endpoint));
    net::HttpRequest request;
    request.url = settings.endpoint;
    request.redirects = net::RedirectPolicy::follow(5);
    request.max_response_bytes = 1 << 20;
    auto response = updater.client.send(std::move(request));
    if (!response) return fail(fmt::format("cannot reach the update server: {}", response.error().text));
    TRY(require_https(response->url));
    // A 204, or an offered version that is not newer, answers JSON null rather than an error.
    if (response->status == 204) return nullptr;
    if (response->status != 200) return fail(fmt::format("the update server answered {}", response->status));
    auto document = nlohmann::json::parse(response->body, nullptr, false);
    if (!document.is_object()) return fail("the update server's answer is not an update document");
    std::string version = text_of(document, "version");
    // "v1.5.0" is compared as 1.5.0: it is newer than a current 1.4.0, so it is kept, but equal to
    // a current 1.5.0, which answers null.
    if (version.starts_with('v')) version.erase(0, 1);
    auto offered = config::parse_semver(version);
    auto current = config::parse_semver(settings.current_version);
    if (!offered) return fail(fmt::format("the update server offers an invalid version \"{}\"", version));
    if (!current) return fail(current.error());
    if (config::compare_semver(*offered, *current) <= 0) return nullptr;
    // Without a platforms object, the top-level document holds url and signature; with one, the
    // entry named by settings.target must be an object.
    const nlohmann::json* platform = &document;
    if (auto platforms = document.find("platforms"); platforms != document.end() && platforms->is_object()) {
        auto entry = platforms->find(settings.target);
        if (entry == platforms->end() || !entry->is_object())
            return fail(fmt::format("the update {} has no package for {}", version, settings.target));
        platform = &*entry;
    }
    Found update{version, text_of(*platform, "url"), {}, {}};
    TRY(require_https(update.url));
    auto signature = text_of(*platform, "signature");
    // The signature is the base64 of the .minisig file.
    std::string decoded = core::base64_decode(signature).value_or("");
    // A failed decode and an empty decode both end here, so a Found never lacks signature text.
    if (decoded.empty()) return fail(fmt::format("the update {} has no valid signature", version));
    update.signature = std::move(decoded);

    std::lock_guard lock(updater.mutex);
    std::uint64_t rid = updater.next_rid++;
    updater.found.emplace(rid, std::move(update));
    Json answer = Json::object();
    answer["rid"] = rid;
    answer["version"] = version;
    answer["currentVersion"] = settings.current_version;
    // Each is null when its key is missing, and an empty string when the key is present but not a
    // string.
    answer["date"] = document.contains("pub_date") ? Json(text_of(document, "pub_date")) : Json(nullptr);
    answer["body"] = document.contains("notes") ? Json(text_of(document, "notes")) : Json(nullptr);
    return answer;
}

// The package, read as it arrives with its progress on the channel, then verified.
Result<std::string> download(Updater& updater, const Found& update, const std::optional<host::Channel>& channel) {
    // With no channel nothing is sent, and a failed send is ignored.
    auto tell = [&](const Json& message) {
        if (channel) (void)channel->send(message);
    };
    net::HttpRequest request;
    request.url = update.url;
    request.redirects = net::RedirectPolicy::follow(5);
    request.max_response_bytes = updater.settings.max_package_bytes;
    std::promise<net::HttpResult<net::HttpStreamResponse>> opened;
    auto head = opened.get_future();
    // The promise turns the callback into a blocking wait on this pool thread; head.get() keeps
    // the promise alive until the callback has set it.
    updater.client.open(std::move(request), [&opened](auto result) { opened.set_value(std::move(result)); });
    auto response = head.get();
    if (!response) return fail(fmt::format("the update could not be downloaded: {}", response.error().text));
    TRY(require_https(response->head.url));
    if (response->head.status != 200)
        return fail(fmt::format("the update could not be downloaded: the server answered {}", response->head.status));
    Json length = nullptr;
    if (auto announced = response->head.header("Content-Length")) {
        // A non-numeric Content-Length parses as 0; one above max_package_bytes fails before any
        // body is read.
        std::uint64_t bytes = std::strtoull(announced->c_str(), nullptr, 10);
        if (bytes > updater.settings.max_package_bytes) return fail("the update package is larger than allowed");
        length = bytes;
    }
    tell(Json{{"event", "Started"}, {"data", Json{{"contentLength", length}}}});
    std::string package;
    while (true) {
        std::promise<net::HttpBodyStream::Piece> next;
        auto arrived = next.get_future();
        // An error piece fails the download and an empty piece ends the body; otherwise the bytes
        // are appended and their count is reported.
        response->body->read([&next](net::HttpBodyStream::Piece piece) { next.set_value(std::move(piece)); });
        auto piece = arrived.get();
        if (!piece) return fail(fmt::format("the update could not be downloaded: {}", piece.error().text));
        if (!*piece) break;
        package += **piece;
        tell(Json{{"event", "Progress"}, {"data", Json{{"chunkLength", (*piece)->size()}}}});
    }
    tell(Json{{"event", "Finished"}});
    // Verification runs once the whole package is in memory; a refused package is never returned,
    // so it is never stored.
    auto key = TRY(parse_public_key(updater.settings.pubkey));
    if (auto verified = verify_signature(key, update.signature, package); !verified)
        return fail(fmt::format("the update was refused: {}", verified.error()));
    return package;
}

enum class Step { download, install, both };

// The record is copied under the lock, so downloading and installing run without holding it.
Result<Json> download_or_install(Updater& updater, std::uint64_t rid, Step step, const std::optional<host::Channel>& channel) {
    Found update;
    {
        std::lock_guard lock(updater.mutex);
        auto it = updater.found.find(rid);
        if (it == updater.found.end()) return fail("no such update: check for updates again");
        update = it->second;
    }
    if (step != Step::install) {
        // Step::download stores the package back only if the rid still exists; Step::both installs
        // it straight from the local copy.
        update.package = TRY(download(updater, update, channel));
        if (step == Step::download) {
            std::lock_guard lock(updater.mutex);
            if (auto it = updater.found.find(rid); it != updater.found.end()) it->second.package = update.package;
            return nullptr;
        }
    }
    if (!update.package) return fail("the update has not been downloaded yet");
    TRY(install_package(updater.settings.executable, *update.package));
    logging::info("updater", "installed version {} at {}", update.version, updater.settings.executable.string());
    // After an install succeeds the rid is forgotten, so repeating the install reports no such
    // update.
    std::lock_guard lock(updater.mutex);
    updater.found.erase(rid);
    return nullptr;
}

}  // namespace

// Only the first configured endpoint is used. With no updater entry, endpoint and pubkey stay
// empty, and a failed path lookup leaves executable empty.
Settings built_in_settings() {
    Settings settings;
    const auto plugins = config::app_settings().plugins;
    if (auto it = plugins.find("updater"); it != plugins.end()) {
        const auto& updater = it->second;
        if (updater.contains("endpoints") && !updater["endpoints"].empty()) settings.endpoint = updater["endpoints"][0].get<std::string>();
        settings.pubkey = updater.value("pubkey", std::string());
    }
    settings.current_version = std::string(config::kAppVersion);
    settings.executable = running_program_path().value_or(std::filesystem::path());
    return settings;
}

void register_commands_with(shell::Registry& registry, Settings settings) {
    auto slot = std::make_shared<Slot>();
    // Runs when the registry builds the Updater state, publishing app and updater to the slot that
    // every handler shares.
    registry.provide_state<Updater>([slot, settings](const host::AppHandle& app) {
        auto updater = std::make_shared<Updater>(settings);
        std::lock_guard lock(slot->mutex);
        slot->app = app;
        slot->updater = updater;
        if (auto services = app.state<shell::RunningServices>()) services->keep(std::make_shared<ReleaseAtExit>(slot));
        return updater;
    });
    for (std::string_view name : {"check", "download", "install", "download_and_install"}) {
        std::string command(name);
        registry.bind_plugin_command(fmt::format("plugin:updater|{}", name), [slot, command](shell::Call call) {
            std::optional<host::AppHandle> app;
            std::shared_ptr<Updater> updater;
            {
                std::lock_guard lock(slot->mutex);
                app = slot->app;
                updater = slot->updater;
            }
            // Rejects before the state exists and after exit has cleared app.
            if (!app || !updater) return call.reply.reject("the updater is not running");
            const auto* args = std::get_if<json::Json>(&call.body);
            std::uint64_t rid = 0;
            std::optional<host::Channel> channel;
            if (args && args->is_object()) {
                // rid is read only from an unsigned number, and onEvent only when it parses as a
                // channel reference; otherwise rid stays 0 and no events are sent.
                if (auto it = args->find("rid"); it != args->end() && it->is_number_unsigned()) rid = it->get<std::uint64_t>();
                if (auto it = args->find("onEvent"); it != args->end() && it->is_string())
                    if (auto id = host::Channel::parse_reference(it->get<std::string>()))
                        channel.emplace(*app, call.window_label.value_or(""), *id);
            }
            // check ignores step; the other three names each map to their own Step.
            Step step = command == "download" ? Step::download : command == "install" ? Step::install : Step::both;
            // The task captures copies, the shared updater among them, so nothing it uses belongs
            // to the handler's frame.
            app->runtime().spawn_blocking([updater, command, rid, step, channel, reply = call.reply] {
                reply.settle(command == "check" ? check(*updater) : download_or_install(*updater, rid, step, channel));
            });
        });
    }
}

void register_commands(shell::Registry& registry) { register_commands_with(registry, built_in_settings()); }

}  // namespace quarn::updater
