/*
 * Runs a program with arguments and collects everything it writes to standard output and error as
 * one text, succeeding only when it exits with code zero. The parent prepares the argument vector
 * and two close-on-exec pipes, then forks. The child sends its input from /dev/null and both
 * output streams into the first pipe, then calls execv. The second pipe carries the child's errno
 * when exec fails and reads as empty when exec succeeds, because exec closes it. The parent reads
 * the output to end of file, then the status pipe, then reaps the child.
 */
#include "QoaCore/Execute.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace QoaCore {

bool Execute(const wxString& command, const std::vector<wxString>& args, wxString& output, int& exitCode,
             wxString& error)
{
    output.clear();
    error.clear();
    // -1 remains the exit code whenever the child could not start or did not exit normally.
    exitCode = -1;

    // Everything the child needs is prepared before the fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<std::string> words;
    words.emplace_back(command.utf8_str());
    for (const wxString& a : args)
        words.emplace_back(a.utf8_str());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    // execv needs a null-terminated array; its pointers point into words, which must stay alive
    // until the fork.
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = wxString::Format("pipe: %s", std::strerror(errno));
        return false;
    }
    int status_pipe[2]; // carries errno of a failed exec
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        error = wxString::Format("pipe: %s", std::strerror(errno));
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        error = wxString::Format("fork: %s", std::strerror(errno));
        for (int fd : {out[0], out[1], status_pipe[0], status_pipe[1]})
            ::close(fd);
        return false;
    }
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            ::dup2(devnull, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        int e = errno;
        ssize_t ignored = ::write(status_pipe[1], &e, sizeof e);
        (void)ignored;
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(status_pipe[1]);

    // The read ends at end of file only after every copy of the write end is closed, which is why
    // the parent closed its own copy first.
    std::string text;
    char buf[4096];
    while (true) {
        ssize_t got = ::read(out[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buf, static_cast<size_t>(got));
    }
    ::close(out[0]);
    int execErr = 0;
    ssize_t got;
    do {
        got = ::read(status_pipe[0], &execErr, sizeof execErr);
    } while (got < 0 && errno == EINTR);
    ::close(status_pipe[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error = wxString::Format("waitpid: %s", std::strerror(errno));
            return false;
        }
    }
    output = wxString::FromUTF8(text);
    // A full errno means execv failed; zero bytes means exec closed the pipe. The collected output
    // is kept in either case.
    if (got == static_cast<ssize_t>(sizeof execErr)) {
        error = wxString::Format("Unable to run %s: %s", command, std::strerror(execErr));
        return false;
    }
    if (WIFEXITED(status)) {
        exitCode = WEXITSTATUS(status);
        if (exitCode != 0) {
            error = wxString::Format("%s exited with code %d", command, exitCode);
            return false;
        }
        return true;
    }
    if (WIFSIGNALED(status)) {
        error = wxString::Format("%s ended by signal %d", command, WTERMSIG(status));
        return false;
    }
    error = wxString::Format("%s ended with status %d", command, status);
    return false;
}

} // namespace QoaCore
