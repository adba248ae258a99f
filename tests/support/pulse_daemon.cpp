/*
 * Builds a throwaway PulseAudio server in its own temporary folder. start writes a daemon config
 * and a startup script, then launches pulseaudio with every runtime, state and config path under
 * that folder. It then polls `pactl info` until the server answers. Clients reach the server
 * through m_client_env, whose PULSE_SERVER names the socket the script opens; pactl, launch and
 * use_in_this_process all depend on it. make_speech_wav separately renders text to a WAV file with
 * espeak-ng.
 */
#include "support/pulse_daemon.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

namespace quarn::testing {
namespace {

// Bounds how long start waits for an answer, and how long each pactl or espeak-ng run may last.
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kCommandLimit = std::chrono::seconds(10);

void write_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

Result<std::unique_ptr<PulseDaemon>> PulseDaemon::start() {
    if (!program_on_path("pulseaudio") || !program_on_path("pactl")) return fail("pulseaudio or pactl is not installed");
    std::string pattern = (std::filesystem::temp_directory_path() / "quarn-pulse-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the created folder's
    // name.
    if (!::mkdtemp(pattern.data())) return fail("cannot create a temporary folder");
    // The private constructor rules out make_unique. From here the object owns the folder, so each
    // later failure return removes it through the destructor.
    std::unique_ptr<PulseDaemon> daemon(new PulseDaemon());
    daemon->m_dir = pattern;
    const auto& dir = daemon->m_dir;
    for (const char* sub : {"run", "home", "state"}) std::filesystem::create_directories(dir / sub);
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    write_file(dir / "daemon.conf",
               "default-sample-format = float32le\ndefault-sample-rate = 48000\navoid-resampling = yes\n");
    // The socket path is built from the folder so that the daemon listens where PULSE_SERVER
    // points, and auth-anonymous lets clients connect without a cookie. mic remaps micbus's
    // monitor, so whatever plays into micbus is heard on mic.
    write_file(dir / "test.pa",
               fmt::format("load-module module-native-protocol-unix auth-anonymous=1 socket={0}/run/native\n"
                           "load-module module-null-sink sink_name=speakers format=float32le rate=48000 channels=2 "
                           "sink_properties=device.description=Speakers\n"
                           "load-module module-null-sink sink_name=micbus format=float32le rate=48000 channels=1 "
                           "sink_properties=device.description=MicBus\n"
                           "load-module module-remap-source source_name=mic master=micbus.monitor "
                           "source_properties=device.description=Mic\n"
                           "set-default-sink speakers\nset-default-source mic\n",
                           dir.string()));
    // The daemon gets only these variables, so its home, runtime, state and config paths all lie
    // inside the folder.
    Environment daemon_env{{"PATH", "/usr/bin:/bin"},
                           {"HOME", (dir / "home").string()},
                           {"XDG_RUNTIME_DIR", (dir / "run").string()},
                           {"PULSE_RUNTIME_PATH", (dir / "run").string()},
                           {"PULSE_STATE_PATH", (dir / "state").string()},
                           {"PULSE_CONFIG", (dir / "daemon.conf").string()}};
    // Clients get only PATH, a HOME inside the folder, and the socket address.
    daemon->m_client_env = {{"PATH", "/usr/bin:/bin"},
                            {"HOME", (dir / "home").string()},
                            {"PULSE_SERVER", "unix:" + (dir / "run" / "native").string()}};
    // The daemon writes nothing to standard output: start it without waiting for a line.
    daemon->m_daemon.start({"pulseaudio", "-n", "-F", (dir / "test.pa").string(), "--daemonize=no",
                            "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no", "--realtime=no",
                            "--high-priority=no", "--log-target=file:" + (dir / "pa.log").string(),
                            "--log-level=info"},
                           daemon_env, std::chrono::milliseconds(0));
    // Readiness is polled every 20 ms. Each pactl run is bounded by kCommandLimit, so the total
    // wait can exceed kStartLimit by up to one such run.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (daemon->pactl({"info"}).exit_code != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // On timeout, the first 2000 characters of the daemon's log go into the error.
            std::ifstream log(dir / "pa.log");
            std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            return fail("the PulseAudio daemon did not answer: " + text.substr(0, 2000));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return daemon;
}

PulseDaemon::~PulseDaemon() {
    // The server is ended before its folder is removed.
    m_daemon.stop();
    std::error_code ignored;
    // Removal errors are ignored because a destructor cannot report them.
    std::filesystem::remove_all(m_dir, ignored);
}

// Sets or overwrites only PULSE_SERVER, and the change applies to this whole process's
// environment.
void PulseDaemon::use_in_this_process() const {
    ::setenv("PULSE_SERVER", m_client_env.at("PULSE_SERVER").c_str(), 1);
}

// Runs with empty input, so exit_code is -1 when pactl outlives kCommandLimit or is killed.
Finished PulseDaemon::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, m_client_env, "", kCommandLimit);
}

void PulseDaemon::freeze(bool frozen) const {
    // Without a started daemon the pid is -1 and nothing is signalled. SIGSTOP cannot be caught,
    // so the server stays stopped until SIGCONT.
    if (m_daemon.pid() > 0) ::kill(m_daemon.pid(), frozen ? SIGSTOP : SIGCONT);
}

// The zero limit discards the program's output and waits for no line, so the returned handle's
// running() shows whether it started.
std::unique_ptr<RunningProgram> PulseDaemon::launch(const std::vector<std::string>& argv) const {
    auto program = std::make_unique<RunningProgram>();
    program->start(argv, m_client_env, std::chrono::milliseconds(0));
    return program;
}

// The file is always named speech.wav, so a second call on the same folder overwrites it. Success
// needs both a zero exit and the file to exist.
Result<std::filesystem::path> make_speech_wav(const std::filesystem::path& dir, const std::string& text) {
    auto file = dir / "speech.wav";
    auto done = run_program({"espeak-ng", "-w", file.string(), text}, {{"PATH", "/usr/bin:/bin"}}, "", kCommandLimit);
    if (done.exit_code != 0 || !std::filesystem::exists(file)) return fail("espeak-ng could not speak");
    return file;
}

}  // namespace quarn::testing
