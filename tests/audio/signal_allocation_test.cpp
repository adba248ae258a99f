// The audio path allocates nothing per packet once its buffers have grown: counted through the
// global allocation functions of this test binary.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "audio/echo_gate_queues.h"
#include "audio/echo_gate_stage.h"
#include "audio/signal_source_path.h"

namespace {
// Counts every call of the replaced operator new; relaxed order is enough since totals are only
// read between loops.
std::atomic<long> g_allocations{0};
}

// Replaces the global allocation functions for the whole binary, so every container growth
// anywhere in the tested code is counted.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request still asks malloc for one byte, since operator new must return a
    // distinct non-null pointer. A failed malloc throws bad_alloc as the standard form does.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Array new goes through the counted form, so it is counted too.
void* operator new[](std::size_t size) { return ::operator new(size); }
// Every delete form frees with free because all memory here came from malloc; the sized forms
// ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quarn::audio {
namespace {

// Discards everything except the last frame position. When given queues, it forwards each echo
// block to the near or far side with 0 as the third argument.
class NullSink : public SourceSink {
public:
    explicit NullSink(EchoQueues* queues = nullptr, bool near = true) : m_queues(queues), m_near(near) {}
    void gap(const SignalGap&) override {}
    void frame(const PcmFrame& frame) override { last_position = frame.position_ms; }
    void raw(std::uint64_t, std::span<const std::int16_t>) override {}
    void level(float) override {}
    void echo_block(std::int64_t position, std::span<const float> mono) override {
        if (!m_queues) return;
        if (m_near) m_queues->push_near(position, mono, 0);
        else m_queues->push_far(position, mono, 0);
    }
    std::uint64_t last_position = 0;

private:
    EchoQueues* m_queues;
    bool m_near;
};

// Guards the other tests: if the replaced operator new were not in use, an unchanged count would
// prove nothing.
TEST(SignalAllocation, CounterSeesAllocations) {
    const long before = g_allocations.load();
    std::vector<int> probe(10);
    // Reading the pointer through a volatile keeps the vector from being removed as unused.
    volatile int* keep = probe.data();
    (void)keep;
    EXPECT_GT(g_allocations.load(), before);
}

TEST(SignalAllocation, SourcePathAllocatesNothingInSteadyState) {
    // A 44.1 kHz six-channel device, the hardest conversion, with a raw track and frames.
    std::vector<float> packet(441 * 6, 0.25f);
    const auto bytes = std::as_bytes(std::span(packet));
    SourceSignalPath path({AudioSource::System, SignalRoute::Frames, true});
    path.restart({DeviceSampleFormat::F32, 44100, 6}, {});
    NullSink sink;
    std::uint64_t end = 0;
    // Each packet holds 441 frames, 10 ms at 44.1 kHz, and its end moves 100,000 ticks of the
    // 100-ns clock. Fifty packets let every buffer reach its final size before counting starts.
    for (int i = 0; i < 50; ++i) path.process({bytes, 441, end += 100'000, false, false}, sink);

    const long before = g_allocations.load();
    // Every seventh packet is flagged silent, so the silent branch is also measured.
    for (int i = 0; i < 500; ++i) path.process({bytes, 441, end += 100'000, i % 7 == 0, false}, sink);
    EXPECT_EQ(g_allocations.load(), before);
    // After 550 packets of 10 ms the frames reach past 4 s, showing the path really produced
    // output while nothing was allocated.
    EXPECT_GT(sink.last_position, 4000u);
}

// Both sources take the echo route, and their sinks push blocks into shared queues. Each step
// takes a pass from the queues and runs the gate stage over it.
TEST(SignalAllocation, EchoGateAllocatesNothingInSteadyState) {
    EchoQueues queues;
    EchoGateStage stage;
    GatePass pass;
    NullSink near_sink(&queues, true), far_sink(&queues, false), mic, system;
    SourceSignalPath near_path({AudioSource::Mic, SignalRoute::EchoQueue, true});
    SourceSignalPath far_path({AudioSource::System, SignalRoute::EchoQueue, true});
    near_path.restart({DeviceSampleFormat::F32, 48000, 1}, {});
    far_path.restart({DeviceSampleFormat::F32, 48000, 2}, {});
    std::vector<float> near(480), far(960);
    for (std::size_t i = 0; i < far.size(); ++i) far[i] = static_cast<float>((i * 7919) % 200) / 1000.0f - 0.1f;
    // The near signal is a quarter of the far left channel, so the mic carries an attenuated copy
    // of the system audio.
    for (std::size_t i = 0; i < near.size(); ++i) near[i] = far[2 * i] / 4;
    std::uint64_t end = 0;
    const auto step = [&] {
        end += 100'000;
        far_path.process({std::as_bytes(std::span(far)), 480, end, false, false}, far_sink);
        near_path.process({std::as_bytes(std::span(near)), 480, end, false, false}, near_sink);
        queues.take_pass(pass);
        stage.run(pass, mic, system);
    };
    // A hundred steps let the queues and stage buffers grow before counting.
    for (int i = 0; i < 100; ++i) step();

    const long before = g_allocations.load();
    for (int i = 0; i < 500; ++i) step();  // twenty analyses
    EXPECT_EQ(g_allocations.load(), before);
    // 600 steps of 10 ms put the system output past 5 s, showing the gate kept emitting frames
    // during the counted run.
    EXPECT_GT(system.last_position, 5000u);
}

}  // namespace
}  // namespace quarn::audio
