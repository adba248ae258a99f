// The record store on large collections of transcription-like records of about 50 KB each: 1,000
// (about 55 MB of JSON) and 5,000 (about 275 MB). Reports the MB/s of collection file that list,
// find, upsert, patch and delete get through (a change includes its sync to disk) and the peak
// memory of an upsert, and beside them, in the same run, the same file through cp, cp with a sync
// to disk (dd conv=fsync) and python3 -m json.tool.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "harness/harness.h"
#include "platform/paths.h"
#include "store/store.h"

namespace quarn::bench {
namespace {

namespace fs = std::filesystem;
namespace store = local_store;
using Json = nlohmann::json;

constexpr const char* kCollection = "local-transcriptions";
constexpr int kSegmentsPerRecord = 130;  // about 50 KB of JSON per record
const std::vector<int> kSizes = {1000, 5000};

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
                            {"confidence", 0.5 + (s % 50) / 101.0},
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

// Resident memory from /proc/self/status ("VmRSS", "VmHWM"), in bytes.
double status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field) && line[field.size()] == ':') return std::stod(line.substr(field.size() + 1)) * 1024;
    }
    return 0;
}

// Starts a new high-water mark of resident memory at the current size.
void reset_peak_memory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

class Collection {
public:
    explicit Collection(int records) : m_records(records) {
        m_paths = platform::make_fixed_paths(root());
        m_file = *store::collection_index_path(*m_paths, kCollection);
        {
            std::vector<Json> all;
            for (int i = 0; i < records; ++i) all.push_back(transcription(i));
            if (auto written = store::write_records(m_file, all); !written) throw std::runtime_error(written.error());
        }
        ::malloc_trim(0);  // the trees above are gone; keep them out of the peak-memory figures
        m_bytes = static_cast<double>(fs::file_size(m_file));
    }
    int records() const { return m_records; }
    const platform::Paths& paths() const { return *m_paths; }
    const fs::path& file() const { return m_file; }
    const fs::path& root() const { return m_root.path(); }
    double megabytes() const { return m_bytes / 1e6; }
    double bytes() const { return m_bytes; }

private:
    int m_records;
    ScratchDir m_root = must(ScratchDir::make("quarn-bench-store"));
    std::unique_ptr<platform::Paths> m_paths;
    fs::path m_file;
    double m_bytes = 0;
};

// One collection at a time, so the 5,000-record file does not sit beside the other.
Collection& collection(int records) {
    static std::unique_ptr<Collection> current;
    if (!current || current->records() != records) {
        current.reset();
        current = std::make_unique<Collection>(records);
    }
    return *current;
}

// One untimed run first: the figures are the steady state, not the first touch of fresh memory.
template <typename Work>
void warm_up(benchmark::State& state, Work&& work) {
    if (auto done = work(); !done) state.SkipWithError(done.error().c_str());
}

void count_rate(benchmark::State& state, double megabytes) {
    state.counters["MB/s"] = benchmark::Counter(megabytes, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["file_MB"] = megabytes;
}

void BM_ListText(benchmark::State& state) {
    Collection& c = collection(static_cast<int>(state.range(0)));
    warm_up(state, [&] { return store::list_records_text(c.paths(), kCollection); });
    for (auto _ : state) {
        auto text = store::list_records_text(c.paths(), kCollection);
        if (!text) state.SkipWithError(text.error().c_str());
        benchmark::DoNotOptimize(text);
    }
    count_rate(state, c.megabytes());
}

void BM_Find(benchmark::State& state) {
    Collection& c = collection(static_cast<int>(state.range(0)));
    const std::string id = record_id(c.records() / 2);
    warm_up(state, [&] { return store::find_record(c.paths(), kCollection, id); });
    for (auto _ : state) {
        auto record = store::find_record(c.paths(), kCollection, id);
        if (!record || !*record) state.SkipWithError("record not found");
        benchmark::DoNotOptimize(record);
    }
    count_rate(state, c.megabytes());
}

void BM_Upsert(benchmark::State& state) {
    Collection& c = collection(static_cast<int>(state.range(0)));
    const Json record = transcription(c.records() / 2);
    warm_up(state, [&] { return store::upsert_record(c.paths(), kCollection, record); });
    double peak_growth = 0;
    for (auto _ : state) {
        const double before = status_bytes("VmRSS");
        reset_peak_memory();
        auto result = store::upsert_record(c.paths(), kCollection, record);
        if (!result) state.SkipWithError(result.error().c_str());
        peak_growth = std::max(peak_growth, status_bytes("VmHWM") - before);
    }
    count_rate(state, c.megabytes());
    state.counters["peak_growth_x_file"] = peak_growth / c.bytes();
}

void BM_Patch(benchmark::State& state) {
    Collection& c = collection(static_cast<int>(state.range(0)));
    const std::string id = record_id(c.records() / 2);
    warm_up(state, [&] { return store::patch_record(c.paths(), kCollection, id, {{"title", "warm"}}); });
    for (auto _ : state) {
        auto result = store::patch_record(c.paths(), kCollection, id, {{"updatedAt", store::now_timestamp()}});
        if (!result || !*result) state.SkipWithError("patch failed");
    }
    count_rate(state, c.megabytes());
}

void BM_Delete(benchmark::State& state) {
    Collection& c = collection(static_cast<int>(state.range(0)));
    const Json record = transcription(c.records() / 3);
    warm_up(state, [&] { return store::delete_record(c.paths(), kCollection, "not stored"); });
    for (auto _ : state) {
        auto result = store::delete_record(c.paths(), kCollection, record_id(c.records() / 3));
        if (!result) state.SkipWithError(result.error().c_str());
        state.PauseTiming();
        if (!store::upsert_record(c.paths(), kCollection, record)) state.SkipWithError("re-adding failed");
        state.ResumeTiming();
    }
    count_rate(state, c.megabytes());
}

// The tree form that callers needing nlohmann values get, for comparison.
void BM_ListTrees(benchmark::State& state) {
    Collection& c = collection(static_cast<int>(state.range(0)));
    warm_up(state, [&] { return store::list_records(c.paths(), kCollection); });
    for (auto _ : state) {
        auto records = store::list_records(c.paths(), kCollection);
        if (!records) state.SkipWithError(records.error().c_str());
        benchmark::DoNotOptimize(records);
    }
    count_rate(state, c.megabytes());
}

// The outside tools on the same file, timed by the wall clock of the child process: cp reads and
// writes it, dd with conv=fsync also syncs the copy to disk as every change of the store does,
// json.tool parses and pretty-prints it.
void run_reference(benchmark::State& state, std::string program, std::vector<std::string> args) {
    Collection& c = collection(static_cast<int>(state.range(0)));
    platform::ChildCommand command;
    command.program = std::move(program);
    command.args = std::move(args);
    platform::ChildRunOptions options;
    options.out.mode = platform::OutputHandling::Mode::discard;
    for (auto _ : state) {
        auto took = timed_run(command, options);
        if (!took) {
            state.SkipWithError(took.error().c_str());
            break;
        }
        state.SetIterationTime(*took);
    }
    count_rate(state, c.megabytes());
}

std::string copy_path(const Collection& c) { return (c.root() / "copy.json").string(); }

void BM_RefCp(benchmark::State& state) {
    Collection& c = collection(static_cast<int>(state.range(0)));
    run_reference(state, "cp", {c.file().string(), copy_path(c)});
}

void BM_RefCpSync(benchmark::State& state) {
    Collection& c = collection(static_cast<int>(state.range(0)));
    run_reference(state, "dd", {"if=" + c.file().string(), "of=" + copy_path(c), "bs=4M", "conv=fsync", "status=none"});
}

void BM_RefJsonTool(benchmark::State& state) {
    Collection& c = collection(static_cast<int>(state.range(0)));
    run_reference(state, "python3", {"-m", "json.tool", c.file().string()});
}

// Every benchmark of one size runs before the next size, so only one collection exists at a time.
void register_all() {
    for (int records : kSizes) {
        auto add = [records](const char* name, void (*run)(benchmark::State&), int iterations) {
            return benchmark::RegisterBenchmark(name, run)->Arg(records)->Unit(benchmark::kMillisecond)->Iterations(iterations);
        };
        add("BM_ListText", BM_ListText, 5)->UseRealTime();
        add("BM_Find", BM_Find, 5)->UseRealTime();
        add("BM_Upsert", BM_Upsert, 5)->UseRealTime();
        add("BM_Patch", BM_Patch, 5)->UseRealTime();
        add("BM_Delete", BM_Delete, 5)->UseRealTime();
        if (records <= 1000) add("BM_ListTrees", BM_ListTrees, 3)->UseRealTime();
        add("BM_RefCp", BM_RefCp, 3)->UseManualTime();
        add("BM_RefCpSync", BM_RefCpSync, 3)->UseManualTime();
        add("BM_RefJsonTool", BM_RefJsonTool, 1)->UseManualTime();
    }
}

}  // namespace
}  // namespace quarn::bench

int main(int argc, char** argv) {
    quarn::bench::register_all();
    return quarn::bench::run_benchmarks(argc, argv);
}
