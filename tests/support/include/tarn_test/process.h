// Running other programs from a test and collecting what they print.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarn_test {

// Runs a shell command line; its exit status, or -1 when it did not exit
// normally. Its standard output goes to *out when given.
int RunShell(const std::string &cmd, std::string *out = nullptr);

struct ProgramResult {
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string out, err;
};
// Runs exe with args, the environment of the test plus env ("NAME=value"),
// in the folder cwd when given; both output streams are collected.
ProgramResult RunProgram(const std::string &exe, const std::vector<std::string> &args,
                         const std::vector<std::string> &env = {}, const std::string &cwd = "");

// Runs fn in a forked child that leads a session of its own without a
// terminal, as the daemon does under a service manager; the child's exit
// status (128 + the signal that ended it), or -1 when it did not end within
// the limit (it is killed then).
int InOwnSession(const std::function<int()> &fn, std::chrono::seconds limit = std::chrono::seconds(10));
// Whether the calling process has a controlling terminal.
bool HasTerminal();

// A program started in a process group of its own, both output streams in a
// log file (truncated first), with the environment of the test plus env. At
// scope end the whole group is killed and reaped unless it already ended.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string> &argv, const std::string &log,
                 const std::vector<std::string> &env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t Pid() const { return pid_; }
    // The exit status, 128 + the signal that ended it, or -1 when it did not
    // end within the limit.
    int Wait(std::chrono::milliseconds limit);
    // Sends sig to the whole group while it runs.
    void Signal(int sig);
    // The first line of the log once one is complete (for programs that
    // announce, say, their port); empty when none came within the limit.
    std::string FirstLine(std::chrono::milliseconds limit) const;

private:
    pid_t pid_ = -1;
    std::string log_;
};

} // namespace tarn_test
