// Children end with the process that started them, also when it is killed with SIGKILL: the
// whole group of each child, but not a child started to outlive it; and a guard ended from outside
// is replaced by one that knows every group still running.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::eventually;
using quarn::testing::process_alive;

std::vector<pid_t> pids_in(const fs::path& file) {
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
}

// The children of `parent` whose command line begins with `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string id = entry.path().filename();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(") ");
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (command.starts_with(name)) found.push_back(std::stoi(id));
    }
    return found;
}

class ChildGuard : public ::testing::Test {
protected:
    void TearDown() override {
        for (pid_t pid : m_started) ::kill(pid, SIGKILL);
        if (m_parent > 0) {
            ::kill(m_parent, SIGKILL);
            ::waitpid(m_parent, nullptr, 0);
        }
    }

    pid_t start_parent() {
        char* argv[] = {const_cast<char*>(CHILD_GUARD_PARENT), const_cast<char*>(m_dir.path().c_str()), nullptr};
        EXPECT_EQ(::posix_spawn(&m_parent, CHILD_GUARD_PARENT, nullptr, nullptr, argv, environ), 0);
        return m_parent;
    }
    // The pids the parent wrote into `name`, once it has written them.
    std::vector<pid_t> written(const std::string& name) {
        EXPECT_TRUE(eventually([&] { return fs::exists(m_dir.path() / name); }, 30s)) << name;
        auto pids = pids_in(m_dir.path() / name);
        m_started.insert(m_started.end(), pids.begin(), pids.end());
        return pids;
    }
    void kill_parent() {
        ASSERT_EQ(::kill(m_parent, SIGKILL), 0);
        ASSERT_EQ(::waitpid(m_parent, nullptr, 0), m_parent);
        m_parent = -1;
    }

    quarn::testing::TempDir m_dir{"quarn-child-guard"};
    pid_t m_parent = -1;
    std::vector<pid_t> m_started;
};

TEST_F(ChildGuard, AKilledParentsChildrenAndTheirGroupsEndButNotOnesMadeToOutliveIt) {
    start_parent();
    const auto guarded = written("guarded-1");
    const auto outliving = written("outliving");
    ASSERT_EQ(guarded.size(), 2u);
    ASSERT_EQ(outliving.size(), 1u);
    std::ofstream(m_dir.path() / "next") << "";
    const auto later = written("guarded-2");
    ASSERT_EQ(later.size(), 2u);
    for (pid_t pid : guarded) EXPECT_TRUE(process_alive(pid)) << pid;

    kill_parent();
    for (pid_t pid : {guarded[0], guarded[1], later[0], later[1]})
        EXPECT_TRUE(eventually([pid] { return !process_alive(pid); }, 10s)) << "still running: " << pid;
    EXPECT_TRUE(process_alive(outliving[0]));
}

TEST_F(ChildGuard, AGuardEndedFromOutsideIsReplacedAndKnowsTheEarlierGroups) {
    const pid_t parent = start_parent();
    const auto guarded = written("guarded-1");
    ASSERT_EQ(guarded.size(), 2u);
    const auto guards = children_named(parent, "quarn-child-guard");
    ASSERT_EQ(guards.size(), 1u);
    ASSERT_EQ(::kill(guards[0], SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !process_alive(guards[0]); }, 10s));
    for (pid_t pid : guarded) EXPECT_TRUE(process_alive(pid)) << "the guard's end must not end the children";

    std::ofstream(m_dir.path() / "next") << "";
    const auto later = written("guarded-2");
    ASSERT_EQ(later.size(), 2u);
    kill_parent();
    for (pid_t pid : {guarded[0], guarded[1], later[0], later[1]})
        EXPECT_TRUE(eventually([pid] { return !process_alive(pid); }, 10s)) << "still running: " << pid;
}

}  // namespace
