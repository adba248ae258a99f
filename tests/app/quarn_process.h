#pragma once
// Runs the built `quarn` program with its own data folder and collects what it printed.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quarn::app::testing {

namespace fs = std::filesystem;

struct Finished {
    int exit_code = -1;
    std::string out;
    std::string err;
};

class QuarnProcess {
public:
    QuarnProcess() {
        std::string pattern = (fs::temp_directory_path() / "quarn-app-test-XXXXXX").string();
        m_root = mkdtemp(pattern.data());
    }
    ~QuarnProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    const fs::path& data_home() const { return m_root; }
    // Adds NAME=value to the environment of the runs that follow (PATH too, in place of the default).
    void set_env(const std::string& name, const std::string& value) { m_env.push_back(name + "=" + value); }
    fs::path app_data() const { return m_root / "com.quarn.vellumkit"; }
    // What the runs that follow read on standard input (else nothing).
    void set_stdin(const std::string& text) {
        std::ofstream(m_root / "stdin", std::ios::binary) << text;
        m_stdin = true;
    }

    void start(const std::vector<std::string>& args) {
        m_pid = spawn(args, m_root / "stdout", m_root / "stderr");
    }

    // Starts another run on the same data folder, its output dropped, for runs side by side;
    // wait_for gives its exit code.
    pid_t start_another(const std::vector<std::string>& args) const { return spawn(args, "/dev/null", "/dev/null"); }

    // The exit code of a run from start_another, waiting at most 120 s (-1 if it had to be killed).
    static int wait_for(pid_t pid) { return exit_code_within(pid, std::chrono::seconds(120)); }

    void signal(int number) const { kill(m_pid, number); }

    // Waits at most 60 s; a program still running then is killed and reported as -1.
    Finished wait() {
        int code = exit_code_within(std::exchange(m_pid, -1), std::chrono::seconds(60));
        return {code, read("stdout"), read("stderr")};
    }

    Finished run(const std::vector<std::string>& args) {
        start(args);
        return wait();
    }

private:
    // The child's exit code; -1 when it ended by a signal or had to be killed after `limit`.
    static int exit_code_within(pid_t pid, std::chrono::seconds limit) {
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) const {
        std::vector<std::string> argv_text{QUARN_BINARY_DIR "/src/app/quarn"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        // A variable set by the test comes first, so it wins over the defaults (getenv takes the first).
        std::vector<std::string> env_text = m_env;
        env_text.insert(env_text.end(), {"XDG_DATA_HOME=" + m_root.string(), "HOME=" + m_root.string(),
                                         "PATH=/usr/bin:/bin"});
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        std::string input = m_stdin ? (m_root / "stdin").string() : std::string("/dev/null");
        posix_spawn_file_actions_addopen(&files, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&files);
        return pid;
    }

    std::string read(const char* name) const {
        std::ifstream in(m_root / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path m_root;
    std::vector<std::string> m_env;
    bool m_stdin = false;
    pid_t m_pid = -1;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The last line of a text (without its line feed).
inline std::string last_line(const std::string& text) {
    auto trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    auto start = trimmed.find_last_of('\n');
    return start == std::string::npos ? trimmed : trimmed.substr(start + 1);
}

// Runs `quarn invoke <command> <args>` and answers the result it printed; a failure is reported
// with what the program wrote.
inline nlohmann::json invoke(QuarnProcess& quarn, const std::string& command,
                             const nlohmann::json& args = nlohmann::json::object()) {
    auto done = quarn.run({"invoke", command, args.dump()});
    EXPECT_EQ(done.exit_code, 0) << command << ": " << done.err;
    auto value = nlohmann::json::parse(done.out, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << command << " printed: " << done.out;
    return value;
}

// The same for a call that fails: the error text.
inline std::string invoke_error(QuarnProcess& quarn, const std::string& command, const nlohmann::json& args) {
    auto done = quarn.run({"invoke", command, args.dump()});
    EXPECT_EQ(done.exit_code, 1) << command;
    EXPECT_EQ(done.out, "") << command;
    auto error = nlohmann::json::parse(last_line(done.err), nullptr, false);
    return error.is_string() ? error.get<std::string>() : done.err;
}

}  // namespace quarn::app::testing
