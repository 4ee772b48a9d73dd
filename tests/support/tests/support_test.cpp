// The shared test helpers: a fault here would hide faults everywhere else.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tarn_test/files.h"
#include "tarn_test/process.h"
#include "tarn_test/sockets.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/terminal.h"
#include "tarn_test/wait.h"

namespace {

using namespace std::chrono_literals;

TEST(TempDir, RemovedWithItsContentAndCwdRestored)
{
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::path kept;
    {
        // InTempDir enters its folder, as the check below shows, and leaving the scope must both
        // remove the folder and restore the working directory.
        tarn_test::InTempDir in("support-test");
        kept = in.dir().path();
        EXPECT_EQ(std::filesystem::current_path(), kept);
        std::filesystem::create_directories(kept / "a/b");
        // The embedded NUL and the explicit length of 3 check that writing and reading keep every
        // byte.
        EXPECT_EQ(in.dir().Write("a/b/f", std::string("x\0y", 3)), (kept / "a/b/f").string());
        EXPECT_EQ(tarn_test::ReadFile(in.dir().str("a/b/f")), std::string("x\0y", 3));
    }
    EXPECT_EQ(std::filesystem::current_path(), before);
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(Files, LinesCountsAndExistence)
{
    tarn_test::TempDir d;
    tarn_test::WriteFile(d.str("f"), "one\ntwo\n\nthree");
    // The empty line is kept, and so is the last line that has no newline.
    EXPECT_EQ(tarn_test::ReadLines(d.str("f")), (std::vector<std::string>{"one", "two", "", "three"}));
    EXPECT_EQ(tarn_test::ReadFile(d.str("missing")), "");
    std::filesystem::create_symlink(d.str("nowhere"), d.path() / "dangling");
    // FileExists uses lstat, so the link counts even though its target does not exist.
    EXPECT_TRUE(tarn_test::FileExists(d.str("dangling")));
    EXPECT_FALSE(tarn_test::FileExists(d.str("nowhere")));
    struct {
        const char *text, *needle;
        size_t n;
    } cases[] = {{"aaaa", "aa", 2}, {"abcabc", "abc", 2}, {"abc", "", 0}, {"", "a", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(tarn_test::CountOf(c.text, c.needle), c.n) << c.text << " / " << c.needle;
}

/* The modes the daemon's folder rule sees, under the umasks users have. */
TEST(Files, MakeFoldersGivesTheModeWhateverTheUmask)
{
    tarn_test::TempDir d;
    // An unusual mode on an existing folder checks that MakeFolders leaves folders it did not make
    // alone.
    ASSERT_EQ(0, chmod(d.str().c_str(), 0711));
    // With mask 0777, mkdir alone would create folders with no permissions, so only the explicit
    // chmod gives the expected modes.
    for (const mode_t mask : {0002, 0022, 0077, 0777}) {
        SCOPED_TRACE(mask);
        const mode_t old = umask(mask);
        const std::string top = d.str(std::to_string(mask));
        // The second call reuses top and "a", which must keep 0755, and ends in a slash.
        const bool made = tarn_test::MakeFolders(top + "/a/b", 0755) && tarn_test::MakeFolders(top + "/a/c/", 0700);
        // The umask is process-wide, so it is restored before any ASSERT can leave the test early.
        umask(old);
        ASSERT_TRUE(made);
        for (const auto &[folder, mode] : std::vector<std::pair<std::string, mode_t>>{
                 {d.str(), 0711}, {top, 0755}, {top + "/a", 0755}, {top + "/a/b", 0755}, {top + "/a/c", 0700}}) {
            struct stat st;
            ASSERT_EQ(0, stat(folder.c_str(), &st)) << folder;
            EXPECT_EQ(mode, st.st_mode & 07777) << folder;
        }
    }
    tarn_test::WriteFile(d.str("file"), "");
    // An existing file is not a folder, and nothing can be made below a file.
    EXPECT_FALSE(tarn_test::MakeFolders(d.str("file")));
    EXPECT_FALSE(tarn_test::MakeFolders(d.str("file/below")));
}

TEST(WaitFor, TrueAsSoonAsItHoldsFalseAfterTheLimit)
{
    int calls = 0;
    EXPECT_TRUE(tarn_test::WaitFor([&] { return ++calls == 3; }));
    // WaitFor stops at the first true answer, so it makes no fourth call.
    EXPECT_EQ(calls, 3);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tarn_test::WaitFor([] { return false; }, 20ms));
    // A condition that never holds costs at least the whole limit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(Process, StatusesOutputAndEnvironment)
{
    std::string out;
    EXPECT_EQ(tarn_test::RunShell("echo hi; exit 3", &out), 3);
    EXPECT_EQ(out, "hi\n");
    // A shell killed by a signal has no exit code, so RunShell gives -1.
    EXPECT_EQ(tarn_test::RunShell("kill -9 $$"), -1);

    // The outer value sits in the test's own environment, so "inner" must replace it rather than
    // follow it.
    setenv("TARN_SUPPORT_TEST", "outer", 1);
    tarn_test::ProgramResult r =
        tarn_test::RunProgram("/bin/sh", {"-c", "echo \"$TARN_SUPPORT_TEST\"; echo err >&2; exit 4"},
                              {"TARN_SUPPORT_TEST=inner"});
    unsetenv("TARN_SUPPORT_TEST");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "inner\n");
    EXPECT_EQ(r.err, "err\n");

    // In another folder; the streams are still collected.
    tarn_test::TempDir d;
    r = tarn_test::RunProgram("/bin/sh", {"-c", "pwd; echo err >&2"}, {}, d.str());
    EXPECT_EQ(r.status, 0);
    // Compared against the canonical path because the shell's pwd may print the folder with
    // symbolic links resolved.
    EXPECT_EQ(r.out, std::filesystem::canonical(d.path()).string() + "\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(ChildProcess, WaitGivesExitSignalOrTimeoutAndTheGroupDiesWithIt)
{
    tarn_test::TempDir d;
    {
        tarn_test::ChildProcess c({"/bin/sh", "-c", "echo started; exit 5"}, d.str("log"));
        EXPECT_EQ(c.Wait(10s), 5);
        EXPECT_EQ(tarn_test::ReadFile(d.str("log")), "started\n");
    }
    {
        tarn_test::ChildProcess c({"/bin/sh", "-c", "kill -TERM $$"}, d.str("log"));
        // The shell killed itself, so the status is 128 plus the signal: 143.
        EXPECT_EQ(c.Wait(10s), 128 + SIGTERM);
    }
    pid_t grandchild = 0;
    {
        // The shell starts a sleeper in its group and keeps running itself.
        tarn_test::ChildProcess c({"/bin/sh", "-c", "sleep 60 & echo $! > " + d.str("pid") + "; wait"}, d.str("log"));
        // The pid file appears once the sleeper has started.
        ASSERT_TRUE(tarn_test::WaitFor([&] { return !tarn_test::ReadFile(d.str("pid")).empty(); }));
        grandchild = std::stoi(tarn_test::ReadFile(d.str("pid")));
        // The shell is still waiting on the sleeper, so the short wait times out with -1.
        EXPECT_EQ(c.Wait(50ms), -1);
    }
    // The whole group was killed at scope end: the sleeper is gone or a
    // zombie waiting for init.
    EXPECT_TRUE(tarn_test::WaitFor(
        [&] {
            // The state letter follows the last ')' because the command name inside the
            // parentheses may itself hold one. An empty read means the process is gone.
            const std::string stat = tarn_test::ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
            const size_t close = stat.rfind(')');
            return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
        },
        10000));
}

TEST(ChildProcess, FirstLineWaitsForAWholeLineAndSignalReachesTheGroup)
{
    tarn_test::TempDir d;
    // The first line arrives in two writes 0.2 s apart, so a FirstLine that returned a partial
    // line would give just "listening on ".
    tarn_test::ChildProcess c({"/bin/sh", "-c", "trap 'exit 7' USR1; printf 'listening on '; sleep 0.2; "
                                                "echo '127.0.0.1:4711'; echo more; while :; do sleep 0.05; done"},
                              d.str("log"));
    EXPECT_EQ(c.FirstLine(10s), "listening on 127.0.0.1:4711");
    // The signal goes to the whole group, and the shell's trap turns it into exit status 7.
    c.Signal(SIGUSR1);
    EXPECT_EQ(c.Wait(10s), 7);

    tarn_test::ChildProcess silent({"/bin/sh", "-c", "printf 'no newline'; sleep 60"}, d.str("silent"));
    // With no newline ever written, FirstLine gives an empty string after its limit.
    EXPECT_EQ(silent.FirstLine(100ms), "");
}

/* A test run under nohup, or from a shell that ignores Ctrl-C, does not
 * hand that to its programs: a hang-up and Ctrl-C end them as they would
 * from a terminal. */
TEST(ChildProcess, HangUpAndCtrlCEndTheProgramThoughTheTestIgnoresThem)
{
    // Ignores a signal for the test's lifetime and puts the old disposition back at scope end.
    // Ignored dispositions are inherited across fork and exec.
    struct Ignored {
        int sig;
        struct sigaction old;
        explicit Ignored(int s) : sig(s)
        {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(sig, &ignore, &old);
        }
        ~Ignored() { sigaction(sig, &old, nullptr); }
    };
    const Ignored hup(SIGHUP), intr(SIGINT);
    tarn_test::TempDir d;
    for (int sig : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(sig);
        /* No shell in between: one catches SIGINT until it execs. */
        tarn_test::ChildProcess c({"/bin/sleep", "60"}, d.str("log"));
        const std::string cmdline = "/proc/" + std::to_string(c.Pid()) + "/cmdline";
        // /proc cmdline separates the arguments with NULs: 10 + 1 + 2 + 1 = 14 bytes. Seeing it
        // means the exec has happened, so the child's reset to default is in place.
        const std::string execed("/bin/sleep\0" "60\0", 14);
        ASSERT_TRUE(tarn_test::WaitFor([&] { return tarn_test::ReadFile(cmdline) == execed; }));
        c.Signal(sig);
        // The expected statuses are 129 for SIGHUP and 130 for SIGINT.
        EXPECT_EQ(c.Wait(10s), 128 + sig);
    }
    /* Neither is ignored in what RunProgram starts (SigIgn's bits 0 and 1). */
    const tarn_test::ProgramResult r = tarn_test::RunProgram("/bin/grep", {"^SigIgn:", "/proc/self/status"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The value after the tab is a hexadecimal mask.
    EXPECT_EQ(std::stoull(r.out.substr(r.out.find('\t') + 1), nullptr, 16) & 3u, 0u) << r.out;
}

TEST(Sockets, AcceptsOnlyOnceTheServerListens)
{
    tarn_test::TempDir d;
    const std::string path = d.str("sock");
    // No socket file exists yet, so the connection fails.
    EXPECT_FALSE(tarn_test::UnixSocketAccepts(path)) << "no file";
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts the path to fit sun_path and always ends it with a NUL.
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
    // A socket that is bound but not yet listening refuses connections.
    EXPECT_FALSE(tarn_test::UnixSocketAccepts(path)) << "bound, not yet listening";
    ASSERT_EQ(0, listen(s, 4));
    EXPECT_TRUE(tarn_test::UnixSocketAccepts(path));
    close(s);
    // Once the server is closed, connecting is refused even though the socket file still exists.
    EXPECT_FALSE(tarn_test::UnixSocketAccepts(path)) << "the file stays after the server closed";
}

TEST(PseudoTerminal, NamesALiveTerminalUntilItHangsUp)
{
    tarn_test::PseudoTerminal tty;
    ASSERT_TRUE(tty.Ok());
    // rfind with position 0 can only match at the start, so 0 means Path begins with "/dev/pts/".
    EXPECT_EQ(0u, tty.Path().rfind("/dev/pts/", 0)) << tty.Path();
    // O_NONBLOCK makes the read return EAGAIN instead of waiting for input, and O_NOCTTY keeps the
    // test from acquiring the terminal.
    const int fd = open(tty.Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(isatty(fd));
    char c;
    EXPECT_EQ(-1, read(fd, &c, 1));
    EXPECT_EQ(EAGAIN, errno) << "live, nothing typed";
    tty.HangUp();
    const ssize_t n = read(fd, &c, 1);
    // After hang-up, a read gives end of file or EIO; both are accepted.
    EXPECT_TRUE(n == 0 || (n == -1 && errno == EIO)) << n << " " << errno;
    close(fd);
}

} // namespace
