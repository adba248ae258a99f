// The recording card through `quarn invoke` on a machine without a Bluetooth adapter: every
// command answers at once, each call its own process.

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "app/quarn_process.h"

namespace quarn::app {
namespace {

using nlohmann::json;
using testing::invoke;
using testing::invoke_error;
using testing::QuarnProcess;

// Both scan_start and connect must fail with exactly this text.
constexpr const char* kNoAdapter = "没有可用的蓝牙适配器 / No Bluetooth adapter available";

TEST(QuarnInvokeCard, WithoutAnAdapterEveryCommandAnswersAtOnce) {
    QuarnProcess quarn;
    // One clock spans all five calls, each its own process, so a single call that waits on a radio
    // would push the total past the bound.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(invoke(quarn, "recording_card_state"),
              json::parse(R"({"bluetoothReady":false,"bluetoothError":null,"connected":false,"scanning":false,)"
                          R"("discovered":[],"device":null,"battery":null,"memory":null,"recording":null,"files":[],)"
                          R"("transfer":null,"liveFeedEnabled":true,"manufacturerCodeSet":false,"savedDevice":null})"));
    EXPECT_EQ(invoke_error(quarn, "recording_card_scan_start", json::object()), kNoAdapter);
    // A complete device record, so connect fails for lack of an adapter rather than for bad
    // arguments.
    const json device{{"id", "C4:7F:51:0A:3E:21"}, {"name", "QuarnCard-3E21"}, {"deviceCode", "QRC"},
                      {"protocolVersion", 24}, {"hasStorage", true}, {"hasMeetingRecording", true}};
    EXPECT_EQ(invoke_error(quarn, "recording_card_connect", {{"device", device}}), kNoAdapter);
    // Stopping a scan and disconnecting answer null even though nothing was started.
    EXPECT_EQ(invoke(quarn, "recording_card_scan_stop"), nullptr);
    EXPECT_EQ(invoke(quarn, "recording_card_disconnect"), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << "nothing waits on a radio";
}

TEST(QuarnInvokeCard, TheLiveFeedSwitchOutlivesTheProcess) {
    QuarnProcess quarn;
    // With --events the process prints each emitted event to stdout as a JSON line, so the
    // settings event can be found there.
    auto done = quarn.run({"invoke", "--events", "recording_card_set_live_feed", R"({"enabled":false})"});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_NE(done.out.find(R"({"event":"recording-card-event","payload":{"type":"settings","liveFeed":false}})"),
              std::string::npos)
        << done.out;
    // A second process reads liveFeedEnabled as false, so the switch was stored beyond the first
    // process.
    EXPECT_EQ(invoke(quarn, "recording_card_state")["liveFeedEnabled"], false);
}

}  // namespace
}  // namespace quarn::app
