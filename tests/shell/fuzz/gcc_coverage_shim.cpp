// Lets libFuzzer see g++'s coverage. (The project builds with g++: clang 14 with libstdc++ 12 has
// no std::expected.) g++ instruments with -fsanitize-coverage=trace-pc, whose hook libFuzzer only
// answers with an abort; this definition is linked first and takes its place, turning each call
// into a hit on an inline 8-bit counter keyed by the caller's address. Float comparisons, which
// libFuzzer does not take, are received and dropped.

#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);
}

namespace {

constexpr std::size_t kCounters = 1 << 16;
std::uint8_t g_counters[kCounters];
std::uintptr_t g_pcs[2 * kCounters];

__attribute__((constructor)) void register_counters() {
    for (std::size_t i = 0; i < kCounters; ++i) g_pcs[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kCounters);
    __sanitizer_cov_pcs_init(g_pcs, g_pcs + 2 * kCounters);
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    ++g_counters[(pc ^ (pc >> 16)) & (kCounters - 1)];
}

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
