#pragma once
// Inspiration commands on a headless application with a fresh data folder: calls through the
// invoke path, the stored collection, and files in the media folders.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "inspiration/inspiration.h"
#include "shell/startup_test_support.h"
#include "store/store_test_support.h"

namespace quarn::inspiration {
void register_commands(shell::Registry& registry);
}

namespace quarn::inspiration::testing {

namespace fs = std::filesystem;
using nlohmann::json;

using local_store::testing::read_bytes;
using local_store::testing::write_bytes;

class InspirationTest : public shell::testing::LaunchedApp {
protected:
    InspirationTest() { register_commands(*registry); }
    void SetUp() override { ASSERT_TRUE(launch()); }

    fs::path data() const { return *application().app.paths().app_data_dir(); }
    fs::path media() const { return data() / "inspirations"; }
    fs::path staging() const { return media() / "staging"; }

    shell::ReplyOutcome invoke(const std::string& command, json body = json::object()) {
        return call(application(), command, std::move(body));
    }
    // The answer of a command that must succeed.
    json ok(const std::string& command, json body = json::object()) {
        auto answer = invoke(command, std::move(body));
        EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
        return answer.ok ? json::parse(answer.json) : json();
    }
    // The error text of a command that must fail.
    std::string error(const std::string& command, json body = json::object()) {
        auto answer = invoke(command, std::move(body));
        EXPECT_FALSE(answer.ok) << command << " answered " << answer.json;
        return answer.ok ? std::string() : json::parse(answer.json).get<std::string>();
    }
    json save(json inspiration) { return ok("inspiration_save", {{"inspiration", std::move(inspiration)}}); }
    std::vector<json> stored() const {
        fs::path index = data() / "local-inspirations" / "index.json";
        if (!fs::exists(index)) return {};
        return json::parse(read_bytes(index)).get<std::vector<json>>();
    }
    // A finished memo where the capture leaves it.
    fs::path memo(const std::string& capture = "capture-0b5c7e0e-6a51-4c0e-9a8e-5f3b1f1c2d3e") {
        fs::path file = media() / capture / "audio.wav";
        write_bytes(file, "RIFF-memo");
        return file;
    }
};

}  // namespace quarn::inspiration::testing
