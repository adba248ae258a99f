// App registration by device authorisation against the accounts service (RFC 8628's answers, the
// platform's form posts).
#include "feishu/registration.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "net/http_async.h"
#include "net/http_client.h"
#include "store/secrets.h"

namespace quarn::feishu::registration {
namespace {

constexpr std::chrono::seconds kConnectLimit{10};
constexpr std::chrono::seconds kRequestLimit{15};
// Answers larger than 1 MiB are not accepted.
constexpr std::uint64_t kMaxAnswerBytes = 1u << 20;
// Added to the pacing interval on each slow_down answer, e.g. 5 becomes 10 and then 15.
constexpr std::uint64_t kSlowDownSecs = 5;

// device_code and verification_uri_complete are required, so a begin answer lacking either fails
// to decode. The two optional numbers get their defaults and floors in begin.
struct BeginAnswer {
    std::string device_code;
    std::string verification_uri_complete;
    std::optional<std::uint64_t> interval;
    std::optional<std::uint64_t> expires_in;
};
Result<void> decode(const json::Value& value, BeginAnswer& answer) {
    return json::decode_struct(value, "BeginResponse",
                               {json::required("device_code", answer.device_code),
                                json::required("verification_uri_complete", answer.verification_uri_complete),
                                json::optional("interval", answer.interval),
                                json::optional("expires_in", answer.expires_in)});
}

struct UserInfo {
    std::optional<std::string> tenant_brand;
};
Result<void> decode(const json::Value& value, UserInfo& info) {
    return json::decode_struct(value, "UserInfo", {json::optional("tenant_brand", info.tenant_brand)});
}

// Every field is optional because one answer carries either the new app's credentials or an error
// code, and an answer with neither is treated as pending.
struct PollAnswer {
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;
    std::optional<UserInfo> user_info;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
};
Result<void> decode(const json::Value& value, PollAnswer& answer) {
    return json::decode_struct(value, "PollResponse",
                               {json::optional("client_id", answer.client_id),
                                json::optional("client_secret", answer.client_secret),
                                json::optional("user_info", answer.user_info),
                                json::optional("error", answer.error),
                                json::optional("error_description", answer.error_description)});
}

// Form encoding: percent-encoding with a blank as "+".
std::string form_value(std::string_view text) { return core::replace_all(core::percent_encode(text), "%20", "+"); }

// Fields are joined with '&' in the given order, with both names and values encoded. For example,
// {{"action","poll"},{"device_code","a b"}} gives "action=poll&device_code=a+b".
std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        body += form_value(name) + "=" + form_value(value);
    }
    return body;
}

// One form post to the accounts service; the answer read whatever its status.
template <typename Answer>
core::Task<Result<Answer>> exchange(net::HttpClient& client, std::string base_url, std::string body,
                                    std::string_view operation) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = base_url + std::string(kPath);
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = std::move(body);
    // No redirects are followed, so the form carrying the device code goes only to base_url.
    request.redirects = net::RedirectPolicy::none();
    request.timeouts = {.connect = kConnectLimit, .total = kRequestLimit};
    request.max_response_bytes = kMaxAnswerBytes;
    auto sending = net::send_async(client, std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) co_return fail(fmt::format("Feishu registration {} failed: {}", operation, sent.error().text));
    // A non-JSON body, such as an error page sent with a failing status, becomes a "response is
    // not JSON" error naming the operation.
    auto answer = json::decode_text<Answer>(sent->body);
    if (!answer) co_return fail(fmt::format("Feishu registration {} response is not JSON: {}", operation, answer.error()));
    co_return std::move(*answer);
}

core::Task<Result<PollAnswer>> poll_request(net::HttpClient& client, std::string base_url, std::string device_code) {
    auto asking = exchange<PollAnswer>(client, std::move(base_url), form({{"action", "poll"}, {"device_code", device_code}}), "poll");
    co_return co_await std::move(asking);
}

// The verification page must be an https address; the user's browser opens it.
Result<std::string> verification_url(const std::string& given) {
    static constexpr std::string_view kScheme = "https://";
    const bool https = given.size() > kScheme.size() &&
                       std::equal(kScheme.begin(), kScheme.end(), given.begin(),
                                  [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
    if (!https) return fail(fmt::format("Feishu registration URL is invalid: not an https address: {}", given));
    const std::string_view rest = std::string_view(given).substr(kScheme.size());
    const auto host_end = rest.find_first_of("/?#");
    if (host_end == 0 || rest.substr(0, host_end).find('@') != std::string_view::npos)
        return fail(fmt::format("Feishu registration URL is invalid: no host in {}", given));
    // Any space, control character or DEL anywhere in the address rejects it.
    for (unsigned char c : given)
        if (c <= ' ' || c == 0x7f) return fail(fmt::format("Feishu registration URL is invalid: unexpected character in {}", given));
    return given;
}

// The parameters go after any the address already has, before its fragment.
std::string with_query(const std::string& url, const std::string& added) {
    const auto fragment = url.find('#');
    std::string base = url.substr(0, fragment);
    const std::string tail = fragment == std::string::npos ? std::string() : url.substr(fragment);
    if (base.find('?') == std::string::npos)
        base += '?';
    else if (!base.ends_with('?') && !base.ends_with('&'))
        base += '&';
    return base + added + tail;
}

bool is_lark(const std::optional<UserInfo>& info) {
    // Only a four-character brand is compared. It is lowercased first, so "LARK" and "Lark" both
    // match.
    if (!info || !info->tenant_brand || info->tenant_brand->size() != 4) return false;
    std::string brand = *info->tenant_brand;
    for (char& c : brand)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return brand == "lark";
}

// Stores the new app's secret and id, enables the bot and restarts it.
Result<FeishuConfig> store_credentials(const host::AppHandle& app, FeishuHandle& handle, std::string_view client_id,
                                       std::string_view client_secret) {
    // The secret is written before the config. If a later step fails, the new secret is already
    // stored while the config still holds the old app id.
    TRY(secrets::set_secret(handle.credentials(), secrets::kFeishuAppSecretAccount, core::trim_white_space(client_secret)));
    // The existing config is loaded so its other fields keep their values; only app_id and enabled
    // change.
    FeishuConfig config = TRY(load_config(app.paths(), handle.credentials()));
    config.app_id = std::string(core::trim_white_space(client_id));
    config.enabled = true;
    TRY(write_config(app.paths(), config));
    FeishuConfig stored = TRY(load_config(app.paths(), handle.credentials()));
    restart_bot(app, handle);
    return stored;
}

// A missing registration is reported as a failed status, not as an error result.
PollResult no_registration() { return {.status = "failed", .interval_secs = 0, .error = "no active registration"}; }

}  // namespace

OrderedJson to_json(const BeginResult& result) {
    OrderedJson json;
    json["url"] = result.url;
    json["expiresInSecs"] = result.expires_in_secs;
    json["intervalSecs"] = result.interval_secs;
    return json;
}

OrderedJson to_json(const PollResult& result) {
    OrderedJson json;
    json["status"] = result.status;
    json["intervalSecs"] = result.interval_secs;
    // A missing error or config is written as null, so the front end always sees both keys.
    json["error"] = result.error ? OrderedJson(*result.error) : OrderedJson(nullptr);
    json["config"] = result.config ? config_to_json(*result.config) : OrderedJson(nullptr);
    return json;
}

core::Task<Result<BeginResult>> begin(std::shared_ptr<FeishuHandle> handle, std::optional<std::string> name,
                                      std::optional<std::string> description) {
    // Each registration gets its own client with the handle's extra CA certificates. The client is
    // kept in the pending registration so every poll reuses it.
    net::HttpClientOptions options;
    options.extra_ca_pem = handle->services().extra_ca_pem;
    auto client = std::make_shared<net::HttpClient>(std::move(options));
    const std::string base_url = handle->services().endpoints.feishu_accounts;
    auto asking = exchange<BeginAnswer>(*client, base_url,
                                        form({{"action", "begin"},
                                              {"archetype", "PersonalAgent"},
                                              {"auth_method", "client_secret"},
                                              {"request_user_info", "open_id"}}),
                                        "begin");
    auto answer = co_await std::move(asking);
    if (!answer) co_return fail(std::move(answer).error());
    // A missing expires_in gives 600 and anything below 60 is raised to 60. A missing interval
    // gives 5 and 0 becomes 1.
    BeginResult result{.expires_in_secs = std::max<std::uint64_t>(answer->expires_in.value_or(600), 60),
                       .interval_secs = std::max<std::uint64_t>(answer->interval.value_or(5), 1)};
    // The address is validated before the registration is stored. A bad address therefore fails
    // begin and leaves any earlier pending registration in place.
    auto url = verification_url(answer->verification_uri_complete);
    if (!url) co_return fail(std::move(url).error());
    // The fixed tags come first, then name and desc only when non-blank, trimmed and form-encoded.
    // For example, a name of " My Bot " adds "&name=My+Bot".
    std::string added = form({{"from", "sdk"}, {"source", "quarn-desktop"}, {"tp", "sdk"}});
    for (const auto& [key, value] : {std::pair{"name", name}, std::pair{"desc", description}}) {
        if (!value || core::is_blank_text(*value)) continue;
        added += "&" + form({{key, core::trim_white_space(*value)}});
    }
    result.url = with_query(*url, added);
    // A registration still pending is dropped.
    handle->set_registration(PendingRegistration{.device_code = std::move(answer->device_code),
                                                 .base_url = base_url,
                                                 .client = std::move(client),
                                                 .interval_secs = result.interval_secs});
    co_return result;
}

core::Task<Result<PollResult>> poll(host::AppHandle app, std::shared_ptr<FeishuHandle> handle) {
    // A copy: no lock is held across the exchange, and a cancel meanwhile leaves this poll its own.
    std::optional<PendingRegistration> pending = handle->registration();
    if (!pending) co_return no_registration();
    auto asking = poll_request(*pending->client, pending->base_url, pending->device_code);
    auto answer = co_await std::move(asking);
    if (!answer) co_return fail(std::move(answer).error());

    const std::string& lark = handle->services().endpoints.lark_accounts;
    // When the answer names a Lark tenant and this poll did not already ask the Lark service, the
    // stored base URL is switched so later polls go there directly. This poll is then repeated
    // there, and the first answer is discarded.
    if (is_lark(answer->user_info) && pending->base_url != lark) {
        handle->update_registration(pending->device_code, [&](PendingRegistration& slot) { slot.base_url = lark; });
        auto again = poll_request(*pending->client, lark, pending->device_code);
        answer = co_await std::move(again);
        if (!answer) co_return fail(std::move(answer).error());
    }

    // The interval comes from the copy taken at the start, so a slow_down recorded by another poll
    // meanwhile is not seen here.
    const std::uint64_t interval = pending->interval_secs;
    if (answer->client_id && answer->client_secret) {
        // Taken first, so a repeated poll never stores the credentials and restarts the bot again.
        if (!handle->take_registration(pending->device_code)) co_return no_registration();
        // The registration is already taken at this point, so a failure to store the credentials
        // ends it.
        auto stored = store_credentials(app, *handle, *answer->client_id, *answer->client_secret);
        if (!stored) co_return fail(std::move(stored).error());
        co_return PollResult{.status = "success", .interval_secs = interval, .config = std::move(*stored)};
    }
    const std::optional<std::string>& error = answer->error;
    // An answer with neither credentials nor an error code also counts as pending.
    if (!error || *error == "authorization_pending") co_return PollResult{.status = "pending", .interval_secs = interval};
    if (*error == "slow_down") {
        const std::uint64_t slower = interval + kSlowDownSecs;
        // The longer interval is stored, so later pending answers report it too, and it grows
        // again on each further slow_down.
        handle->update_registration(pending->device_code, [&](PendingRegistration& slot) { slot.interval_secs = slower; });
        co_return PollResult{.status = "pending", .interval_secs = slower};
    }
    // Every other answer ends the registration.
    handle->take_registration(pending->device_code);
    if (*error == "access_denied")
        co_return PollResult{.status = "denied", .interval_secs = interval, .error = answer->error_description};
    if (*error == "expired_token")
        co_return PollResult{.status = "expired", .interval_secs = interval, .error = answer->error_description};
    // An unknown code is reported with its description when there is one. For example, code "x"
    // with description "y" gives "x: y".
    co_return PollResult{.status = "failed",
                         .interval_secs = interval,
                         .error = answer->error_description ? fmt::format("{}: {}", *error, *answer->error_description) : *error};
}

// Storing nullopt clears the pending registration; a later poll then reports "no active
// registration".
void cancel(FeishuHandle& handle) { handle.set_registration(std::nullopt); }

}  // namespace quarn::feishu::registration
