/*
 * Maps a file name to a MIME type by its extension. The extension is folded to lower case and
 * looked up by binary search in a sorted table. A name with no extension, or one the table lacks,
 * gets application/octet-stream. The string views returned point into static data, so they stay
 * valid for the whole program.
 */
#include <algorithm>
#include <array>
#include <utility>

#include "local_media/local_media_parts.h"

namespace quarn::local_media {
namespace {

using Row = std::pair<std::string_view, std::string_view>;

// The web's usual extension table, narrowed to what local media and common documents meet;
// sorted by extension for the binary search.
constexpr auto kTypes = std::to_array<Row>({
    {"3g2", "video/3gpp2"}, {"3gp", "video/3gpp"}, {"aac", "audio/aac"}, {"ac3", "audio/ac3"},
    {"aif", "audio/aiff"}, {"aifc", "audio/aiff"}, {"aiff", "audio/aiff"}, {"amr", "audio/amr"},
    {"apng", "image/apng"}, {"asf", "video/x-ms-asf"}, {"au", "audio/basic"}, {"avi", "video/x-msvideo"},
    {"avif", "image/avif"}, {"bmp", "image/bmp"}, {"caf", "audio/x-caf"}, {"css", "text/css"},
    {"csv", "text/csv"}, {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"flac", "audio/flac"}, {"flv", "video/x-flv"}, {"gif", "image/gif"}, {"gz", "application/gzip"},
    {"heic", "image/heic"}, {"heif", "image/heif"}, {"htm", "text/html"}, {"html", "text/html"},
    {"ico", "image/x-icon"}, {"img", "application/octet-stream"}, {"jfif", "image/jpeg"}, {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"}, {"js", "application/javascript"}, {"json", "application/json"},
    {"jsonl", "application/jsonl"}, {"kar", "audio/midi"}, {"log", "text/plain"}, {"m3u", "audio/x-mpegurl"},
    {"m3u8", "application/vnd.apple.mpegurl"}, {"m4a", "audio/m4a"}, {"m4b", "audio/mp4"}, {"m4v", "video/x-m4v"},
    {"md", "text/markdown"}, {"mid", "audio/midi"}, {"midi", "audio/midi"}, {"mjs", "application/javascript"},
    {"mka", "audio/x-matroska"}, {"mkv", "video/x-matroska"}, {"mov", "video/quicktime"}, {"mp2", "audio/mpeg"},
    {"mp3", "audio/mpeg"}, {"mp4", "video/mp4"}, {"mp4a", "audio/mp4"}, {"mpeg", "video/mpeg"}, {"mpg", "video/mpeg"},
    {"mpga", "audio/mpeg"}, {"oga", "audio/ogg"}, {"ogg", "audio/ogg"}, {"ogv", "video/ogg"}, {"opus", "audio/ogg"},
    {"otf", "font/otf"}, {"pcm", "audio/L16"}, {"pdf", "application/pdf"}, {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rtf", "application/rtf"}, {"snd", "audio/basic"}, {"srt", "application/x-subrip"}, {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"}, {"tar", "application/x-tar"}, {"tif", "image/tiff"}, {"tiff", "image/tiff"},
    {"ts", "video/mp2t"}, {"ttf", "font/ttf"}, {"txt", "text/plain"}, {"vtt", "text/vtt"}, {"wasm", "application/wasm"},
    {"wav", "audio/wav"}, {"wave", "audio/wav"}, {"weba", "audio/webm"}, {"webm", "video/webm"},
    {"webp", "image/webp"}, {"wma", "audio/x-ms-wma"}, {"wmv", "video/x-ms-wmv"}, {"woff", "font/woff"},
    {"woff2", "font/woff2"}, {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}, {"xml", "text/xml"},
    {"zip", "application/zip"},
});

// The binary search below depends on this ordering. A row added out of order fails the build
// rather than silently making some lookups miss.
static_assert(std::ranges::is_sorted(kTypes, {}, &Row::first));

constexpr std::string_view kUnknown = "application/octet-stream";

}  // namespace

std::string_view content_type_for(const fs::path& file) {
    // Only the last path component is used, so dots in directory names never count as an
    // extension.
    const std::string name = file.filename().string();
    const std::size_t dot = name.rfind('.');
    // The last dot decides: "a.tar.gz" gives "gz". A leading dot, as in ".wav", means no
    // extension, and a trailing dot gives an empty extension that no row matches.
    if (dot == std::string::npos || dot == 0) return kUnknown;
    std::string extension = name.substr(dot + 1);
    // The folding is ASCII-only and does not depend on the locale: "Song.MP3" becomes "mp3" and
    // maps to audio/mpeg. Bytes outside A–Z stay as they are.
    std::ranges::transform(extension, extension.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    auto found = std::ranges::lower_bound(kTypes, extension, {}, &Row::first);
    // lower_bound lands on the first row not less than the extension, which may be a neighbour.
    // "mp" lands on "mp2", so the equality check is what sends it to the fallback.
    return found != kTypes.end() && found->first == extension ? found->second : kUnknown;
}

}  // namespace quarn::local_media
