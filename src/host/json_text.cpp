// Writing what the host sends out as JSON text. Byte arrays travel as binary values inside the
// host and become arrays of numbers only here, written from a table, so an artifact of 32 MiB
// never turns into 32 Mi nodes on its way out.

#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

#include "host/host.h"

namespace quarn::host {
namespace {

// Each byte's digits followed by a comma, and how many of those characters there are.
struct ByteText {
    std::array<char, 4> text{};
    std::uint8_t length = 0;
};

constexpr std::array<ByteText, 256> make_byte_texts() {
    std::array<ByteText, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        ByteText& entry = table[value];
        unsigned at = 0;
        if (value >= 100) entry.text[at++] = static_cast<char>('0' + value / 100);
        if (value >= 10) entry.text[at++] = static_cast<char>('0' + value / 10 % 10);
        entry.text[at++] = static_cast<char>('0' + value % 10);
        entry.text[at++] = ',';
        entry.length = static_cast<std::uint8_t>(at);
    }
    return table;
}

constexpr std::array<ByteText, 256> kByteTexts = make_byte_texts();

bool holds_binary(const Json& value) {
    switch (value.type()) {
        case Json::value_t::binary:
            return true;
        case Json::value_t::object:
        case Json::value_t::array:
            for (const auto& item : value)
                if (holds_binary(item)) return true;
            return false;
        default:
            return false;
    }
}

// As dump() writes compactly, with binary values as arrays of their bytes.
void write(std::string& out, const Json& value, Json::error_handler_t on_bad_text) {
    switch (value.type()) {
        case Json::value_t::binary:
            append_byte_array(out, value.get_binary());
            return;
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ',';
                first = false;
                out += Json(key).dump(-1, ' ', false, on_bad_text);
                out += ':';
                write(out, item, on_bad_text);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                write(out, item, on_bad_text);
            }
            out += ']';
            return;
        }
        default:
            out += value.dump(-1, ' ', false, on_bad_text);
    }
}

std::string json_text(const Json& value, Json::error_handler_t on_bad_text) {
    if (!holds_binary(value)) return value.dump(-1, ' ', false, on_bad_text);
    std::string out;
    write(out, value, on_bad_text);
    return out;
}

}  // namespace

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        out += "[]";
        return;
    }
    const std::size_t start = out.size();
    // Each byte takes at most four characters with its comma; the last comma becomes the bracket.
    out.resize_and_overwrite(start + 1 + bytes.size() * 4, [&](char* data, std::size_t) {
        char* at = data + start;
        *at++ = '[';
        for (std::uint8_t byte : bytes) {
            const ByteText& entry = kByteTexts[byte];
            std::memcpy(at, entry.text.data(), 4);
            at += entry.length;
        }
        at[-1] = ']';
        return static_cast<std::size_t>(at - data);
    });
}

Result<std::string> to_json_text(const Json& value) {
    try {
        return json_text(value, Json::error_handler_t::strict);
    } catch (const Json::exception& error) {
        return fail(error.what());
    }
}

std::string to_json_text_lossy(const Json& value) { return json_text(value, Json::error_handler_t::replace); }

}  // namespace quarn::host
