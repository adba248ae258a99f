// The pieces of a signed upload: the recording's audio file, the object's URL, the Date text and
// the header signature.
#include <array>
#include <ctime>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/paths.h"
#include "store/store.h"
#include "sync_upload/sync_upload.h"

namespace quarn::sync_upload {

// Every key is required, so one missing key fails the whole decode.
Result<void> decode(const json::Value& value, SignedOssPut& put) {
    return json::decode_struct(value, "SignedOssPut",
                               {json::required("recordId", put.record_id), json::required("bucket", put.bucket),
                                json::required("endpoint", put.endpoint), json::required("objectKey", put.object_key),
                                json::required("accessKeyId", put.access_key_id),
                                json::required("accessKeySecret", put.access_key_secret),
                                json::required("securityToken", put.security_token),
                                json::required("contentType", put.content_type)});
}

// Fields are checked in this order, and the first with a CR or LF is the one named.
Result<void> check_ticket(const SignedOssPut& put) {
    const std::pair<std::string_view, const std::string*> fields[] = {
        {"recordId", &put.record_id},          {"bucket", &put.bucket},
        {"endpoint", &put.endpoint},           {"objectKey", &put.object_key},
        {"accessKeyId", &put.access_key_id},   {"accessKeySecret", &put.access_key_secret},
        {"securityToken", &put.security_token}, {"contentType", &put.content_type}};
    // Only CR and LF are looked for; other control characters pass.
    for (const auto& [key, value] : fields)
        if (value->find_first_of("\r\n") != std::string::npos)
            return fail(fmt::format("上传凭证的 {} 含有换行符", key));
    return {};
}

Result<fs::path> source_audio(const platform::Paths& paths, std::string_view record_id) {
    // A store error fails through TRY, while a record that is not found gets its own message.
    auto record = TRY(local_store::find_record(paths, "local-transcriptions", record_id));
    if (!record) return fail("本地记录不存在");
    auto source = record->find("sourcePath");
    if (source == record->end() || !source->is_string()) return fail("本地记录缺少音频路径");
    fs::path path = source->get<std::string>();
    std::error_code error;
    // An empty path, a folder, a missing file or an error from the check are all refused alike.
    if (path.empty() || !fs::is_regular_file(path, error)) return fail("本地音频文件不存在或已被清理");
    return path;
}

Result<std::uint64_t> audio_size(const platform::Paths& paths, std::string_view record_id) {
    fs::path path = TRY(source_audio(paths, record_id));
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    // This size is read separately from the existence check in source_audio, so a file removed in
    // between fails here with the OS error text.
    if (error) return fail(os_error_text(error));
    return static_cast<std::uint64_t>(size);
}

Result<std::string> object_url(std::string_view bucket, std::string_view endpoint, std::string_view object_key) {
    // The trailing slash makes the path exactly "/", which the check below relies on to spot a
    // path smuggled in through the endpoint.
    const std::string base = fmt::format("https://{}.{}/", bucket, endpoint);
    auto parsed = boost::urls::parse_uri(base);
    if (!parsed) return fail(fmt::format("OSS 上传地址无效（{} / {}）：{}", bucket, endpoint, parsed.error().message()));
    // Only a host (and port) may come from the ticket: credentials, a path, a query or a fragment
    // in it would send the recording somewhere else than "<bucket>.<endpoint>".
    if (parsed->has_userinfo() || parsed->encoded_path() != "/" || parsed->has_query() || parsed->has_fragment() ||
        parsed->encoded_host().empty())
        return fail("OSS 上传地址无效");
    // The URL starts from base without its final slash, and each kept piece then adds "/" and its
    // encoded text.
    std::string url = base;
    url.pop_back();
    std::size_t start = 0;
    // For example, key "/a/./b/" splits into "", "a", ".", "b", "". The leading empty piece and
    // "." are dropped, and the trailing empty piece keeps a final slash, giving the path "/a/b/".
    // A ".." piece is dropped, not resolved.
    for (bool first = true;; first = false) {
        const std::size_t slash = object_key.find('/', start);
        const std::string_view piece = object_key.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (piece != "." && piece != ".." && !(first && piece.empty())) url += "/" + core::percent_encode_segment(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // A key that keeps no piece, such as "", "." or "..", still ends with the root slash.
    if (url.size() == base.size() - 1) url += '/';
    return url;
}

std::string http_date(std::chrono::system_clock::time_point time) {
    static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // gmtime_r gives UTC, so the text does not depend on the local time zone, and the names come
    // from the tables, not the locale.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(utc.tm_wday)], utc.tm_mday,
                       kMonths[static_cast<std::size_t>(utc.tm_mon)], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                       utc.tm_sec);
}

std::string sign_put(std::string_view access_key_secret, std::string_view content_type, std::string_view date,
                     std::string_view security_token, std::string_view bucket, std::string_view object_key) {
    // The key here is the raw object_key, while object_url drops "." and ".." pieces and encodes
    // the rest; the signature is over this unencoded form.
    const std::string to_sign =
        fmt::format("PUT\n\n{}\n{}\nx-oss-security-token:{}\n/{}/{}", content_type, date, security_token, bucket, object_key);
    // The secret is used only as the HMAC key and never appears in the returned text.
    return core::base64_encode(core::hmac_sha1(access_key_secret, to_sign));
}

}  // namespace quarn::sync_upload
