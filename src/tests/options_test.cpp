/*
 * Tests the daemon's option handling: the command line (parse_tarn_options), the comma-separated
 * settings text (parse_main_settings), the settings file's "main=" lines (read_settings_file),
 * debug levels and their log masks, and one worker signal rule. Parsers write straight into
 * process globals, so each case first restores them through reset_globals, either from the
 * fixture's SetUp or inside a loop of cases. Cases that need another user, a process-wide limit or
 * a process ending run in a forked child, which reports through its exit status because a child's
 * test failures do not reach the parent.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tarn_common.h"
#include "tarn_event.h"
#include "tarn_log.h"
#include "tarn_options.h"
#include "tarn_prefix.h"
#include "tarn_test/temp_dir.h"
#include "tarn_worker_signals.h"

namespace {

// Puts back every global the parsers write, with the values the tests expect as defaults; 31 is
// the mask DebugLevelMasks shows for level 5, and 5000 and 10000 are what "not taken" cases
// compare against.
void reset_globals()
{
    tarn_log_mask = 31;
    tarn_mem_limit = 536870912;
    tarn_max_event = 5000;
    tarn_log_file_count = 5;
    tarn_log_file_MB = 10;
    tarn_log_queue_size = 10000;
    tarn_thread_pool_mode_ini = 0;
    tarn_sync_process_tp_cnt = 8;
    tarn_sync_file_tp_cnt = 8;
    tarn_async_common_tp_cnt = 16;
    tarn_running_on_qova = 0;
    tarn_running_platform = 0;
    tarn_rthook_support = 0;
    tarn_settings = tarn_daemon_settings();
}

// Builds a null-terminated argv as main receives it, with "tarn" in front; ptrs points into this
// object's own words, so those strings must not change while ptrs is in use.
struct Argv {
    std::vector<std::string> words;
    std::vector<char *> ptrs;
    explicit Argv(std::vector<std::string> w) : words(std::move(w))
    {
        words.insert(words.begin(), "tarn");
        for (auto &s : words)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char **argv() { return ptrs.data(); }
};

tarn_options_outcome run_options(std::vector<std::string> words, tarn_options &opts)
{
    Argv a(std::move(words));
    return parse_tarn_options(a.argc(), a.argv(), opts);
}

class Options : public ::testing::Test {
protected:
    void SetUp() override { reset_globals(); }
};

// Level n gives mask 2^n - 1 (level 3: 7), clamped to levels 0..8, so -4 gives 0 and 30 gives 255;
// the last check shows that apply_debug_level also stores the mask it returns.
TEST_F(Options, DebugLevelMasks)
{
    const int expect[] = {0, 1, 3, 7, 15, 31, 63, 127, 255};
    for (int level = 0; level <= 8; level++)
        EXPECT_EQ(apply_debug_level(level), expect[level]) << level;
    EXPECT_EQ(apply_debug_level(-4), 0);
    EXPECT_EQ(apply_debug_level(30), 255);
    EXPECT_EQ(tarn_log_mask, 255);
}

/* The signal thread's SIGUSR1 and SIGUSR2 reactions step the level while
 * another thread logs: every step leaves the level and its mask in force (a
 * ThreadSanitizer build also reports plain accesses to the mask here). */
TEST_F(Options, DebugLevelChangesWhileOtherThreadsLog)
{
    // Messages reaching GLib's default handler are dropped while the logger thread runs, and the
    // old handler is restored at the end.
    GLogFunc old = g_log_set_default_handler([](const gchar *, GLogLevelFlags, const gchar *, gpointer) {}, nullptr);
    std::atomic<bool> stop{false};
    std::thread logger([&stop] {
        while (!stop.load())
            TARN_LOG(7, "line at debug level");
    });
    // Starts at level 5 (mask 31): even steps go up to 6 (mask 63), odd steps back down to 5.
    tarn_settings.debug_level = 5;
    apply_debug_level(5);
    // Stops at the first failure so that one fault does not report 2000 times.
    for (int i = 0; i < 2000 && !HasFailure(); i++) {
        bool up = i % 2 == 0;
        up ? inc_debug_level(SIGUSR1) : dec_debug_level(SIGUSR2);
        EXPECT_EQ(tarn_settings.debug_level, up ? 6 : 5) << "step " << i;
        // Read atomically, so that the test itself adds no plain access to the mask alongside the
        // logger.
        EXPECT_EQ(__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED), up ? 63 : 31) << "step " << i;
    }
    stop.store(true);
    logger.join();
    g_log_set_default_handler(old, nullptr);
}

TEST_F(Options, SettingsTextTable)
{
    struct Case {
        const char *text;
        int *target;
        int expect;
    };
    // Values are clamped or replaced: a count of 1 becomes 2 and 5000 becomes 1000, 500 MB becomes
    // 100, and mode 7 falls back to 0. Most keys read "0x10" as 16 and "010" as 8, but
    // tarn_fd_limit gives 0 for "0x20" and 20 for "020". A trailing newline is accepted, and
    // unknown keys and empty items are skipped.
    const Case cases[] = {
        {"tarn_log_file_count=1", &tarn_log_file_count, 2},
        {"tarn_log_file_count=5000", &tarn_log_file_count, 1000},
        {"tarn_log_file_count=0x10", &tarn_log_file_count, 16},
        {"tarn_log_file_MB=500", &tarn_log_file_MB, 100},
        {"tarn_log_file_MB=0", &tarn_log_file_MB, 1},
        {"tarn_core_file_count=-3", &tarn_settings.core_file_count, 0},
        {"tarn_bt_file_count=99", &tarn_settings.bt_file_count, 10},
        {"tarn_gdb_bt_file_count=7", &tarn_settings.gdb_bt_file_count, 7},
        {"tarn_thread_pool_mode=7", &tarn_thread_pool_mode_ini, 0},
        {"tarn_thread_pool_mode=2", &tarn_thread_pool_mode_ini, 2},
        {"tarn_max_event=010", &tarn_max_event, 8},
        {"tarn_exit_timeout=9\n", &tarn_settings.exit_timeout, 9},
        {"tarn_fd_limit=0x20", &tarn_settings.fd_limit, 0},
        {"tarn_fd_limit=020", &tarn_settings.fd_limit, 20},
        {"tarn_sync_process_tp_cnt=3", &tarn_sync_process_tp_cnt, 3},
        {"tarn_sync_file_tp_cnt=4", &tarn_sync_file_tp_cnt, 4},
        {"tarn_async_common_tp_cnt=5", &tarn_async_common_tp_cnt, 5},
        {"unknown_key=5,,,tarn_async_common_tp_cnt=6", &tarn_async_common_tp_cnt, 6},
    };
    for (const Case &c : cases) {
        reset_globals();
        parse_main_settings(c.text);
        EXPECT_EQ(*c.target, c.expect) << c.text;
    }
}

// An item without a key or without "=" ends the text: "junk" keeps debug_level=7 from applying,
// and "=3" keeps the later 9, while items before it still count (7). debug_level=8 in the text
// also sets the mask to 255.
TEST_F(Options, MalformedItemStopsTheText)
{
    tarn_settings.debug_level = 3;
    parse_main_settings("a=1,junk,debug_level=7");
    EXPECT_EQ(tarn_settings.debug_level, 3);
    parse_main_settings("debug_level=8,tarn_log_file_count=1");
    EXPECT_EQ(tarn_log_mask, 255);
    EXPECT_EQ(tarn_log_file_count, 2);
    parse_main_settings("tarn_max_event=7,=3,tarn_max_event=9");
    EXPECT_EQ(tarn_max_event, 7);
}

TEST_F(Options, OnlyFirst511CharactersCount)
{
    // "k=" plus 505 x's fill 507 characters, so the comma is at index 507 and the key runs past
    // index 511; the cut item is not taken and tarn_max_event stays 5000.
    std::string text(505, 'x');
    text = "k=" + text.substr(0, 505) + ",tarn_max_event=1"; /* the key straddles the cut */
    parse_main_settings(text.c_str());
    EXPECT_EQ(tarn_max_event, 5000);
}

TEST_F(Options, CommandLineTable)
{
    tarn_options opts;
    // -v 7 gives mask 127, and -L 0x100 gives 256 (hex accepted). -q 0 leaves the queue size at
    // 10000, -c 0x10 gives 16, and -M 0 is raised to 1.
    EXPECT_EQ(run_options({"-n", "-v", "7", "-P", "1", "-L", "0x100", "-R", "-q", "0", "-c", "0x10", "-M", "0"}, opts),
              tarn_options_outcome::run);
    EXPECT_TRUE(opts.no_daemon);
    EXPECT_EQ(tarn_log_mask, 127);
    EXPECT_EQ(tarn_running_platform, 1);
    EXPECT_EQ(tarn_mem_limit, 256u);
    EXPECT_EQ(tarn_rthook_support, 1);
    EXPECT_EQ(tarn_log_queue_size, 10000);
    EXPECT_EQ(tarn_log_file_count, 16);
    EXPECT_EQ(tarn_log_file_MB, 1);

    reset_globals();
    tarn_options o2;
    // -q -5 is not taken either. -V sets both tarn_running_on_qova and an exit time-out of 20, -F
    // sets fips, and -f names the settings file.
    EXPECT_EQ(run_options({"-q", "-5", "-V", "-F", "-f", "/x/y.ini"}, o2), tarn_options_outcome::run);
    EXPECT_EQ(tarn_log_queue_size, 10000);
    EXPECT_EQ(tarn_running_on_qova, 1);
    EXPECT_EQ(tarn_settings.exit_timeout, 20);
    EXPECT_TRUE(o2.fips);
    EXPECT_STREQ(tarn_ini_file, "/x/y.ini");
}

// Options apply in command-line order, so whichever of -o and -c comes last sets the log file
// count.
TEST_F(Options, OptionOrderAgainstSettingsText)
{
    tarn_options opts;
    run_options({"-o", "tarn_log_file_count=7", "-c", "9"}, opts);
    EXPECT_EQ(tarn_log_file_count, 9);
    reset_globals();
    tarn_options o2;
    run_options({"-c", "9", "-o", "tarn_log_file_count=7"}, o2);
    EXPECT_EQ(tarn_log_file_count, 7);
}

// -h and an unknown option both print the usage to standard output and return exit_ok; the help
// shows each default in parentheses.
TEST_F(Options, HelpAndUnknownOptionExitZero)
{
    tarn_options opts;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_options({"-h"}, opts), tarn_options_outcome::exit_ok);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Usage : tarn [-h] [-n]", 0), 0u);
    EXPECT_NE(out.find("  -F              enable FIPS mode.\n"), std::string::npos);
    EXPECT_NE(out.find("  -c              log file count (5)\n"), std::string::npos);

    testing::internal::CaptureStdout();
    EXPECT_EQ(run_options({"-Z"}, opts), tarn_options_outcome::exit_ok);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Options(default)"), std::string::npos);
}

// A missing -d folder is created (mode 0755 here) and becomes work_dir; a folder the user cannot
// write is refused with exit_failure and an exact message on standard output.
TEST_F(Options, WorkDirIsCreatedAndMustBeWritable)
{
    tarn_test::TempDir dir("tarn-opt");
    std::string made = dir.str("work");
    tarn_options opts;
    EXPECT_EQ(run_options({"-d", made}, opts), tarn_options_outcome::run);
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(opts.work_dir, made);

    /* Root may write anywhere: check the refusal as an unprivileged user,
     * in a folder of root's; a user who is not root gets one of their own
     * that they may not write. */
    chmod(dir.str().c_str(), 0755);
    chmod(made.c_str(), getuid() == 0 ? 0755 : 0555);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // As root the child drops to an unprivileged group and user first; if either call fails it
        // exits 3, which the parent counts as a failure.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        tarn_options o;
        testing::internal::CaptureStdout();
        tarn_options_outcome r = run_options({"-d", made}, o);
        std::string out = testing::internal::GetCapturedStdout();
        bool msg = out == "fail to write directory " + made + ", exit.\n";
        _exit(r == tarn_options_outcome::exit_failure && msg ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The mode is put back before the checks, whatever the child did.
    chmod(made.c_str(), 0755);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Only lines starting exactly "main=" count, and the last one wins: 9 replaces the 20 that -V
// would give, and 77 is taken, while "mainx=" and the library's line are ignored.
TEST_F(Options, SettingsFileMainLine)
{
    char path[] = "/tmp/tarn-ini-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream f(path);
        f << "libtarn_x.so=a=1\n";
        f << "mainx=tarn_max_event=1\n";
        f << "main=\n";
        f << "main=" << std::string(1100, 'y') << "\n"; /* over-long: its tail is no line */
        f << "main=tarn_exit_timeout=9,tarn_max_event=77\n";
    }
    tarn_settings.exit_timeout = 20; /* as with -V */
    read_settings_file(path);
    EXPECT_EQ(tarn_settings.exit_timeout, 9);
    EXPECT_EQ(tarn_max_event, 77);

    reset_globals();
    {
        /* The tail of an over-long line that looks like a main line is dropped. */
        std::ofstream f(path);
        // "main=" starts at offset 1031 of one line, so it is the tail of an over-long line and
        // not a line of its own.
        f << "x" << std::string(1030, 'y') << "main=tarn_max_event=3\n";
    }
    read_settings_file(path);
    EXPECT_EQ(tarn_max_event, 5000);

    {
        /* A NUL inside a line does not split it either. */
        std::ofstream f(path, std::ios::binary);
        // Here "main=" starts at offset 1023, behind a NUL at offset 1.
        f << "x" << std::string(1, '\0') << std::string(1021, 'y') << "main=tarn_max_event=4\n";
    }
    read_settings_file(path);
    EXPECT_EQ(tarn_max_event, 5000);
    unlink(path);
}

/* A FIFO is not waited on, a device not read, a file over the bound not
 * held: the settings stay as without the file, and the line says why. A
 * settings file given that is missing may be a slip of its name: said,
 * with what is taken instead; the path table's own missing is a root
 * without settings, and nothing is said. */
TEST_F(Options, SettingsFileThatIsNoSmallRegularFileIsRefused)
{
    tarn_test::TempDir dir("ini");
    const std::string fifo = dir.str("fifo.ini"), zero = dir.str("zero.ini");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, symlink("/dev/zero", zero.c_str()));
    /* A main line first, then more than the bound (sparse). */
    const std::string big = dir.Write("big.ini", "main=tarn_max_event=3\n");
    // 2 << 20 is 2097152 bytes, over the 1048576 bound, yet the file starts with a valid main line
    // that must still not be taken.
    ASSERT_EQ(0, truncate(big.c_str(), 2 << 20));
    const std::string table = TARNPrefix::GetInstance()->GetConfigIni();
    struct Case {
        std::string path, line;
    } const cases[] = {
        {fifo, "tarn: the settings file " + fifo + " is not a regular file (a FIFO); its settings are not taken.\n"},
        {zero, "tarn: the settings file " + zero +
                   " is not a regular file (a character device); its settings are not taken.\n"},
        {big, "tarn: the settings file " + big + " is larger than 1048576 bytes; its settings are not taken.\n"},
        {dir.str("none.ini"), "tarn: the settings file " + dir.str("none.ini") + " is missing; the defaults are taken.\n"},
        {table, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // When the path table's file exists, its settings would be read, so that case is left out.
        if (c.path == table && access(table.c_str(), F_OK) == 0) {
            printf("the path table's settings file %s is there: its case left out\n", table.c_str());
            continue;
        }
        reset_globals();
        testing::internal::CaptureStderr();
        read_settings_file(c.path.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        // tarn_max_event stays 5000 in every case, so nothing from a refused or missing file was
        // applied.
        EXPECT_EQ(tarn_max_event, 5000);
    }
}

// With SIGXFSZ ignored and a 4096-byte size limit, the first 8192-byte write stops at 4096 and the
// second fails with EFBIG; under SIGXFSZ's default action the signal would end the child instead,
// and WIFEXITED would be false.
TEST(WorkerSignals, AWritePastTheFileSizeLimitFailsWithEfbig)
{
    tarn_test::TempDir dir("xfsz");
    const std::string path = (dir.path() / "big").string();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        tarn_install_worker_signals();
        struct rlimit lim = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string data(8192, 'x');
        ssize_t first = write(fd, data.data(), data.size());
        ssize_t second = write(fd, data.data(), data.size());
        _exit(first == 4096 && second < 0 && errno == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
