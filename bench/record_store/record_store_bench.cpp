// The record store on a large collection: 1,000 transcription-like records of about 50 KB each.
// Reports the JSON throughput of list, find and upsert, then the wall time of cp and of
// python3 -m json.tool on the same file beside the store's own.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "reference_commands.h"
#include "store/store.h"

namespace quarn::bench {
namespace {

namespace fs = std::filesystem;
namespace store = local_store;
using Json = nlohmann::json;
using Millis = std::chrono::duration<double, std::milli>;

constexpr const char* kCollection = "local-transcriptions";
constexpr int kRecords = 1000;
constexpr int kSegmentsPerRecord = 130;  // about 50 KB of JSON per record

std::string record_id(int i) { return fmt::format("local:live:session-{:04}", i); }

Json transcription(int i) {
    static const char* kTexts[] = {
        "我们下周一之前把录音卡的固件更新推送给所有测试用户。",
        "The pilot customers asked for speaker names in the exported notes.",
        "请把会议纪要同步到共享文件夹，并且通知产品组。",
        "Latency on the live subtitles stayed under four hundred milliseconds.",
    };
    Json segments = Json::array();
    std::string transcript;
    for (int s = 0; s < kSegmentsPerRecord; ++s) {
        std::string text = kTexts[(i + s) % 4];
        transcript += text + "\n";
        segments.push_back({{"id", fmt::format("seg-{}-{}", i, s)},
                            {"text", text},
                            {"startMs", s * 4000},
                            {"endMs", s * 4000 + 3600},
                            {"speakerId", fmt::format("spk-{}", s % 3)},
                            {"speakerName", fmt::format("Speaker {}", s % 3 + 1)},
                            {"rawSpeaker", s % 3},
                            {"source", s % 2 ? "mic" : "system"}});
    }
    return {{"id", record_id(i)},
            {"title", fmt::format("Weekly sync #{}", i)},
            {"sourcePath", fmt::format("/home/user/.local/share/com.quarn.vellumkit/live/session-{:04}/master.wav", i)},
            {"createdAt", fmt::format("2025-{:02}-{:02}T09:{:02}:00.000Z", i % 12 + 1, i % 28 + 1, i % 60)},
            {"updatedAt", "2025-12-01T10:00:00.000Z"},
            {"status", "completed"},
            {"progressPhase", "done"},
            {"durationMs", kSegmentsPerRecord * 4000},
            {"engine", "live"},
            {"modelId", nullptr},
            {"syncState", "local"},
            {"transcriptText", transcript},
            {"segments", segments}};
}

class Collection {
public:
    Collection() {
        std::string pattern = (fs::temp_directory_path() / "quarn-bench-store-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
        m_paths = platform::make_fixed_paths(m_root);
        m_file = *store::collection_index_path(*m_paths, kCollection);
        std::vector<Json> records;
        for (int i = 0; i < kRecords; ++i) records.push_back(transcription(i));
        if (auto written = store::write_records(m_file, records); !written) throw std::runtime_error(written.error());
        m_bytes = static_cast<double>(fs::file_size(m_file));
    }
    ~Collection() {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    const platform::Paths& paths() const { return *m_paths; }
    const fs::path& file() const { return m_file; }
    const fs::path& root() const { return m_root; }
    double megabytes() const { return m_bytes / 1e6; }

private:
    fs::path m_root;
    std::unique_ptr<platform::Paths> m_paths;
    fs::path m_file;
    double m_bytes = 0;
};

Collection& collection() {
    static Collection instance;
    return instance;
}

void count_rate(benchmark::State& state, const char* name, double megabytes) {
    state.counters[name] = benchmark::Counter(megabytes, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_List(benchmark::State& state) {
    Collection& c = collection();
    for (auto _ : state) {
        auto records = store::list_records(c.paths(), kCollection);
        if (!records) state.SkipWithError(records.error().c_str());
        benchmark::DoNotOptimize(records);
    }
    count_rate(state, "read_MB", c.megabytes());
}

void BM_Find(benchmark::State& state) {
    Collection& c = collection();
    const std::string id = record_id(kRecords / 2);
    for (auto _ : state) {
        auto record = store::find_record(c.paths(), kCollection, id);
        if (!record || !*record) state.SkipWithError("record not found");
        benchmark::DoNotOptimize(record);
    }
    count_rate(state, "read_MB", c.megabytes());
}

void BM_Upsert(benchmark::State& state) {
    Collection& c = collection();
    const Json record = transcription(kRecords / 2);
    for (auto _ : state) {
        auto result = store::upsert_record(c.paths(), kCollection, record);
        if (!result) state.SkipWithError(result.error().c_str());
    }
    count_rate(state, "read_MB", c.megabytes());
    count_rate(state, "written_MB", c.megabytes());
}

BENCHMARK(BM_List)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Upsert)->Unit(benchmark::kMillisecond)->Iterations(3);

template <typename F>
Millis time_once(F&& work) {
    auto started = std::chrono::steady_clock::now();
    work();
    return std::chrono::steady_clock::now() - started;
}

void print_line(const char* what, std::optional<Millis> took) {
    if (took)
        fmt::print("  {:<44} {:>9.1f} ms\n", what, took->count());
    else
        fmt::print("  {:<44} {:>12}\n", what, "unavailable");
}

// Like json.tool, the store's pair is a full parse and a pretty-printed dump of the same file.
void print_references() {
    Collection& c = collection();
    const std::string file = c.file().string();
    const std::string copy = (c.root() / "copy.json").string();
    fmt::print("\nReference on the same {:.1f} MB collection file:\n", c.megabytes());
    print_line("cp", time_command({"cp", file, copy}));
    print_line("python3 -m json.tool (parse + pretty-print)", time_command({"python3", "-m", "json.tool", file}));
    print_line("quarn read_records + to_pretty_json", time_once([&] {
                   auto records = store::read_records(c.file());
                   if (records) benchmark::DoNotOptimize(store::to_pretty_json(Json(*records)));
               }));
    print_line("quarn list_records", time_once([&] { benchmark::DoNotOptimize(store::list_records(c.paths(), kCollection)); }));
    print_line("quarn upsert_record (read, write, fsync)",
               time_once([&] { benchmark::DoNotOptimize(store::upsert_record(c.paths(), kCollection, transcription(1))); }));
}

}  // namespace
}  // namespace quarn::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    quarn::bench::print_references();
    benchmark::Shutdown();
    return 0;
}
