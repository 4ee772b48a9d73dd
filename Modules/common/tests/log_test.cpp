/* The logger: line format, rotation, guest copies, queue overflow and a main
 * log file that cannot be opened at first. Each suite runs as its own ctest
 * entry (the logger and GLib's default handler are process-wide). */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tarn_test/files.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/wait.h"
#include "tarn_folder_rule.h"
#include "tarn_log.h"
#include "tarn_prefix.h"

using tarn_test::CountOf;
using tarn_test::ReadFile;
using tarn_test::ScopedCwd;
using tarn_test::TempDir;
using tarn_test::WaitFor;
using tarn_test::WriteFile;

namespace {

std::string line_with(const std::string &path, const std::string &needle)
{
    for (const auto &l : tarn_test::ReadLines(path))
        if (l.find(needle) != std::string::npos)
            return l;
    return "";
}

/* "YYYY-MM-DD HH:MM:SS.uuuuuu: " then the text; returns the text. */
std::string after_time_stamp(const std::string &line)
{
    int y, mo, d, h, mi, s, us, used = 0;
    if (sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%6d: %n", &y, &mo, &d, &h, &mi, &s, &us, &used) != 7 ||
        used != 28)
        return "";
    return line.substr((size_t)used);
}

std::string hex(unsigned v)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%X", v);
    return buf;
}

/* Starts the logger on a fresh temporary folder (also the current directory). */
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        cwd_ = std::make_unique<ScopedCwd>(dir_.path());
        /* Built now, so its one start-up line is not among the counted messages. */
        TARNPrefix::GetInstance();
        tarn_log_path = strdup(dir_.path().c_str());
    }
    void TearDown() override
    {
        tarn_log_fini();
        cwd_.reset();
    }
    void Start()
    {
        tarn_log_init();
        ASSERT_TRUE(WaitFor([] { return __atomic_load_n(&tarn_log_tid, __ATOMIC_ACQUIRE) != 0; }));
    }
    std::string MainLog() const { return dir_.str("qo_am.log"); }
    bool MainLogHas(const std::string &needle) const
    {
        return ReadFile(MainLog()).find(needle) != std::string::npos;
    }

    TempDir dir_;
    std::unique_ptr<ScopedCwd> cwd_;
};

} // namespace

TEST_F(LoggerTest, LineFormat)
{
    TARN_LOG(3, "before init");
    Start();
    int line_no = 0;
    std::thread t([&] {
        tarn_log_set_uuid("guest-1");
        line_no = __LINE__ + 1;
        TARN_LOG(3, "hello %d\nsecond\rline", 42);
        TARN_LOG(7, "debug is masked");
        /* What a terminal acts on is not written; characters are. */
        TARN_LOG(3, "name a\x1b]0;t\x07" "b\x9b" "2J c\xc2\x9b d caf\xc3\xa9 \xe2\x82\xac\tend");
    });
    t.join();
    g_log("mydom", G_LOG_LEVEL_MESSAGE, "plain text");
    FILE *direct = fopen(dir_.str("direct.log").c_str(), "a");
    ASSERT_NE(direct, nullptr);
    tarn_log_log(direct, "[qo_am-M/%d] | direct %s", 2, "line");
    fclose(direct);
    tarn_log_fini();
    TARN_LOG(3, "after fini");

    const unsigned pid = (unsigned)getpid();
    std::string line = line_with(MainLog(), "hello 42");
    ASSERT_FALSE(line.empty()) << ReadFile(MainLog());
    std::string text = after_time_stamp(line);
    std::string want_head = "[qo_am/3] | hello 42 second line | " + std::string(__FILE__) + ":" +
                            std::to_string(line_no) + ":operator() | " + hex(pid) + ":";
    EXPECT_EQ(text.substr(0, want_head.size()), want_head) << line;
    /* pid:tid:sequence:guest:domain, no domain for daemon lines. */
    unsigned tid = 0;
    int seq = 0, used = 0;
    ASSERT_EQ(sscanf(text.c_str() + want_head.size(), "%X:%d:%n", &tid, &seq, &used), 2) << line;
    EXPECT_NE(tid, pid);
    EXPECT_GT(seq, 0);
    EXPECT_EQ(text.substr(want_head.size() + (size_t)used), "guest-1:");

    const std::string named = line_with(MainLog(), "name a");
    EXPECT_NE(std::string::npos, named.find("name a?]0;t?b?2J c?? d caf\xc3\xa9 \xe2\x82\xac\tend |")) << named;

    std::string plain = after_time_stamp(line_with(MainLog(), "plain text"));
    EXPECT_EQ(plain.rfind("plain text | " + hex(pid) + ":" + hex(pid) + ":", 0), 0u) << plain;
    EXPECT_EQ(plain.substr(plain.size() - 7), "::mydom") << plain;

    std::string d = after_time_stamp(line_with(dir_.str("direct.log"), "direct line"));
    EXPECT_EQ(d.rfind("[qo_am-M/2] | direct line | " + hex(pid) + ":", 0), 0u) << d;
    EXPECT_EQ(d.substr(d.size() - 5), "::log") << d;

    const std::string all = ReadFile(MainLog());
    EXPECT_EQ(all.find("before init"), std::string::npos);
    EXPECT_EQ(all.find("after fini"), std::string::npos);
    EXPECT_EQ(all.find("debug is masked"), std::string::npos);
}

/* A line carries the time its message was made, whole: a message written a
 * moment later (here an hour, or across a second) keeps its own date and
 * second beside its microseconds. */
TEST_F(LoggerTest, LineTimeIsTheMessagesOwn)
{
    const time_t now = time(nullptr);
    const struct {
        int64_t sec, usec;
    } cases[] = {{now - 3600, 999946}, {now - 1, 999999}, {now, 40}};
    const std::string path = dir_.str("times.log");
    FILE *fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    std::vector<std::string> want;
    for (const auto &c : cases) {
        tarn_log_message_t *msg = tarn_log_message_new(5, "dom", "made earlier");
        ASSERT_NE(msg, nullptr);
        msg->sec = c.sec;
        msg->usec = c.usec;
        tarn_log_format_log(fp, msg, 0, nullptr);
        tarn_log_message_free(msg);
        const time_t t = (time_t)c.sec;
        struct tm tm;
        localtime_r(&t, &tm);
        char when[64];
        strftime(when, sizeof when, "%F %R:%S", &tm);
        char usec[16];
        snprintf(usec, sizeof usec, ".%06ld: ", (long)c.usec);
        want.push_back(std::string(when) + usec + "made earlier | ");
    }
    fclose(fp);
    const std::vector<std::string> lines = tarn_test::ReadLines(path);
    ASSERT_EQ(lines.size(), want.size()) << ReadFile(path);
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, want[i].size()), want[i]) << i;
}

/* An end that cannot stop the writer (the shut-down countdown) still finds
 * every line queued before it in the file. */
TEST_F(LoggerTest, DrainReturnsOnceQueuedLinesAreWritten)
{
    Start();
    for (int i = 0; i < 500; i++)
        TARN_LOG(3, "line %d of the drain", i);
    ASSERT_EQ(tarn_log_drain(10000), 1);
    EXPECT_TRUE(MainLogHas("line 499 of the drain"));
    EXPECT_EQ(tarn_log_drain(0), 1); /* nothing left: no wait */
}

TEST_F(LoggerTest, RotationKeepsFileCountFiles)
{
    tarn_log_file_MB = 0; /* every check rotates; the options never allow this, the variable does */
    tarn_log_file_count = 4;
    Start();
    for (int i = 0; i < 3500; ++i) {
        TARN_LOG(3, "rotation message %d", i);
        if (i % 500 == 0)
            WaitFor([] { return g_async_queue_length(tarn_log_queue) < 100; });
    }
    tarn_log_fini();
    /* Checks at messages 1, 1001, 2001 and 3001: four rotations; the file of
     * the first check is the one that rotated out. */
    EXPECT_TRUE(std::filesystem::exists(MainLog()));
    for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(std::filesystem::exists(dir_.str("qo_am-0" + std::to_string(n) + ".log"))) << n;
    EXPECT_FALSE(std::filesystem::exists(dir_.str("qo_am-04.log")));
    std::string all;
    for (const char *f : {"qo_am.log", "qo_am-01.log", "qo_am-02.log", "qo_am-03.log"})
        all += ReadFile(dir_.str(f));
    EXPECT_EQ(CountOf(all, "Check log rotate qo_am"), 3u);
    EXPECT_NE(all.find("Check log rotate qo_am 3/4"), std::string::npos);
    EXPECT_NE(all.find(" -> " + dir_.str("qo_am-01.log") + " success"), std::string::npos);
    /* The file of the first check (message 0) is gone; older messages sit
     * in higher numbers; the newest is in the current file. */
    EXPECT_EQ(all.find("Check log rotate qo_am 0/4"), std::string::npos);
    EXPECT_EQ(all.find("rotation message 0 |"), std::string::npos);
    EXPECT_NE(ReadFile(dir_.str("qo_am-03.log")).find("rotation message 1 |"), std::string::npos);
    EXPECT_NE(ReadFile(dir_.str("qo_am-01.log")).find("rotation message 2500 |"), std::string::npos);
    EXPECT_NE(ReadFile(MainLog()).find("rotation message 3499 |"), std::string::npos);
    for (int i = 1; i < 3500; i += 7)
        ASSERT_EQ(CountOf(all, "rotation message " + std::to_string(i) + " |"), 1u) << i;

    /* A count below 2 disables rotation. */
    tarn_log_path = strdup(dir_.path().c_str());
    tarn_log_file_count = 1;
    Start();
    TARN_LOG(3, "single file");
    tarn_log_fini();
    EXPECT_NE(ReadFile(MainLog()).find("Disable log rotate because log count = 1"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_.str("qo_am-04.log")));
    tarn_log_file_MB = 10;
    tarn_log_file_count = 5;
}

TEST_F(LoggerTest, GuestCopiesFollowTheGuestList)
{
    WriteFile(dir_.str("qo_am-guest.ini"), "guest-a\nguest-c\n");
    Start();
    auto log_as = [](const char *uuid, const char *text) {
        std::thread t([&] {
            if (uuid)
                tarn_log_set_uuid(uuid);
            TARN_LOG(3, "%s", text);
        });
        t.join();
    };
    log_as("guest-a", "for guest a");
    log_as("guest-b", "for guest b");
    log_as("a/b", "slash uuid");
    log_as("", "empty uuid");
    ASSERT_TRUE(WaitFor([&] { return MainLogHas("empty uuid"); }));

    /* Edit the list: guest-b is listed from the next check on. */
    size_t done = CountOf(ReadFile(MainLog()), "done |");
    WriteFile(dir_.str("qo_am-guest.ini"), "guest-b\n");
    ASSERT_TRUE(WaitFor([&] { return CountOf(ReadFile(MainLog()), "done |") > done; }, 10000));
    log_as("guest-b", "guest b listed");
    /* Delete the list: no more guest copies. */
    done = CountOf(ReadFile(MainLog()), "done |");
    std::filesystem::remove(dir_.str("qo_am-guest.ini"));
    ASSERT_TRUE(WaitFor([&] { return CountOf(ReadFile(MainLog()), "done |") > done; }, 10000));
    log_as("guest-b", "guest b after delete");
    /* A FIFO in the list's place is never opened: it would block the writer. */
    ASSERT_EQ(mkfifo(dir_.str("qo_am-guest.ini").c_str(), 0600), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    log_as("guest-b", "after the fifo appeared");
    EXPECT_TRUE(WaitFor([&] { return MainLogHas("after the fifo appeared"); }));
    tarn_log_fini();

    const std::string main_log = ReadFile(MainLog());
    for (const char *t : {"for guest a", "for guest b", "slash uuid", "empty uuid", "guest b listed",
                          "guest b after delete"})
        EXPECT_NE(main_log.find(t), std::string::npos) << t;
    const std::string a = ReadFile(dir_.str("qo_am-guest-guest-a.log"));
    EXPECT_NE(a.find("for guest a"), std::string::npos);
    EXPECT_EQ(a.find("for guest b"), std::string::npos);
    const std::string b = ReadFile(dir_.str("qo_am-guest-guest-b.log"));
    EXPECT_NE(b.find("guest b listed"), std::string::npos);
    EXPECT_EQ(b.find("for guest b"), std::string::npos);
    EXPECT_EQ(b.find("after delete"), std::string::npos);
    EXPECT_NE(main_log.find(">>create log for guest-a"), std::string::npos);
    /* The list's lines are used, never copied into the log others read:
     * a secret of root's could stand at its name. */
    EXPECT_NE(main_log.find(">> LOG: qo_am-guest.ini read: 2 lines"), std::string::npos) << main_log;
    EXPECT_EQ(main_log.find(">> LOG: guest-a"), std::string::npos) << main_log;
    /* An invalid identifier is not carried; an empty one is reported. */
    EXPECT_EQ(line_with(MainLog(), "slash uuid").find("a/b"), std::string::npos);
    EXPECT_NE(main_log.find(">> BUG below message should be fixed: ()"), std::string::npos);
}

/* A guest list the daemon does not own (here: others may write it) routes
 * no guest's lines: it is said once, naming the file, and the guests log
 * into the main log until the file is the daemon's own. */
TEST_F(LoggerTest, AGuestListNotTheDaemonsOwnIsNotReadAndSaidOnce)
{
    const std::string list = dir_.str("qo_am-guest.ini");
    WriteFile(list, "guest-a\n");
    ASSERT_EQ(0, chmod(list.c_str(), 0646));
    Start();
    const std::string said = ">> LOG: the guest list qo_am-guest.ini is not read: " + list +
                             " is writable by group or others (mode 646)";
    ASSERT_TRUE(WaitFor([&] { return MainLogHas(said); }, 10000)) << ReadFile(MainLog());
    auto log_as = [](const char *text) {
        std::thread t([&] {
            tarn_log_set_uuid("guest-a");
            TARN_LOG(3, "%s", text);
        });
        t.join();
    };
    log_as("while refused");
    ASSERT_TRUE(WaitFor([&] { return MainLogHas("while refused"); }));
    EXPECT_FALSE(std::filesystem::exists(dir_.str("qo_am-guest-guest-a.log")));

    ASSERT_EQ(0, chmod(list.c_str(), 0644));
    ASSERT_TRUE(WaitFor([&] { return CountOf(ReadFile(MainLog()), "done |") > 0; }, 10000)) << ReadFile(MainLog());
    log_as("once its own");
    ASSERT_TRUE(WaitFor([&] {
        return ReadFile(dir_.str("qo_am-guest-guest-a.log")).find("once its own") != std::string::npos;
    }));
    tarn_log_fini();
    EXPECT_EQ(1u, CountOf(ReadFile(MainLog()), said));
}

/* Lines reach the files without waiting for a full buffer; and when an
 * operator deletes a log file or moves it away, later lines reach a file
 * under the log's name again, not a file no name leads to any more. */
/* Root's own link at the log's name (a log moved to another disk): the
 * link stays through every rotation, and the files it leads to are rotated
 * beside the file, so every line goes where the link leads. */
TEST_F(LoggerTest, RotationBehindALinkKeepsTheLink)
{
    const std::string away = dir_.str("away"), file = away + "/tarn.log";
    ASSERT_EQ(0, mkdir(away.c_str(), 0755));
    ASSERT_EQ(0, symlink(file.c_str(), MainLog().c_str()));
    tarn_log_file_MB = 0; /* every check rotates */
    tarn_log_file_count = 3;
    Start();
    for (int i = 0; i < 2500; ++i) {
        TARN_LOG(3, "linked message %d", i);
        if (i % 500 == 0)
            WaitFor([] { return g_async_queue_length(tarn_log_queue) < 100; });
    }
    tarn_log_fini();
    tarn_log_file_MB = 10;
    tarn_log_file_count = 5;
    struct stat st;
    ASSERT_EQ(0, lstat(MainLog().c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
    EXPECT_FALSE(std::filesystem::exists(dir_.str("qo_am-01.log")));
    /* Checks at messages 1, 1001 and 2001: the file of the first check
     * rotated out, the two after it sit beside the file. */
    std::string all;
    for (const std::string &f : {file, away + "/tarn-01.log", away + "/tarn-02.log"}) {
        ASSERT_TRUE(std::filesystem::exists(f)) << f;
        all += ReadFile(f);
    }
    EXPECT_FALSE(std::filesystem::exists(away + "/tarn-03.log"));
    EXPECT_NE(ReadFile(away + "/tarn-02.log").find("linked message 1 |"), std::string::npos);
    EXPECT_NE(ReadFile(file).find("linked message 2499 |"), std::string::npos);
    for (int i = 1; i < 2500; i += 7)
        ASSERT_EQ(CountOf(all, "linked message " + std::to_string(i) + " |"), 1u) << i;
}

namespace {

/* Lines of about 1000 bytes, so that a few thousand reach a bound of a
 * few MiB; the queue is let drain now and then, so none is dropped. */
void LogLong(int from, int to)
{
    const std::string pad(900, 'x');
    for (int i = from; i < to; ++i) {
        TARN_LOG(3, "long message %d %s", i, pad.c_str());
        if (i % 200 == 0)
            WaitFor([] { return g_async_queue_length(tarn_log_queue) < 100; });
    }
    ASSERT_EQ(tarn_log_drain(60000), 1);
}

off_t SizeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

/* This process's descriptors of a log file no name leads to any more. */
std::vector<int> DeletedLogFds(const std::string &log)
{
    std::vector<int> fds;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string to = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && to == log + " (deleted)")
            fds.push_back(atoi(e.path().filename().c_str()));
    }
    return fds;
}

} // namespace

/* The folder the log's link leads into comes to fail the rule while the
 * daemon runs: nothing rotates the open file any more. It takes lines up to
 * the log's bound (the rotation size times the files kept), says once
 * why, and where the folder passes again before the bound, rotation goes
 * on with no line lost; where not, the file ends at its bound with one last
 * line saying why, the lines after go nowhere but standard output, and once
 * the folder passes the log is opened again and rotated at once. */
TEST_F(LoggerTest, AFileRotationCanNotReachIsWrittenUpToItsBound)
{
    struct Case {
        const char *name;
        int open_until; /* messages logged while the folder fails */
        bool ends;
    } const cases[] = {{"the folder passes again before the bound", 2000, false},
                       {"the folder fails on past the bound", 3500, true}};
    tarn_log_file_MB = 1;
    tarn_log_file_count = 2;
    const off_t bound = 2 * 1048576;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sub = dir_.str("case" + std::to_string(n++)), away = sub + "/away";
        const std::string file = away + "/tarn.log", log = sub + "/qo_am.log";
        ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
        ASSERT_EQ(0, mkdir(away.c_str(), 0755));
        ASSERT_EQ(0, symlink(file.c_str(), log.c_str()));
        free(tarn_log_path);
        tarn_log_path = strdup(sub.c_str());
        Start();
        /* Checks at messages 1, 1001, 2001 and 3001; 1000 lines stay
         * below 1 MiB. */
        ASSERT_NO_FATAL_FAILURE(LogLong(0, 500));
        ASSERT_EQ(0, chmod(away.c_str(), 0757)); /* others may write */
        ASSERT_NO_FATAL_FAILURE(LogLong(500, c.open_until));
        EXPECT_LE(SizeOf(file), bound);
        ASSERT_EQ(0, chmod(away.c_str(), 0755));
        int probe = 0;
        const bool again = WaitFor(
            [&] {
                TARN_LOG(3, "probe %d", probe++);
                return ReadFile(file).find("] | probe ") != std::string::npos;
            },
            10000);
        ASSERT_NO_FATAL_FAILURE(LogLong(c.open_until, c.open_until + 600));
        tarn_log_fini();
        EXPECT_TRUE(again) << "the log goes on once the folder passes";

        const std::string stopped = "log rotation of " + log + " stopped: the symbolic link " + log +
                                    " leads into a folder that fails the rule: " + away;
        std::string all;
        for (const std::string &f : {away + "/tarn-01.log", file}) {
            EXPECT_LE(SizeOf(f), bound) << f;
            all += ReadFile(f);
        }
        EXPECT_EQ(c.ends ? 2u : 1u, CountOf(all, stopped + " is writable by group or others (mode 757)"))
            << "said once as it stopped, and where it ends";
        EXPECT_EQ(1u, CountOf(all, "; this file takes lines up to its bound of 1 MiB x 2, then ends"));
        EXPECT_EQ(std::string::npos, all.find("grows past"));
        for (int i = 0; i < c.open_until + 600; i += 7) {
            const size_t times = CountOf(all, "long message " + std::to_string(i) + " x");
            if (!c.ends || i < 1500)
                ASSERT_EQ(1u, times) << i;
            else if (i < c.open_until)
                ASSERT_GE(1u, times) << i;
            else
                ASSERT_EQ(1u, times) << "after the folder passes again: " << i;
        }
        if (!c.ends) {
            EXPECT_EQ(1u, CountOf(all, "log rotation of " + log + " goes on")) << all;
            EXPECT_EQ(std::string::npos, all.find("this file ends here"));
            continue;
        }
        /* Ended at its bound, rotated aside when opened again. */
        const std::vector<std::string> ended = tarn_test::ReadLines(away + "/tarn-01.log");
        ASSERT_FALSE(ended.empty());
        EXPECT_NE(std::string::npos,
                  ended.back().find(stopped + " is writable by group or others (mode 757): make it writable only by "
                                              "its owner (chmod go-w " + away + ")"))
            << ended.back().substr(0, 300);
        EXPECT_NE(std::string::npos, ended.back().find("; this file ends here, at its bound of 1 MiB x 2, and the log "
                                                       "goes on once its name can be opened again |"))
            << ended.back();
        EXPECT_GT(SizeOf(away + "/tarn-01.log"), bound - 64 * 1024) << "written up to its bound";
        EXPECT_EQ(std::string::npos, all.find("long message " + std::to_string(c.open_until - 1) + " x"))
            << "nothing written while closed";
    }
    tarn_log_file_MB = 10;
    tarn_log_file_count = 5;
}

/* The log deleted and its name given to what the logger does not write
 * through (root's log removed and a link to a device put at its name,
 * here the user's own link to a FIFO): the deleted file takes lines up to the
 * bound, ends with one line saying why and is closed, so its space comes
 * back; what the link leads to stays as it was, and the name is tried
 * again, said once on standard error. */
TEST_F(LoggerTest, ADeletedLogWhoseNameCanNotBeOpenedEndsAtItsBound)
{
    tarn_log_file_MB = 1;
    tarn_log_file_count = 2;
    const off_t bound = 2 * 1048576;
    const std::string fifo = dir_.str("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string err = dir_.str("stderr.txt");
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int to = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(to, 0);
    dup2(to, STDERR_FILENO);
    close(to);
    Start();
    ASSERT_NO_FATAL_FAILURE(LogLong(0, 300));
    ASSERT_EQ(0, unlink(MainLog().c_str()));
    ASSERT_EQ(0, symlink(fifo.c_str(), MainLog().c_str()));
    /* Held open here too, to read once the logger closed it. */
    int mine = -1;
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<int> fds = DeletedLogFds(MainLog());
        if (fds.size() == 1)
            mine = open(("/proc/self/fd/" + std::to_string(fds[0])).c_str(), O_RDONLY | O_CLOEXEC);
        return mine >= 0;
    }));
    int next = 300;
    ASSERT_TRUE(WaitFor(
        [&] {
            struct stat st;
            EXPECT_EQ(0, fstat(mine, &st));
            EXPECT_LE(st.st_size, bound);
            if (DeletedLogFds(MainLog()) == std::vector<int>{mine})
                return true; /* only this test's descriptor is left */
            LogLong(next, next + 100);
            next += 100;
            return false;
        },
        60000));
    /* Run without it, the name tried again. */
    const std::string refused = ">> ERROR fopen " + MainLog() + " failed: " + MainLog() + " is a symbolic link to " + fifo;
    EXPECT_TRUE(WaitFor([&] { return ReadFile(err).find(refused) != std::string::npos; }, 10000));
    tarn_log_fini();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    struct stat st;
    ASSERT_EQ(0, fstat(mine, &st));
    EXPECT_LE(st.st_size, bound);
    EXPECT_GT(st.st_size, bound - 64 * 1024) << "written up to its bound";
    std::string held(static_cast<size_t>(st.st_size), '\0');
    ASSERT_EQ(st.st_size, pread(mine, held.data(), held.size(), 0));
    close(mine);
    const std::string why = MainLog() + " was deleted or moved and can not be opened again: " + MainLog() +
                            " is a symbolic link to " + fifo + ", which is not a regular file (a FIFO)";
    const size_t last = held.rfind('\n', held.size() - 2);
    ASSERT_NE(std::string::npos, last);
    const std::string ending = held.substr(last + 1);
    EXPECT_NE(std::string::npos, ending.find("log rotation of " + MainLog() + " stopped: " + why)) << ending;
    EXPECT_NE(std::string::npos, ending.find("rm " + MainLog() + "); this file ends here, at its bound of 1 MiB x 2"))
        << ending;
    EXPECT_EQ(1u, CountOf(ReadFile(err), refused)) << ReadFile(err);
    ASSERT_EQ(0, lstat(fifo.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(std::filesystem::exists(fifo + ".untrusted"));
    tarn_log_file_MB = 10;
    tarn_log_file_count = 5;
}

TEST_F(LoggerTest, LinesReachTheFileUnderTheLogsName)
{
    WriteFile(dir_.str("qo_am-guest.ini"), "guest-a\n");
    Start();
    const std::string guest_log = dir_.str("qo_am-guest-guest-a.log");
    auto log_as_guest = [](const std::string &text) {
        std::thread t([&] {
            tarn_log_set_uuid("guest-a");
            TARN_LOG(3, "%s", text.c_str());
        });
        t.join();
    };
    /* Guest lines reach their file as the main log's do, batch by batch (the
     * first one is also flushed by the rotation check of message 1). */
    for (const char *line : {"first guest line", "second guest line"}) {
        log_as_guest(line);
        ASSERT_TRUE(WaitFor([&] { return ReadFile(guest_log).find(line) != std::string::npos; }, 10000)) << line;
    }

    struct Case {
        const char *name;
        std::string path;
        bool move;
    } cases[] = {{"main deleted", MainLog(), false},
                 {"main moved", MainLog(), true},
                 {"guest deleted", guest_log, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool guest = c.path == guest_log;
        const std::string before = std::string(c.name) + " before";
        if (guest)
            log_as_guest(before);
        else
            TARN_LOG(3, "%s", before.c_str());
        ASSERT_TRUE(WaitFor([&] { return ReadFile(c.path).find(before) != std::string::npos; }, 10000));
        if (c.move)
            std::filesystem::rename(c.path, c.path + ".moved");
        else
            std::filesystem::remove(c.path);
        int n = 0;
        const std::string after = std::string(c.name) + " after ";
        ASSERT_TRUE(WaitFor(
            [&] {
                if (guest) {
                    log_as_guest(after + std::to_string(n++));
                } else {
                    TARN_LOG(3, "%s%d", after.c_str(), n++);
                }
                return ReadFile(c.path).find(after) != std::string::npos;
            },
            10000));
        if (c.move) {
            EXPECT_NE(ReadFile(c.path + ".moved").find(before), std::string::npos);
        }
    }
    tarn_log_fini();
}

TEST_F(LoggerTest, FullQueueDropsWithoutBlocking)
{
    constexpr int kQueue = 10, kBurst = 200, kAfter = 1100;
    tarn_log_queue_size = kQueue;
    Start();
    /* The writer copies every line to standard output: holding its lock
     * stalls the writer, so the queue fills. A call that waited for room
     * would never return here. */
    fflush(stdout);
    flockfile(stdout);
    for (int i = 0; i < kBurst; ++i)
        TARN_LOG(3, "burst %d", i);
    funlockfile(stdout);
    const int dropped = __atomic_load_n(&q_drop_len, __ATOMIC_SEQ_CST);
    /* Which lines get in depends on when the writer takes its one batch
     * before it stalls (at most a full queue and the line pushed while it
     * takes them); a full queue beside that batch is all that is kept. */
    EXPECT_GE(dropped, kBurst - kQueue - (kQueue + 1));
    __atomic_store_n(&tarn_log_queue_size, 10000, __ATOMIC_RELAXED);
    for (int i = 0; i < kAfter; ++i)
        TARN_LOG(3, "after burst %d", i);
    tarn_log_fini();
    const std::string all = ReadFile(MainLog());
    /* Every line not counted as dropped is written, the first queueful
     * always among them, and the writer goes on once the queue has room. */
    EXPECT_EQ(CountOf(all, "] | burst "), (size_t)(kBurst - dropped));
    for (int i = 0; i < kQueue; ++i)
        EXPECT_NE(all.find("] | burst " + std::to_string(i) + " |"), std::string::npos) << i;
    EXPECT_EQ(CountOf(all, "] | after burst "), (size_t)kAfter);
    /* The next rotation check reports the drops. */
    EXPECT_NE(all.find("Check log rotate qo_am 0/5 drop:" + std::to_string(dropped) + " "), std::string::npos);
}

TEST_F(LoggerTest, MainLogOpenedLaterWhenItsFolderAppears)
{
    const std::string missing = dir_.str("later");
    free(tarn_log_path);
    tarn_log_path = strdup(missing.c_str());
    const std::string out = dir_.str("stdout.txt");
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, STDOUT_FILENO);
    close(fd);

    Start();
    TARN_LOG(3, "while the folder is missing");
    bool copied = WaitFor([&] { return ReadFile(out).find("while the folder is missing") != std::string::npos; });
    std::filesystem::create_directories(missing);
    int probe = 0;
    bool written = WaitFor(
        [&] {
            TARN_LOG(3, "probe %d", probe++);
            return ReadFile(missing + "/qo_am.log").find("probe") != std::string::npos;
        },
        10000);
    tarn_log_fini();

    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_TRUE(copied);
    EXPECT_TRUE(written);
    const std::string all = ReadFile(missing + "/qo_am.log");
    EXPECT_NE(all.find("probe"), std::string::npos);
    EXPECT_NE(ReadFile(out).find("probe 0 |"), std::string::npos);
}

namespace {

/* Takes the kernel's fs.protected_hardlinks as `protect` (the test seam,
 * TARN_TEST_HARDLINKS); false, the row to be left out, where neither the
 * seam nor this kernel gives that setting. */
bool HardlinksAs(bool protect)
{
    setenv("TARN_TEST_HARDLINKS", protect ? "1" : "0", 1);
    return tarn_hardlinks_protected() == protect;
}

struct UnsetHardlinks {
    ~UnsetHardlinks() { unsetenv("TARN_TEST_HARDLINKS"); }
};

ino_t InodeOf(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

nlink_t NamesOf(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

} // namespace

/* A log of more than one name (another user's hard link made while the
 * kernel let them, root's cp -al backup) is never appended to, whatever the
 * kernel's setting: found at the start, or given while the logger writes,
 * it is rotated aside (its lines kept under the older name, which the other
 * name shares) and a new log of one name is laid. */
TEST_F(LoggerTest, ALogOfSecondNamesIsRotatedAsideNeverWrittenThrough)
{
    UnsetHardlinks unset;
    for (const bool protect : {false, true}) {
        SCOPED_TRACE(protect ? "fs.protected_hardlinks=1" : "fs.protected_hardlinks=0");
        if (!HardlinksAs(protect)) {
            printf("row left out: the kernel's other setting, and no test seam to stand for this one\n");
            continue;
        }
        const std::string sub = dir_.str(protect ? "protected" : "open");
        ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
        const std::string log = sub + "/qo_am.log", backup = sub + "/backup.log", later = sub + "/later.log";
        WriteFile(log, "old lines\n");
        ASSERT_EQ(0, chmod(log.c_str(), 0644));
        ASSERT_EQ(0, link(log.c_str(), backup.c_str()));
        free(tarn_log_path);
        tarn_log_path = strdup(sub.c_str());
        Start();
        TARN_LOG(3, "first line");
        ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("first line") != std::string::npos; })) << ReadFile(log);
        EXPECT_EQ("old lines\n", ReadFile(backup));
        EXPECT_EQ(InodeOf(backup), InodeOf(sub + "/qo_am-01.log")) << "the lines kept under the older name";
        EXPECT_EQ(1u, NamesOf(log));
        EXPECT_NE(std::string::npos, ReadFile(log).find(log + " had 2 names: its lines are kept in " + sub +
                                                        "/qo_am-01.log, which the other name shares"))
            << ReadFile(log);

        /* A second name given while it writes: not one more line through it. */
        ASSERT_EQ(0, link(log.c_str(), later.c_str()));
        const std::string held = ReadFile(later);
        TARN_LOG(3, "after the link");
        ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("after the link") != std::string::npos; }))
            << ReadFile(log);
        EXPECT_EQ(held, ReadFile(later));
        EXPECT_EQ(InodeOf(later), InodeOf(sub + "/qo_am-01.log"));
        EXPECT_EQ(InodeOf(backup), InodeOf(sub + "/qo_am-02.log"));
        EXPECT_EQ(1u, NamesOf(log));
        tarn_log_fini();
        EXPECT_EQ(held, ReadFile(later));
        EXPECT_EQ("old lines\n", ReadFile(backup));
    }
}

/* A guest list of more than one name may be a file of root's that another
 * user linked there: where the kernel lets them, it is not read; where it
 * does not (a second name is then root's own doing), its lines are used,
 * but in neither case copied into the log, which others may read. */
TEST_F(LoggerTest, AGuestListOfSecondNamesIsNeverCopiedIntoTheLog)
{
    UnsetHardlinks unset;
    const std::string secret = dir_.str("root-only.ini"), list = dir_.str("qo_am-guest.ini");
    WriteFile(secret, "guest-s\nsecret-word\n");
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
    ASSERT_EQ(0, link(secret.c_str(), list.c_str()));
    for (const bool protect : {false, true}) {
        SCOPED_TRACE(protect ? "fs.protected_hardlinks=1" : "fs.protected_hardlinks=0");
        if (!HardlinksAs(protect)) {
            printf("row left out: the kernel's other setting, and no test seam to stand for this one\n");
            continue;
        }
        const std::string sub = dir_.str(protect ? "protected" : "open");
        ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
        free(tarn_log_path);
        tarn_log_path = strdup(sub.c_str());
        const std::string log = sub + "/qo_am.log", said = protect
                                                              ? ">> LOG: qo_am-guest.ini is a file of 2 names: read, "
                                                                "its 2 lines not copied here"
                                                              : ">> LOG: the guest list qo_am-guest.ini is not read: " +
                                                                    list + " is a file of 2 names";
        Start();
        ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find(said) != std::string::npos; }, 10000)) << ReadFile(log);
        std::thread([] {
            tarn_log_set_uuid("guest-s");
            TARN_LOG(3, "a guest's line");
        }).join();
        ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("a guest's line") != std::string::npos; }));
        tarn_log_fini();
        EXPECT_EQ(std::string::npos, ReadFile(log).find("secret-word")) << ReadFile(log);
        EXPECT_EQ(protect, ReadFile(sub + "/qo_am-guest-guest-s.log").find("a guest's line") != std::string::npos);
    }
}

/* Whatever else stands at a log's name, not the daemon's own regular file,
 * is moved aside unwritten and a new log laid (mode 0644 less the umask), so the logger never runs without a log for what another user left
 * there; a folder, which can not be laid anew, is refused with a command. */
TEST_F(LoggerTest, WhatElseStandsAtTheLogsNameIsLaidAnew)
{
    const std::string secret = dir_.str("secret");
    WriteFile(secret, "root's\n");
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
    struct Case {
        const char *name;
        bool needs_root;
        std::function<void(const std::string &log)> lay;
        std::string was; /* what the new log's first line says it was */
    } const cases[] = {
        {"a FIFO", false, [](const std::string &log) { ASSERT_EQ(0, mkfifo(log.c_str(), 0600)); },
         "not a regular file (a FIFO)"},
        {"a file others may write", false,
         [](const std::string &log) { WriteFile(log, "theirs\n"), chmod(log.c_str(), 0646); },
         "writable by group or others (mode 646)"},
        {"another user's file", true,
         [](const std::string &log) { WriteFile(log, "theirs\n"), chown(log.c_str(), 65534, 65534); },
         "owned by another user (uid 65534)"},
        {"another user's link", true,
         [&](const std::string &log) {
             ASSERT_EQ(0, symlink(secret.c_str(), log.c_str()));
             ASSERT_EQ(0, lchown(log.c_str(), 65534, 65534));
         },
         "a symbolic link of another user (uid 65534): removed, not followed"},
    };
    const mode_t umask_was = umask(077);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) {
            printf("row left out: %s (needs root: a file of another user)\n", c.name);
            continue;
        }
        const std::string sub = dir_.str("case" + std::to_string(n++)), log = sub + "/qo_am.log";
        ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
        ASSERT_NO_FATAL_FAILURE(c.lay(log));
        free(tarn_log_path);
        tarn_log_path = strdup(sub.c_str());
        Start();
        TARN_LOG(3, "a line");
        /* Read only once a regular file: a FIFO still there would hold the read. */
        ASSERT_TRUE(WaitFor([&] {
            struct stat at;
            return lstat(log.c_str(), &at) == 0 && S_ISREG(at.st_mode) &&
                   ReadFile(log).find("a line") != std::string::npos;
        })) << c.name;
        tarn_log_fini();
        struct stat st;
        ASSERT_EQ(0, lstat(log.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0600u, st.st_mode & 07777) << "umask 077: " << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(1u, CountOf(ReadFile(log), log + " was " + c.was)) << ReadFile(log);
        EXPECT_EQ("root's\n", ReadFile(secret));
        if (std::string(c.name).find("link") == std::string::npos) {
            ASSERT_EQ(0, lstat((log + ".untrusted").c_str(), &st)) << "moved aside";
            EXPECT_EQ(std::string::npos, ReadFile(log).find("theirs"));
        }
    }
    umask(umask_was);

    const std::string folder = dir_.str("folder"), log = folder + "/qo_am.log";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    ASSERT_EQ(0, mkdir(log.c_str(), 0755));
    char why[512] = "";
    errno = 0;
    EXPECT_EQ(-1, tarn_log_open_file_why(log.c_str(), why, sizeof why));
    EXPECT_EQ(EISDIR, errno);
    EXPECT_EQ("it is a folder: move it aside (mv " + log + " " + log + ".untrusted)", std::string(why));
}

namespace {

/* What a name is, to tell it untouched: kind, inode, names and content. */
struct Seen {
    mode_t mode = 0;
    ino_t ino = 0;
    nlink_t names = 0;
    std::string content;
    bool operator==(const Seen &) const = default;
};

Seen SeenAt(const std::string &path)
{
    Seen seen;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return seen;
    seen.mode = st.st_mode;
    seen.ino = st.st_ino;
    seen.names = st.st_nlink;
    if (S_ISREG(st.st_mode))
        seen.content = ReadFile(path);
    return seen;
}

std::vector<std::string> NamesIn(const std::string &folder)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

/* Root's own link at a log's name (ln -s /dev/null is how a log is
 * silenced) is followed only to the daemon's own regular file of one name:
 * whatever else it leads to may be anything on the system, and is never
 * renamed, emptied, rotated or laid anew. The log is refused, naming the
 * link and the rm that gives a log at that name. */
TEST_F(LoggerTest, NothingBehindALinkButTheDaemonsOwnFileIsTouched)
{
    struct Case {
        const char *name;
        bool needs_root;
        std::function<void(const std::string &target)> lay;
        std::string is; /* what the refusal says the target is */
        int err;
    } const cases[] = {
        {"a character device", true,
         [](const std::string &t) { ASSERT_EQ(0, mknod(t.c_str(), S_IFCHR | 0666, makedev(1, 3))); },
         "not a regular file (a character device)", EPERM},
        {"a FIFO", false, [](const std::string &t) { ASSERT_EQ(0, mkfifo(t.c_str(), 0600)); },
         "not a regular file (a FIFO)", EPERM},
        {"a folder", false, [](const std::string &t) { ASSERT_EQ(0, mkdir(t.c_str(), 0755)); }, "a folder", EISDIR},
        {"a file of two names", false,
         [](const std::string &t) {
             WriteFile(t, "a program\n");
             ASSERT_EQ(0, chmod(t.c_str(), 0755));
             ASSERT_EQ(0, link(t.c_str(), (t + "-other").c_str()));
         },
         "a file of 2 names", EPERM},
        {"another user's file", true,
         [](const std::string &t) {
             WriteFile(t, "theirs\n");
             ASSERT_EQ(0, chown(t.c_str(), 65534, 65534));
         },
         "owned by another user (uid 65534)", EPERM},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) {
            printf("row left out: %s (needs root: mknod or chown)\n", c.name);
            continue;
        }
        const std::string sub = dir_.str("case" + std::to_string(n++)), sys = sub + "/sys";
        const std::string target = sys + "/null", link = sub + "/qo_am.log";
        ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
        ASSERT_EQ(0, mkdir(sys.c_str(), 0755));
        ASSERT_NO_FATAL_FAILURE(c.lay(target));
        ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
        const Seen before = SeenAt(target);
        const std::vector<std::string> sys_names = NamesIn(sys), sub_names = NamesIn(sub);
        for (int tries = 0; tries < 2; ++tries) {
            char why[1024] = "";
            errno = 0;
            EXPECT_EQ(-1, tarn_log_open_file_why(link.c_str(), why, sizeof why));
            EXPECT_EQ(c.err, errno);
            EXPECT_EQ(link + " is a symbolic link to " + target + ", which is " + c.is +
                          ": nothing is written through it, and what it leads to is left as it is; for a log at "
                          "that name remove the link (rm " + link + ")",
                      std::string(why));
        }
        EXPECT_TRUE(before == SeenAt(target)) << "the same inode, kind, names and content";
        EXPECT_EQ(sys_names, NamesIn(sys)) << "nothing moved aside or rotated beside it";
        EXPECT_EQ(sub_names, NamesIn(sub));
    }
}

/* The daemon runs on without such a log (its lines still reach standard
 * output), and its writer, which tries the log again each second, says why
 * once on standard error, naming the link. */
TEST_F(LoggerTest, ALogRefusedBehindALinkIsSaidOnce)
{
    const std::string target = dir_.str("fifo");
    ASSERT_EQ(0, mkfifo(target.c_str(), 0600));
    ASSERT_EQ(0, symlink(target.c_str(), MainLog().c_str()));
    EXPECT_EQ(0, tarn_log_say_unwritable(MainLog().c_str()));
    testing::internal::CaptureStderr();
    Start();
    /* Three tries at least, a second apart. */
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3200);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        TARN_LOG(3, "line %d", i);
        ASSERT_EQ(1, tarn_log_drain(60000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    tarn_log_fini();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, CountOf(err, "rm " + MainLog() + ")")) << err;
    EXPECT_EQ(1u, CountOf(err, ">> ERROR fopen " + MainLog() + " failed: " + MainLog() +
                                   " is a symbolic link to " + target + ", which is not a regular file (a FIFO)"))
        << err;
    struct stat st;
    ASSERT_EQ(0, lstat(target.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(std::filesystem::exists(target + ".untrusted"));
}

/* A log's folder is judged as the log is laid, not only at the start: one
 * that fails the rule by then (a root swapped for a copy others may write)
 * gets nothing laid, moved aside or removed in it; what another user left
 * there stays as it is. */
TEST_F(LoggerTest, NothingIsLaidInAFolderThatFailsTheRuleAsTheLogIsLaid)
{
    const std::string open = dir_.str("open"), log = open + "/qo_am.log";
    ASSERT_EQ(0, mkdir(open.c_str(), 0755));
    ASSERT_EQ(0, chmod(open.c_str(), 0777));
    const bool root = geteuid() == 0;
    if (root) {
        WriteFile(log, "theirs\n");
        ASSERT_EQ(0, chown(log.c_str(), 65534, 65534));
    } else {
        printf("another user's file in it left out (needs root): an empty folder stands for it\n");
    }
    const std::vector<std::string> names = NamesIn(open);
    const Seen before = SeenAt(log);
    char why[1024] = "";
    EXPECT_EQ(-1, tarn_log_open_file_why(log.c_str(), why, sizeof why));
    EXPECT_EQ(0u, std::string(why).find("its folder fails the rule: " + open + " is writable by group or others"))
        << why;
    EXPECT_NE(std::string::npos, std::string(why).find("nothing is laid or moved there")) << why;
    // The log's own folder is replaced, never closed in place.
    EXPECT_EQ(std::string::npos, std::string(why).find("chmod go-w")) << why;
    EXPECT_NE(std::string::npos, std::string(why).find("is replaced, never closed in place")) << why;
    EXPECT_EQ(names, NamesIn(open));
    EXPECT_TRUE(before == SeenAt(log));
}

/* Every log is made 0644 less the process's umask; what is moved out of a
 * log's way takes the first free aside name. */
TEST_F(LoggerTest, ALogIsMade0644LessTheUmaskAndMovedAsideToAFreeName)
{
    const mode_t umask_was = umask(022);
    for (const auto &[mask, want] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {0, 0644}}) {
        SCOPED_TRACE(std::to_string(mask));
        umask(mask);
        const std::string sub = dir_.str("mask" + std::to_string(mask)), log = sub + "/qo_am.log";
        ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
        WriteFile(log + ".untrusted", "taken\n");
        ASSERT_EQ(0, mkfifo(log.c_str(), 0600));
        const int fd = tarn_log_open_file(log.c_str());
        ASSERT_GE(fd, 0);
        close(fd);
        struct stat st;
        ASSERT_EQ(0, lstat(log.c_str(), &st));
        EXPECT_EQ(want, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
        ASSERT_EQ(0, lstat((log + ".untrusted.1").c_str(), &st));
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "moved to the first free aside name";
        EXPECT_EQ("taken\n", ReadFile(log + ".untrusted"));
    }
    umask(umask_was);
}
