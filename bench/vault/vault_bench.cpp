// Writing 5,000 notes into the Markdown vault as the front end does: one `quarn invoke
// vault_write_notes -` with every note on standard input. Beside it, in the same run, a plain
// Python writer takes the same input and makes the same atomic writes (temporary sibling, sync,
// rename, folder sync) and one list of entries. Each round writes into a fresh vault folder.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "harness/harness.h"

namespace quarn::bench {
namespace {

namespace fs = std::filesystem;

// Each iteration writes this many notes. Main's summary hard-codes the same figure as "5,000".
constexpr int kNotes = 5000;

// Every 50th note takes an earlier note's title, so some names clash.
constexpr const char* kPlainWriter = R"(
import json, os, sys
notes = json.load(sys.stdin)["notes"]
folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
def write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)
    d = os.open(folder, os.O_RDONLY)
    os.fsync(d)
    os.close(d)
taken, entries = set(), []
for note in notes:
    name = note["title"] + ".md"
    if name in taken:
        name = note["title"] + "-" + note["fileId"] + ".md"
    taken.add(name)
    write(os.path.join(folder, name), note["markdown"])
    entries.append({"id": note["fileId"], "fileName": name, "title": note["title"]})
write(os.path.join(folder, "entries.json"), json.dumps(entries))
)";

// Builds the shared standard-input body once and owns the scratch root that both benchmarks write
// their vaults into. Each benchmark stores its mean seconds here, and main's summary reads them.
class Fixture {
public:
    Fixture() {
        nlohmann::json notes = nlohmann::json::array();
        for (int i = 0; i < kNotes; ++i) {
            // Picks the title so that some notes collide. For i = 49 titled is 42, so note49
            // repeats "Meeting notes 42"; likewise 99 gives 92, and so on, for 100 clashes in all.
            // The plain writer then names the later note "Meeting notes 42-note49.md".
            const int titled = i % 50 == 49 ? i - 7 : i;
            std::string title = fmt::format("Meeting notes {}", titled);
            // The markdown is the heading padded with one repeated line until it reaches at least
            // 2048 bytes, so every note is a little over 2 KiB.
            std::string markdown = fmt::format("# {}\n\n", title);
            while (markdown.size() < 2048) markdown += "A line of the note, as meetings leave them.\n";
            notes.push_back({{"fileId", fmt::format("note{}", i)}, {"title", title}, {"markdown", markdown}});
        }
        // Both writers read this same body on standard input:
        // {"notes":[{"fileId","title","markdown"},...]}.
        input = nlohmann::json{{"notes", notes}}.dump();
    }

    // Points XDG_DATA_HOME and HOME at the scratch root, so the quarn child resolves its data and
    // configuration there.
    platform::ChildCommand quarn(std::vector<std::string> args) const {
        platform::ChildCommand command;
        command.program = QUARN_PROGRAM;
        command.args = std::move(args);
        command.env = {{"XDG_DATA_HOME", root().string()}, {"HOME", root().string()}};
        return command;
    }
    const fs::path& root() const { return m_scratch.path(); }

    std::string input;
    // Mean seconds per round, left at zero when a benchmark skips. Main prints the comparison only
    // when both are positive.
    double quarn_seconds = 0, plain_seconds = 0;

private:
    ScratchDir m_scratch = must(ScratchDir::make("quarn-bench-vault", memory_folder()));
};

// A function-local static, so the roughly 10 MB input is built on first use and shared by both
// benchmarks and by main's summary.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_QuarnWriteNotes(benchmark::State& state) {
    Fixture& f = fixture();
    double total = 0;
    int round = 0;
    for (auto _ : state) {
        // The round counter gives vault-0, vault-1 and vault-2 for the three iterations, so each
        // round starts from an empty folder.
        const std::string folder = (f.root() / fmt::format("vault-{}", round++)).string();
        const std::string config = nlohmann::json{{"config", {{"enabled", true}, {"path", folder}}}}.dump();
        // Saving the configuration goes through timed_run too, but its time is discarded; only
        // vault_write_notes adds to total.
        if (!timed_run(f.quarn({"invoke", "vault_config_save", config})))
            return state.SkipWithError("quarn invoke vault_config_save failed");
        platform::ChildRunOptions options;
        options.input = f.input;
        // The "-" argument makes quarn read its JSON arguments from standard input, which
        // options.input fills.
        auto done = timed_run(f.quarn({"invoke", "vault_write_notes", "-"}), options);
        if (!done) return state.SkipWithError(("quarn invoke vault_write_notes: " + done.error()).c_str());
        total += *done;
    }
    // This is the mean over the fixed iterations. For example, rounds of 1.2, 1.1 and 1.3 s give
    // 1.2 s, and notes_per_s is then 5000 / 1.2 ≈ 4167.
    f.quarn_seconds = total / double(state.iterations());
    state.counters["notes_per_s"] = kNotes / f.quarn_seconds;
}

void BM_PlainWriter(benchmark::State& state) {
    Fixture& f = fixture();
    double total = 0;
    int round = 0;
    for (auto _ : state) {
        platform::ChildCommand python;
        python.program = "python3";
        // With -c, the script sees this folder as sys.argv[1]. Like the quarn side, each round
        // gets its own plain-N folder.
        python.args = {"-c", kPlainWriter, (f.root() / fmt::format("plain-{}", round++)).string()};
        platform::ChildRunOptions options;
        options.input = f.input;
        auto done = timed_run(python, options);
        if (!done) return state.SkipWithError(("python3: " + done.error()).c_str());
        total += *done;
    }
    f.plain_seconds = total / double(state.iterations());
    state.counters["notes_per_s"] = kNotes / f.plain_seconds;
}

// Real time is used because the work happens in child processes, whose CPU time this process would
// not count.
BENCHMARK(BM_QuarnWriteNotes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainWriter)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace quarn::bench

// The summary callback reads the fixture's means and prints only when both are positive, which a
// skipped benchmark leaves at zero.
int main(int argc, char** argv) {
    return quarn::bench::run_benchmarks(argc, argv, [] {
        const auto& f = quarn::bench::fixture();
        if (f.quarn_seconds > 0 && f.plain_seconds > 0)
            std::printf("5,000 notes into the vault: quarn invoke %.0f ms, plain writer %.0f ms: quarn/plain time = %.2f\n",
                        f.quarn_seconds * 1000, f.plain_seconds * 1000, f.quarn_seconds / f.plain_seconds);
    });
}
