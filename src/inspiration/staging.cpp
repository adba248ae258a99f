// Staged images (pasted bytes and picked files, kept until a save takes them or the next start)
// and the local-media addresses of staged images and of a note's memo and images.

#include <fstream>

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "inspiration/inspiration.h"
#include "local_transcription/local_transcription.h"
#include "storage/storage.h"
#include "store/store.h"

namespace quarn::inspiration {
namespace {

// kMaxImageBytes >> 20 is 32, so the text always matches the limit.
std::string too_large() { return fmt::format("Image is larger than {} MB", kMaxImageBytes >> 20); }

}  // namespace

Json StagedImage::to_json() const { return {{"path", path}, {"url", url}}; }

// The first match wins. "webp" needs "RIFF" at offset 0 and "WEBP" at offset 8, and "heic" is
// given to any data of at least 13 bytes with "ftyp" at offset 4.
std::string image_extension_from_magic(std::string_view b) {
    auto starts = [&](std::string_view prefix, std::size_t at = 0) {
        return b.size() >= at + prefix.size() && b.substr(at, prefix.size()) == prefix;
    };
    const std::size_t n = b.size();
    if (n >= 3 && starts("\xFF\xD8\xFF")) return "jpg";
    if (n >= 4 && starts("\x89PNG")) return "png";
    if (n >= 4 && starts("GIF8")) return "gif";
    if (n >= 13 && starts("RIFF") && starts("WEBP", 8)) return "webp";
    if (n >= 2 && starts("BM")) return "bmp";
    if (n >= 13 && starts("ftyp", 4)) return "heic";
    return "img";
}

// path::extension keeps the dot and takes what follows the last dot. "a.JPG" gives "jpg", "a."
// gives none once the dot is erased, and a leading-dot name such as ".profile" has no extension.
std::optional<std::string> usable_extension(const fs::path& path) {
    std::string extension = path.extension().string();
    if (extension.empty()) return std::nullopt;
    extension.erase(0, 1);
    if (extension.empty() || extension.size() > 128) return std::nullopt;
    for (char& c : extension) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return std::nullopt;
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return extension;
}

Result<StagedImage> stage_image_bytes(const platform::Paths& paths, std::string_view bytes, std::string_view source,
                                      std::string_view extension) {
    // An empty payload is refused before the size check. Names are "<source>-<uuid>.<extension>",
    // so two stagings never share a file.
    if (bytes.empty()) return fail("Image payload is empty");
    if (bytes.size() > kMaxImageBytes) return fail(too_large());
    const std::string name = fmt::format("{}-{}.{}", source, core::new_uuid_v4(), extension);
    const fs::path file = TRY(storage::inspiration_staging_dir(paths)) / name;
    TRY(local_store::write_atomic(file, bytes));
    // The address uses the "staging:" form of the name rather than the file path.
    return StagedImage{core::to_utf8_lossy(file.native()),
                       local_transcription::local_media_url("staging:" + name)};
}

Result<StagedImage> stage_image_from_path(const platform::Paths& paths, const fs::path& file) {
    std::error_code ec;
    // The size is checked before reading only when it can be read. Otherwise stage_image_bytes
    // enforces the limit after the read.
    const auto size = fs::file_size(file, ec);
    if (!ec && size > kMaxImageBytes) return fail(too_large());
    auto bytes = TRY(local_store::read_file_if_exists(file));
    // A file that vanished is reported with the system's text for ENOENT.
    if (!bytes) return fail(os_error_text(ENOENT));
    if (bytes->empty()) return fail("Image file is empty");
    // A usable extension on the picked path wins over the bytes, so "x.png" holding JPEG data is
    // staged as .png.
    const std::string extension = usable_extension(file).value_or(image_extension_from_magic(*bytes));
    return stage_image_bytes(paths, *bytes, "pick", extension);
}

Result<std::optional<std::string>> audio_url(const platform::Paths& paths, std::string_view id) {
    // An unknown id gives none rather than an error; the id is passed as it stands.
    if (!TRY(local_store::find_record(paths, kCollection, id))) return std::nullopt;
    return local_transcription::local_media_url(id);
}

Result<std::optional<std::string>> image_url(const platform::Paths& paths, std::string_view id,
                                             std::string_view file) {
    if (!TRY(local_store::find_record(paths, kCollection, id))) return std::nullopt;
    return local_transcription::local_media_url(fmt::format("{}/{}", id, file));
}

}  // namespace quarn::inspiration
