// Process names, configuration decoding and the texts the detector writes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "meeting_detector/phase_machine.h"
#include "meeting_detector/process_matching.h"

namespace quarn::meeting_detector {
namespace {

TEST(ProcessKey, IgnoresCaseSurroundingBlanksAndATrailingExe) {
    struct Row {
        const char* configured;
        const char* process;
        bool matches;
    };
    for (const auto& row : std::vector<Row>{{"Zoom.exe", "zoom", true},
                                            {"zoom", "ZOOM", true},
                                            {"  Teams.EXE ", "teams", true},
                                            {"teams", "teams.exe", true},
                                            {"zoom", "zoom-helper", false},
                                            {"zoo", "zoom", false},
                                            {".exe", ".exe", true},
                                            {"zoom.exe.bak", "zoom", false}}) {
        EXPECT_EQ(process_key(row.configured) == process_key(row.process), row.matches)
            << row.configured << " vs " << row.process;
    }
}

TEST(MatchApps, ConfigurationOrderEachAppOnceAndBundlesNeverMatch) {
    std::vector<MeetingApp> apps{{"teams", "Teams", {}, {"teams"}},
                                 {"zoom", "Zoom", {"us.zoom.xos"}, {"zoom.exe", "zoom"}},
                                 {"bundle-only", "Bundle", {"zoom"}, {}}};
    std::vector<ActiveProcess> processes{{10, {}, "zoom"}, {11, {}, "Teams"}, {12, {}, "zoom"}, {13, {}, {}}};

    auto matched = match_apps(processes, apps);

    EXPECT_EQ(matched, (std::vector<AppRef>{{"zoom", "Zoom"}, {"teams", "Teams"}}));
}

TEST(SampleText, ListsTenProcessesAndTheMatchedIds) {
    std::vector<ActiveProcess> processes;
    for (std::uint32_t pid = 1; pid <= 12; ++pid) processes.push_back({pid, {}, pid == 2 ? std::nullopt : std::optional<std::string>("p")});
    auto text = sample_text(processes, {{"a", "A"}, {"b", "B"}});
    EXPECT_TRUE(text.starts_with("active=[pid=1 bundle=- name=p; pid=2 bundle=- name=-; pid=3 bundle=- name=p;"));
    EXPECT_TRUE(text.ends_with("pid=10 bundle=- name=p (+2 more)] matched=[a,b]")) << text;
    EXPECT_EQ(sample_text({}, {}), "active=[] matched=[]");
}

TEST(DecodeConfig, FillsDefaultsAndNamesWhatIsWrong) {
    struct Row {
        const char* json;
        const char* error;  // empty: decodes
    };
    for (const auto& row : std::vector<Row>{
             {R"({"enabled":true})", ""},
             {R"({"enabled":false,"startDebounceSecs":0,"endGraceSecs":5,"apps":[{"id":"z","name":"Z"}],"extra":1})", ""},
             {R"({})", "missing field `enabled`"},
             {R"([])", "invalid length 0, expected struct DetectorConfig with 4 elements"},
             {R"([true,0,5,[["z","Z"]]])", ""},
             {R"(5)", "invalid type: integer `5`, expected struct DetectorConfig"},
             {R"({"enabled":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
             {R"({"enabled":true,"startDebounceSecs":-1})", "invalid value: integer `-1`, expected u64"},
             {R"({"enabled":true,"endGraceSecs":1.5})", "invalid type: floating point `1.5`, expected u64"},
             {R"({"enabled":true,"apps":[{"name":"Z"}]})", "missing field `id`"},
             {R"({"enabled":true,"apps":[{"id":"z"}]})", "missing field `name`"},
             {R"({"enabled":true,"apps":["zoom"]})", R"(invalid type: string "zoom", expected struct MeetingApp)"},
             {R"({"enabled":true,"apps":[{"id":"z","name":"Z","processNames":[1]}]})",
              "invalid type: integer `1`, expected a string"}}) {
        auto decoded = decode_detector_config(nlohmann::json::parse(row.json));
        if (*row.error) {
            ASSERT_FALSE(decoded) << row.json;
            EXPECT_EQ(decoded.error(), row.error);
        } else {
            EXPECT_TRUE(decoded) << row.json << ": " << decoded.error();
        }
    }
    auto defaults = decode_detector_config(nlohmann::json::parse(R"({"enabled":true})"));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->start_debounce_secs, 15u);
    EXPECT_EQ(defaults->end_grace_secs, 90u);
    EXPECT_TRUE(defaults->apps.empty());
}

TEST(DescribeConfig, WritesListsAsQuotedStrings) {
    DetectorConfig config{true, 0, 90, {{"zoom", "Zoom", {}, {"zoom.exe", "Zo\"om"}}, {"t", "T", {"b"}, {}}}};
    EXPECT_EQ(describe_config(config),
              R"(enabled=true debounce=0s grace=90s apps=[zoom(Zoom) bundles=[] names=["zoom.exe", "Zo\"om"], t(T) bundles=["b"] names=[]])");
}

TEST(Rfc3339Utc, UsesTheFewestFractionDigitsAndAnExplicitOffset) {
    using namespace std::chrono;
    const auto base = sys_days(year(2024) / 3 / 9) + 7h + 5min + 4s;
    EXPECT_EQ(rfc3339_utc(base), "2024-03-09T07:05:04+00:00");
    EXPECT_EQ(rfc3339_utc(base + 120ms), "2024-03-09T07:05:04.120+00:00");
    EXPECT_EQ(rfc3339_utc(base + 120us), "2024-03-09T07:05:04.000120+00:00");
    EXPECT_EQ(rfc3339_utc(base + 7ns), "2024-03-09T07:05:04.000000007+00:00");
}

TEST(EventPayload, KeepsItsKeyOrderAndNulls) {
    MeetingEvent started{"meeting_started", "zoom", "Zoom", "2024-03-09T07:05:04+00:00", std::nullopt};
    EXPECT_EQ(to_json(started).dump(),
              R"({"type":"meeting_started","appId":"zoom","appName":"Zoom","detectedAt":"2024-03-09T07:05:04+00:00","durationSecs":null})");
    MeetingEvent ended{"meeting_ended", std::nullopt, std::nullopt, "x", 42};
    EXPECT_EQ(to_json(ended).dump(),
              R"({"type":"meeting_ended","appId":null,"appName":null,"detectedAt":"x","durationSecs":42})");
}

}  // namespace
}  // namespace quarn::meeting_detector
