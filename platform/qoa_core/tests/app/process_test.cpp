/*
 * Tests process helpers: pid files, running a program without a shell, owner-only permissions, the
 * CRunnable thread base and the wall clock. ProcessTest gives each test a fresh temporary folder
 * whose path is in root. Counter is a runnable whose Work counts loops about every millisecond
 * until an exit is requested and then returns 17, and join hands that value back.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <wx/init.h>

#include "QoaCore/Execute.h"
#include "QoaCore/Misc.h"
#include "QoaCore/PidFile.h"
#include "QoaCore/Runnable.h"
#include "tarn_test/temp_dir.h"

using namespace QoaCore;

namespace {

class ProcessTest : public ::testing::Test {
protected:
    tarn_test::TempDir dir_{"qoa_core_proc"};
    // root is declared after dir_, so it is initialised from a folder that already exists.
    std::string root = dir_.str();
};

} // namespace

TEST_F(ProcessTest, PidFileRoundTripAndBadContent)
{
    const std::string path = root + "/a.pid";
    // Before the file exists the read gives 0.
    EXPECT_EQ(ReadPidFile(path), 0);
    ASSERT_TRUE(WritePidFile(path));
    EXPECT_EQ(ReadPidFile(path), ::getpid());
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    struct Case {
        const char* text;
        pid_t pid;
    } cases[] = {
        {"123\n", 123}, {"  77  \n", 77}, {"", 0}, {"abc", 0}, {"-5\n", 0}, {"0\n", 0},
        {"12x\n", 0},   {"99999999999999999999", 0}, {"42 43\n", 0},
    };
    for (const Case& c : cases) {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before ReadPidFile reads it.
        std::ofstream(path, std::ios::trunc) << c.text;
        EXPECT_EQ(ReadPidFile(path), c.pid) << '"' << c.text << '"';
    }
    EXPECT_FALSE(WritePidFile(root + "/no/such/dir/x.pid"));
}

TEST_F(ProcessTest, ExecuteRunsWithoutAShell)
{
    wxString out, err;
    int code = -1;
    // echo joins its arguments with one space, so the output shows that "a b" stays one argument
    // and "$HOME;rm" is neither expanded nor run.
    EXPECT_TRUE(Execute("/bin/echo", {wxString("a b"), wxString("$HOME;rm")}, out, code, err)) << err;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "a b $HOME;rm\n");

    // A non-zero exit makes the call fail with that code. out receives what the program wrote to
    // its error stream.
    EXPECT_FALSE(Execute("/bin/sh", {wxString("-c"), wxString("echo oops >&2; exit 4")}, out, code, err));
    EXPECT_EQ(code, 4);
    EXPECT_EQ(out, "oops\n");
    EXPECT_NE(err.Find("exited with code 4"), wxNOT_FOUND) << err;

    EXPECT_FALSE(Execute(root + "/missing", {}, out, code, err));
    EXPECT_NE(err.Find("Unable to run"), wxNOT_FOUND) << err;

    // A program killed by a signal fails, and the error names the signal number.
    EXPECT_FALSE(Execute("/bin/sh", {wxString("-c"), wxString("kill -KILL $$")}, out, code, err));
    EXPECT_NE(err.Find("signal 9"), wxNOT_FOUND) << err;
}

TEST_F(ProcessTest, SecureRestrictsToTheOwner)
{
    const std::string dir = root + "/d";
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    ::chmod(dir.c_str(), 0777);
    std::ofstream(dir + "/f") << "x";
    ::chmod((dir + "/f").c_str(), 0755);
    // With false only the folder itself is changed; with true, below, its contents are changed as
    // well.
    ASSERT_TRUE(SecureFileOrDirectory(dir, false));
    struct stat st;
    ::stat(dir.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::stat((dir + "/f").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u); // not recursive
    ASSERT_TRUE(SecureFileOrDirectory(dir, true));
    ::stat((dir + "/f").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(SecureFileOrDirectory(root + "/missing", false));
}

namespace {

class Counter : public CRunnable {
public:
    // The constructor's arguments are passed through to CRunnable unchanged.
    Counter() : CRunnable(false, -1, false) {}
    std::atomic<int> loops{0};

protected:
    int Work() override
    {
        while (!exitRequested())
            ++loops, ::usleep(1000);
        return 17;
    }
};

} // namespace

TEST(Runnable, StartStopJoin)
{
    wxInitializer framework; // framework threads need the framework
    ASSERT_TRUE(framework.IsOk());
    Counter c;
    // join before any start gives -1.
    EXPECT_EQ(c.join(), -1);
    ASSERT_TRUE(c.start(50, true, 0));
    // A second start while the thread runs is refused.
    EXPECT_FALSE(c.start(50, true, 0));
    // Waiting for the first loop makes sure the exit request reaches a thread that is already
    // running Work.
    while (c.loops == 0)
        ::usleep(1000);
    c.requestExit();
    EXPECT_EQ(c.join(), 17);
    EXPECT_FALSE(c.running());
    // The signal number used for deleting threads must lie in the real-time signal range.
    EXPECT_GE(CRunnable::SigThreadDelete(), SIGRTMIN);
    EXPECT_LE(CRunnable::SigThreadDelete(), SIGRTMAX);
}

TEST(Misc, TimeNowMillisIsWallClock)
{
    const int64_t ms = TimeNowMillis();
    // Whole seconds from the millisecond clock must lie within 2 of time().
    EXPECT_NEAR(static_cast<double>(ms / 1000), static_cast<double>(::time(nullptr)), 2.0);
}
