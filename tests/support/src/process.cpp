/*
 * Starts programs for tests in four ways. RunShell uses popen and captures stdout. RunProgram uses
 * posix_spawn, waits, and collects both streams through files. ChildProcess forks into its own
 * process group with its output in a log, and is polled, signalled and killed as a group.
 * InOwnSession runs a function in a forked child in a new session under a time limit. RunProgram
 * and ChildProcess share Pointers and EnvironmentWith to build argv and envp, and both put
 * kCallerSignals back to their default in the child.
 */
#include "tarn_test/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "tarn_test/files.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/wait.h"

extern char **environ;

namespace tarn_test {

namespace {

// Pointers into the strings, ended by a null, as exec wants them.
std::vector<char *> Pointers(std::vector<std::string> &items)
{
    // The pointers stay valid only while items lives unchanged, so callers keep the string vectors
    // alongside them.
    std::vector<char *> out;
    for (auto &s : items)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The test's environment with the extra "NAME=value" entries replacing
// those of the same name.
std::vector<std::string> EnvironmentWith(const std::vector<std::string> &extra)
{
    auto name = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> out;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string &x : extra)
            replaced = replaced || name(x) == name(entry);
        if (!replaced)
            out.push_back(entry);
    }
    // Example: with PATH=/bin and HOME=/h in the environment and extra {"HOME=/x"}, the result is
    // PATH=/bin, HOME=/x, with the extras placed last.
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// The signals a terminal or a shell sends a whole group, back to their
// default in a child: a test run under nohup, or from a shell that ignores
// Ctrl-C, would else hand its programs dispositions they honour.
constexpr int kCallerSignals[] = {SIGHUP, SIGINT};

} // namespace

int RunShell(const std::string &cmd, std::string *out)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    // The pipe is read to its end even when out is null, so the shell never blocks on a full pipe
    // before pclose.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        if (out)
            out->append(buf, n);
    int rc = pclose(p);
    // A failed popen and a shell killed by a signal both give -1.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

ProgramResult RunProgram(const std::string &exe, const std::vector<std::string> &args,
                         const std::vector<std::string> &env, const std::string &cwd)
{
    ProgramResult r;
    // The streams go to files, so a program that fills a pipe cannot block.
    TempDir d("tarn-run");
    const std::string out = d.str("out"), err = d.str("err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // After the opens, whose paths are absolute.
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<std::string> argstore{exe};
    argstore.insert(argstore.end(), args.begin(), args.end());
    std::vector<char *> argv = Pointers(argstore);
    std::vector<std::string> envstore = EnvironmentWith(env);
    std::vector<char *> envp = Pointers(envstore);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : kCallerSignals)
        sigaddset(&defaults, sig);
    // Ignored dispositions survive exec, so without this a test that ignores SIGHUP or SIGINT
    // would pass that on to the program.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    if (posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data()) == 0) {
        int st = 0;
        // The streams are read only after the program ends. The folder holding them is removed as
        // d leaves scope at return.
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::string &log,
                           const std::vector<std::string> &env)
    : log_(log)
{
    // Everything the child needs is made before the fork: only
    // async-signal-safe calls may follow it in a threaded test.
    std::vector<std::string> argstore = argv;
    std::vector<char *> args = Pointers(argstore);
    std::vector<std::string> envstore = EnvironmentWith(env);
    std::vector<char *> envp = Pointers(envstore);
    pid_ = fork();
    if (pid_ == 0) {
        // The child leads a group whose id is its pid, so kill(-pid_) in Signal and in the
        // destructor reaches everything it starts in that group.
        setpgid(0, 0);
        for (int sig : kCallerSignals)
            signal(sig, SIG_DFL);
        // The log is opened in the child, so each ChildProcess truncates it. If it cannot be
        // opened, the child keeps the test's streams.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        // execve does not search PATH, so argv[0] must be a path to the program. If exec fails,
        // the child exits with 127.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int ChildProcess::Wait(std::chrono::milliseconds limit)
{
    if (pid_ <= 0)
        return -1;
    // The do-while checks at least once, so a zero limit is a single non-blocking poll, as Running
    // in RunningCopy uses.
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            // Once the child is reaped, pid_ is -1: later Wait calls return -1, and Signal and the
            // destructor do nothing.
            pid_ = -1;
            // For example, a shell ended by SIGTERM (15) gives 143.
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return -1;
}

void ChildProcess::Signal(int sig)
{
    if (pid_ > 0)
        kill(-pid_, sig);
}

std::string ChildProcess::FirstLine(std::chrono::milliseconds limit) const
{
    std::string line;
    WaitFor(
        [&] {
            // The whole log is read again on each poll. A line counts only once its newline is
            // written, so a partial "listening on " is never returned.
            const std::string text = ReadFile(log_);
            const size_t end = text.find('\n');
            if (end == std::string::npos)
                return false;
            line = text.substr(0, end);
            return true;
        },
        limit);
    return line;
}

int InOwnSession(const std::function<int()> &fn, std::chrono::seconds limit)
{
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        // Only the low eight bits of fn's result reach the parent, so 256 would read as 0.
        _exit(fn());
    }
    if (pid < 0)
        return -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        // Past the limit the child is killed and reaped, and -1 is returned instead of its status.
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool HasTerminal()
{
    // /dev/tty opens only for a process that has a controlling terminal. O_NOCTTY and O_NONBLOCK
    // keep the probe from acquiring one or from blocking.
    int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

} // namespace tarn_test
