/*
 * Test support that runs serve_local_media for a URI and headers and collects the status, headers
 * and whole body into a ReadBack. The fixture puts staging and inspirations under the store test's
 * data folder and writes collection records as that collection's index.json.
 */
#pragma once
// A data folder with staged images, inspirations and transcription records, and a way to read a
// local-media response whole.

#include <nlohmann/json.hpp>

#include "local_media/local_media.h"
#include "store/store_test_support.h"

namespace quarn::local_media::testing {

using local_store::testing::write_bytes;
namespace fs = std::filesystem;

struct ReadBack {
    int status = 0;
    MediaHeaders headers;
    std::string body;
    bool body_failed = false;

    std::string header(std::string_view name) const {
        for (const auto& [key, value] : headers)
            if (key == name) return value;
        return "<none>";
    }
};

// Reads 8192-byte chunks until read returns 0. A failed read sets body_failed and keeps the bytes
// read so far; the cap on rounds stops a body that never ends.
inline ReadBack read_whole(MediaResponse response) {
    ReadBack back{response.status, std::move(response.headers), {}, false};
    if (!response.body) return back;
    char buffer[8192];
    for (int rounds = 0; rounds < 1'000'000; ++rounds) {
        auto got = response.body->read(buffer);
        if (!got) {
            back.body_failed = true;
            break;
        }
        if (*got == 0) break;
        back.body.append(buffer, *got);
    }
    return back;
}

class LocalMediaTest : public local_store::testing::StoreTest {
protected:
    fs::path staging() const { return data_dir() / "inspirations" / "staging"; }
    fs::path inspirations() const { return data_dir() / "inspirations"; }

    ReadBack get(std::string_view uri, MediaHeaders headers = {}) const {
        return read_whole(serve_local_media(paths(), uri, headers));
    }
    ReadBack get_range(std::string_view uri, std::string range) const {
        return get(uri, {{"Range", std::move(range)}});
    }

    void write_collection(std::string_view collection, const nlohmann::json& records) {
        write_bytes(data_dir() / collection / "index.json", records.dump(2));
    }
};

}  // namespace quarn::local_media::testing
