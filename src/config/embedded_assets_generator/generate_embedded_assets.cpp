// Build step: embed_front_end <front-end folder> <output folder>
// Compresses every file of the front end into one Brotli stream each, lays the streams end to end
// in front_end.bin, draws the default icon into icon.rgba, and writes embedded_assets_table.cpp:
// the perfect-hash table over the paths, the script hashes, and the .incbin lines that link both
// blobs into the program as they are.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/embedded_assets_hash.h"
#include "embedded_assets_generator/default_icon_pixels.h"

namespace fs = std::filesystem;
using quarn::config::build_perfect_hash;
using quarn::config::PerfectHash;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr int kWindowBits = 22;

struct Asset {
    std::string key;
    fs::path file;
    Bytes stored;
    std::string script_hash;  // CSP hash source for scripts, empty otherwise
};

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const void* data, std::size_t size) {
    fs::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, path);
}

std::string extension_of(const std::string& key) {
    auto dot = key.rfind('.');
    if (dot == std::string::npos || key.find('/', dot) != std::string::npos) return {};
    std::string extension = key.substr(dot + 1);
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

// Files that are compressed already gain nothing from the slowest setting.
int quality_for(const std::string& key) {
    static const std::vector<std::string> kCompressed = {"woff2", "woff", "gif", "png", "jpg", "jpeg", "webp", "mp3", "mp4"};
    auto extension = extension_of(key);
    return std::find(kCompressed.begin(), kCompressed.end(), extension) != kCompressed.end() ? 5 : BROTLI_MAX_QUALITY;
}

Bytes compress(const Bytes& content, int quality) {
    Bytes out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality, kWindowBits, BROTLI_MODE_GENERIC, content.size(), content.data(), &size,
                               out.data()))
        throw std::runtime_error("brotli could not compress the content");
    out.resize(size);
    return out;
}

std::string script_hash(const Bytes& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (!EVP_Digest(content.data(), content.size(), digest, &digest_size, EVP_sha256(), nullptr))
        throw std::runtime_error("SHA-256 failed");
    std::string base64(4 * ((digest_size + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(digest_size));
    base64.resize(static_cast<std::size_t>(written));
    return "'sha256-" + base64 + "'";
}

std::vector<Asset> collect(const fs::path& root) {
    std::vector<Asset> assets;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) continue;
        Asset asset;
        asset.key = "/" + fs::relative(item.path(), root).generic_string();
        asset.file = item.path();
        assets.push_back(std::move(asset));
    }
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });
    return assets;
}

void compress_all(std::vector<Asset>& assets) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < assets.size(); i = next++) {
            Bytes content = read_file(assets[i].file);
            assets[i].stored = compress(content, quality_for(assets[i].key));
            if (extension_of(assets[i].key) == "js") assets[i].script_hash = script_hash(content);
        }
    };
    std::vector<std::jthread> workers;
    unsigned count = std::max(1u, std::min(std::thread::hardware_concurrency(), 8u));
    std::exception_ptr failure;
    std::mutex failure_lock;
    for (unsigned i = 0; i < count; ++i)
        workers.emplace_back([&] {
            try {
                work();
            } catch (...) {
                std::lock_guard lock(failure_lock);
                failure = std::current_exception();
                next = assets.size();
            }
        });
    workers.clear();
    if (failure) std::rethrow_exception(failure);
}

// A C++ string literal holding exactly these bytes.
std::string literal(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", c);
            out += escaped;
        }
    }
    return out + "\"";
}

std::string incbin_line(const fs::path& file) {
    std::string quoted;
    for (char c : fs::absolute(file).string()) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return ".incbin \"" + quoted + "\"\n";
}

std::string table_source(const std::vector<Asset>& assets, const PerfectHash& hash, const fs::path& blob,
                         const fs::path& icon) {
    std::ostringstream out;
    out << "// Generated by the build from the front end; do not edit.\n"
        << "#include \"config/embedded_assets.h\"\n\n"
        << "__asm__(" << literal(".pushsection .rodata.quarn_front_end,\"a\",@progbits\n") << "\n        "
        << literal(".balign 16\n.globl quarn_front_end_blob\n.hidden quarn_front_end_blob\nquarn_front_end_blob:\n")
        << "\n        " << literal(incbin_line(blob)) << "\n        "
        << literal(".balign 16\n.globl quarn_default_icon_rgba\n.hidden quarn_default_icon_rgba\n"
                   "quarn_default_icon_rgba:\n")
        << "\n        " << literal(incbin_line(icon)) << "\n        " << literal(".popsection\n") << ");\n\n"
        << "extern \"C\" const std::uint8_t quarn_front_end_blob[];\n"
        << "extern \"C\" const std::uint8_t quarn_default_icon_rgba[];\n\n"
        << "namespace quarn::config {\nnamespace {\n\n";

    std::vector<std::uint64_t> offsets;
    std::uint64_t offset = 0;
    for (const auto& asset : assets) {
        offsets.push_back(offset);
        offset += asset.stored.size();
    }
    if (!assets.empty()) {
        out << "constexpr AssetDisplacement kDisplacements[] = {\n";
        for (auto d : hash.displacements) out << "    {" << d.d1 << ", " << d.d2 << "},\n";
        out << "};\n\nconstexpr EmbeddedAsset kEntries[] = {\n";
        for (std::size_t key : hash.slot_keys)
            out << "    {" << literal(assets[key].key) << ", " << offsets[key] << ", " << assets[key].stored.size()
                << "},\n";
        out << "};\n\n";
    }

    std::vector<const Asset*> scripts;
    for (const auto& asset : assets)
        if (!asset.script_hash.empty()) scripts.push_back(&asset);
    std::sort(scripts.begin(), scripts.end(), [](const Asset* a, const Asset* b) {
        auto lower = [](std::string text) {
            for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return text;
        };
        auto la = lower(a->key), lb = lower(b->key);
        return la != lb ? la < lb : a->key < b->key;
    });
    if (!scripts.empty()) {
        out << "constexpr CspHash kScriptHashes[] = {\n";
        for (const Asset* script : scripts)
            out << "    {CspHashKind::script, " << literal(script->script_hash) << "},\n";
        out << "};\n\n";
    }

    out << "}  // namespace\n\n"
        << "EmbeddedAssets embedded_assets() {\n"
        << "    return EmbeddedAssets{.hash_key = " << hash.hash_key << "ull,\n"
        << "                          .displacements = " << (assets.empty() ? "{}" : "kDisplacements") << ",\n"
        << "                          .entries = " << (assets.empty() ? "{}" : "kEntries") << ",\n"
        << "                          .blob = quarn_front_end_blob,\n"
        << "                          .global_hashes = " << (scripts.empty() ? "{}" : "kScriptHashes") << ",\n"
        << "                          .page_hashes = {}};\n"
        << "}\n\n"
        << "IconImage default_window_icon() {\n"
        << "    constexpr std::uint32_t kSize = " << quarn::config::generator::kIconSize << ";\n"
        << "    return IconImage{.width = kSize, .height = kSize, .rgba = {quarn_default_icon_rgba, kSize * kSize * 4}};\n"
        << "}\n\n"
        << "}  // namespace quarn::config\n";
    return out.str();
}

void generate(const fs::path& input, const fs::path& output) {
    auto assets = collect(input);
    compress_all(assets);
    std::vector<std::string> keys;
    for (const auto& asset : assets) keys.push_back(asset.key);
    auto hash = build_perfect_hash(keys);
    if (!hash) throw std::runtime_error("no perfect hash placed every path");

    fs::create_directories(output);
    Bytes blob;
    for (const auto& asset : assets) blob.insert(blob.end(), asset.stored.begin(), asset.stored.end());
    fs::path blob_file = output / "front_end.bin", icon_file = output / "icon.rgba";
    write_file(blob_file, blob.data(), blob.size());
    auto icon = quarn::config::generator::default_icon_pixels();
    write_file(icon_file, icon.data(), icon.size());
    auto source = table_source(assets, *hash, blob_file, icon_file);
    write_file(output / "embedded_assets_table.cpp", source.data(), source.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <front-end folder> <output folder>\n", argv[0]);
        return 2;
    }
    try {
        generate(argv[1], argv[2]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "embedding the front end failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
