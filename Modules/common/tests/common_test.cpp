/* Time, atomic, hexadecimal, identifier, command-line, profiling and version utilities. */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "scope_timer.h"
#include "tarn_agent_version.h"
#include "tarn_common.h"
#include "tarn_log.h"
#include "tarn_thread_charge.h"
#include "tarn_unix_socket.h"
#include "tarn_test/temp_dir.h"

TEST(Time, UnitConversions)
{
    // Each row runs one conversion. Conversions to larger units truncate, so 1999999999 ns gives 1
    // s and 2999 ms gives 2 s, never rounding up.
    struct Case {
        uint64_t (*fn)(uint64_t);
        uint64_t in;
        uint64_t out;
    } cases[] = {
        {TARNTimeNsToSec, 1999999999, 1}, {TARNTimeNsToMs, 1999999, 1},   {TARNTimeNsToUs, 1999, 1},
        {TARNTimeSecToMs, 3, 3000},       {TARNTimeSecToUs, 3, 3000000}, {TARNTimeSecToNs, 3, 3000000000ull},
        {TARNTimeMsToSec, 2999, 2},       {TARNTimeMsToUs, 3, 3000},     {TARNTimeMsToNs, 3, 3000000},
        {TARNTimeUsToSec, 2999999, 2},    {TARNTimeUsToMs, 2999, 2},     {TARNTimeUsToNs, 3, 3000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.fn(c.in), c.out) << c.in;
}

TEST(Time, DeadlineCarriesSeconds)
{
    struct Case {
        long sec, nsec;
        uint64_t us;
        long want_sec, want_nsec;
    } cases[] = {
        {10, 600000000, 500000, 11, 100000000}, /* carry, remainder kept */
        {10, 500000000, 500000, 11, 0},         /* exactly one second */
        {10, 0, 2500000, 12, 500000000},        /* whole seconds from the microseconds */
        {10, 1, 0, 10, 1},
    };
    // In the first row, 600000000 ns plus 500000 us (500000000 ns) makes 1100000000 ns, so one
    // second carries and 100000000 ns remain.
    for (const auto &c : cases) {
        struct timespec ts = {c.sec, c.nsec};
        tarn_timespec_add_us(&ts, c.us);
        EXPECT_EQ(ts.tv_sec, c.want_sec);
        EXPECT_EQ(ts.tv_nsec, c.want_nsec);
    }
    struct timespec now, deadline;
    clock_gettime(CLOCK_REALTIME, &now);
    // The deadline is absolute on CLOCK_REALTIME: at least two seconds past the earlier reading,
    // with the nanoseconds kept below one second.
    TARNTimeUpdateAddAbsTimeWithUs(&deadline, 2000000);
    EXPECT_GE(deadline.tv_sec, now.tv_sec + 2);
    EXPECT_LT(deadline.tv_nsec, 1000000000L);
    uint64_t ns = TARNTimeGetTimeStampNS();
    // The nanosecond stamp, cut to seconds, lies within two seconds of the realtime reading, so it
    // counts from that clock's epoch.
    EXPECT_NEAR((double)TARNTimeNsToSec(ns), (double)now.tv_sec, 2.0);
}

TEST(Time, StatKeepsWholeSeconds)
{
    // Only whole seconds are kept: 7 s and 500000000 ns give 7000000000, and the 999 ns and 1 ns
    // parts are dropped as well.
    struct stat st {};
    st.st_atim = {5, 999};
    st.st_mtim = {6, 1};
    st.st_ctim = {7, 500000000};
    uint64_t a = 0, m = 0, c = 0;
    TARNTimeStatToNs(&st, &a, &m, &c);
    EXPECT_EQ(a, 5000000000ull);
    EXPECT_EQ(m, 6000000000ull);
    EXPECT_EQ(c, 7000000000ull);
}

TEST(Atomic, ReturnNewValues)
{
    // Each call returns the value after the operation, not before: 5 plus -7 returns -2.
    int32_t s32 = 5;
    EXPECT_EQ(tarn_atomic_add_32(&s32, -7), -2);
    EXPECT_EQ(tarn_atomic_increment_32(&s32), -1);
    EXPECT_EQ(tarn_atomic_decrement_32(&s32), -2);
    EXPECT_EQ(tarn_atomic_read_32(&s32), -2);
    int64_t s64 = INT64_C(1) << 40;
    EXPECT_EQ(tarn_atomic_add_64(&s64, 1), (INT64_C(1) << 40) + 1);
    EXPECT_EQ(tarn_atomic_decrement_64(&s64), INT64_C(1) << 40);
    EXPECT_EQ(tarn_atomic_increment_64(&s64), (INT64_C(1) << 40) + 1);
    EXPECT_EQ(tarn_atomic_read_64(&s64), (INT64_C(1) << 40) + 1);
    uint32_t u32 = 0;
    // Unsigned counters wrap around. Decrementing 0 gives 4294967295 and incrementing wraps back
    // to 0; the 64-bit form gives UINT64_MAX the same way.
    EXPECT_EQ(tarn_atomic_decrement_u32(&u32), 4294967295u);
    EXPECT_EQ(tarn_atomic_increment_u32(&u32), 0u);
    EXPECT_EQ(tarn_atomic_add_u32(&u32, 7), 7u);
    EXPECT_EQ(tarn_atomic_read_u32(&u32), 7u);
    uint64_t u64 = 0;
    EXPECT_EQ(tarn_atomic_decrement_u64(&u64), UINT64_MAX);
    EXPECT_EQ(tarn_atomic_increment_u64(&u64), 0u);
    EXPECT_EQ(tarn_atomic_add_u64(&u64, 9), 9u);
    EXPECT_EQ(tarn_atomic_read_u64(&u64), 9u);
}

TEST(Hex, BinaryToString)
{
    // The last argument picks the case, 1 for lower and 0 for upper. Two bytes need four digits
    // plus a NUL, hence five chars.
    const unsigned char bytes[] = {0xAB, 0x01};
    char text[5];
    hash_binary_to_string(bytes, text, 2, 1);
    EXPECT_STREQ(text, "ab01");
    hash_binary_to_string(bytes, text, 2, 0);
    EXPECT_STREQ(text, "AB01");
}

TEST(Hex, StringToBinaryStopsAtEndOrBadDigit)
{
    struct Case {
        const char *text;
        size_t len;
        int rc;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"ab01Ff", 3, 0, {0xab, 0x01, 0xff}},
        {"ab01", 4, -1, {0xab, 0x01, 0, 0}}, /* text shorter than asked: stops at the NUL */
        {"a", 1, -1, {0}},                   /* half a pair */
        {"zz01", 2, -1, {0, 0}},             /* not hexadecimal */
        {"01g2", 2, -1, {0x01, 0}},
        {"", 0, 0, {}},
    };
    for (const auto &c : cases) {
        /* The text is copied to a heap block of its exact size, so ASan
         * catches any read past its NUL. */
        size_t n = strlen(c.text) + 1;
        std::unique_ptr<char[]> heap(new char[n]);
        memcpy(heap.get(), c.text, n);
        // The output is prefilled with 0x5a, so the expected bytes show what a failed parse does.
        // Pairs before the failing one stay converted, and every byte from the failing pair onward
        // is written as zero.
        std::vector<unsigned char> out(c.len, 0x5a);
        EXPECT_EQ(hash_string_to_binary(heap.get(), out.data(), c.len), c.rc) << c.text;
        EXPECT_EQ(out, c.bytes) << c.text;
    }
    unsigned char b[2];
    // A null text fails with -1.
    EXPECT_EQ(hash_string_to_binary(nullptr, b, 2), -1);
}

TEST(Strings, EqualityTreatsNulls)
{
    EXPECT_TRUE(tarn_str_equal(nullptr, nullptr));
    EXPECT_FALSE(tarn_str_equal("a", nullptr));
    EXPECT_FALSE(tarn_str_equal(nullptr, "a"));
    EXPECT_TRUE(tarn_str_equal("abc", "abc"));
    EXPECT_FALSE(tarn_str_equal("abc", "abd"));
}

TEST(Guid, FormatAndUniqueness)
{
    /* XXXXXXXX-XXXX-4XXX-[89AB]XXX-XXXXXXXXXXXX, upper-case hexadecimal. */
    auto form_ok = [](const char *g) {
        // Each of the 36 positions must be a dash at 8, 13, 18 or 23, or else an upper-case hex
        // digit. The explicit NUL test is needed because strchr also matches the terminator of its
        // own set, so a short string would otherwise pass.
        for (int i = 0; i < 36; ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? g[i] != '-' : !strchr("0123456789ABCDEF", g[i]) || g[i] == '\0')
                return false;
        }
        // Position 14 holds the version digit 4 and position 19 the variant digit, one of 8, 9, A
        // or B; the string ends at 36.
        return g[14] == '4' && strchr("89AB", g[19]) != nullptr && g[36] == '\0';
    };
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        char *g = tarn_gen_guid();
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(strlen(g), 36u);
        EXPECT_TRUE(form_ok(g)) << g;
        // A set filled from 2000 draws must hold 2000 members, so no value repeated.
        seen.insert(g);
        free(g);
    }
    /* Drawn from the kernel, not from an unseeded C generator. */
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(Guid, DiffersBetweenProcesses)
{
    /* A forked child starts from the same C-library generator state, so a
     * generator-drawn GUID would repeat; kernel randomness does not. */
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child writes its GUID without the NUL and exits with 0 only if all 36 bytes went out.
    // _exit skips the exit handlers and buffered output the child inherited.
    if (pid == 0) {
        char *g = tarn_gen_guid();
        ssize_t n = g ? write(fds[1], g, 36) : -1;
        _exit(n == 36 ? 0 : 1);
    }
    // The parent closes its write end, so a child that dies early gives end of file instead of a
    // blocked read.
    close(fds[1]);
    char child[37] = {0};
    ssize_t got = 0;
    // A pipe may deliver fewer bytes per read, so reading loops until 36 bytes arrive or the pipe
    // ends.
    while (got < 36) {
        ssize_t n = read(fds[0], child + got, 36 - got);
        if (n <= 0)
            break;
        got += n;
    }
    close(fds[0]);
    int status = 0;
    // Reaping the child keeps it from lingering as a zombie; the test checks the byte count, not
    // the child's status.
    waitpid(pid, &status, 0);
    ASSERT_EQ(got, 36);
    char *mine = tarn_gen_guid();
    ASSERT_NE(mine, nullptr);
    EXPECT_STRNE(mine, child);
    free(mine);
}

TEST(CmdLine, QuotesAndEscapes)
{
    // A quote inside a part becomes quote, backslash, quote, quote. Dir and prog are joined with a
    // slash into one quoted word, and an empty or null prog leaves the dir alone. Extra text is
    // appended unquoted after a space, and an empty extra adds nothing.
    struct Case {
        const char *dir, *prog;
        std::vector<const char *> args;
        const char *extra;
        const char *want;
    } cases[] = {
        {"/opt", "a'b", {}, nullptr, "'/opt/a'\\''b'"},
        {"/opt/qo_agent", "qo_am.init", {"stopAll"}, nullptr, "'/opt/qo_agent/qo_am.init' 'stopAll'"},
        {"/bin", "", {"x y", "it's"}, "> /dev/null", "'/bin' 'x y' 'it'\\''s' > /dev/null"},
        {"/d", nullptr, {}, "", "'/d'"},
    };
    for (auto &c : cases) {
        std::vector<const char *> args = c.args;
        // The argument list is null-terminated, so a null is appended even when there are no
        // arguments.
        args.push_back(nullptr);
        char buf[256];
        EXPECT_EQ(tarn_gen_cmdline(buf, sizeof(buf), c.dir, c.prog, args.data(), c.extra), 0);
        EXPECT_STREQ(buf, c.want);
    }
    char small[8];
    const char *none[] = {nullptr};
    // Eight bytes cannot hold the quoted path, so -1 is returned, yet the buffer still ends with a
    // NUL inside its size.
    EXPECT_EQ(tarn_gen_cmdline(small, sizeof(small), "/a/long/dir", "prog", none, nullptr), -1);
    EXPECT_LT(strlen(small), sizeof(small));
    char esc[16];
    // escape_snprintf returns the escaped length, 6 for a'b, and -1 when the 4-byte buffer is too
    // small.
    EXPECT_EQ(escape_snprintf(esc, sizeof(esc), "a'b"), 6);
    EXPECT_STREQ(esc, "a'\\''b");
    EXPECT_EQ(escape_snprintf(esc, 4, "a'b"), -1);
}

/* One word of the shell's, whatever the text holds. */
TEST(CmdLine, ShellQuotedIsOneWordTheShellGivesBackAsItWas)
{
    // The texts include spaces, a quote, command substitution, backquotes, double quotes, a glob,
    // a newline, shell operators, an empty text and two quotes. printf prints each word it gets on
    // its own line, so output equal to the text plus one newline proves there was one unchanged
    // word. Even the empty text must give one empty word.
    for (const std::string text : {"/r/my root/qo_am.init", "it's", "$(touch x) `y` \"z\" *\n;|&", "", "''"}) {
        SCOPED_TRACE(text);
        /* A line for each word the shell read. */
        FILE *p = popen(("printf '%s\\n' " + tarn_shell_quoted(text)).c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string got;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            got.append(buf, n);
        // pclose returns the shell's exit status, so 0 means the command line parsed and ran.
        EXPECT_EQ(0, pclose(p));
        EXPECT_EQ(text + "\n", got);
    }
}

/* A socket deeper than sun_path holds is bound and reached all the same,
 * from any current folder. */
TEST(UnixSocket, BoundAndReachedAtAPathLongerThanSunPath)
{
    tarn_test::TempDir dir("unix-socket");
    std::string deep = dir.str();
    // Folders with 40-character names are nested until the path is more than twice the size of
    // sun_path.
    while (deep.size() < 2 * sizeof(sockaddr_un{}.sun_path)) {
        deep += "/" + std::string(40, 'd');
        ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
    }
    const std::string path = deep + "/am_cmd_socket";
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    ASSERT_EQ(0, tarn_unix_bind(server, path)) << strerror(errno);
    ASSERT_EQ(0, listen(server, 1));
    struct stat st;
    // lstat finds a socket node at the full path itself.
    ASSERT_EQ(0, lstat(path.c_str(), &st)) << "bound at the path itself";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    /* The folder's descriptor goes with the call: the next one opened
     * takes the lowest number free, which it had. */
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(probe);
    ASSERT_EQ(0, tarn_unix_connect(client, path)) << strerror(errno);
    const int again = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(probe, again);
    close(again);
    const int peer = accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // One byte sent from the client and read at the accepted peer shows that the two ends are
    // connected.
    ASSERT_EQ(1, write(client, "x", 1));
    char got = 0;
    EXPECT_EQ(1, read(peer, &got, 1));
    EXPECT_EQ('x', got);
    for (int fd : {peer, client, server})
        close(fd);

    const int nowhere = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A missing socket in an existing folder sets errno to ENOENT.
    EXPECT_EQ(-1, tarn_unix_connect(nowhere, deep + "/none"));
    EXPECT_EQ(ENOENT, errno);
    // A bare 200-character name, with no folder part and longer than sun_path, fails with
    // ENAMETOOLONG.
    EXPECT_EQ(-1, tarn_unix_connect(nowhere, std::string(200, 'n')));
    EXPECT_EQ(ENAMETOOLONG, errno);
    close(nowhere);
}

TEST(StringList, CopyAndFree)
{
    char a[] = "one", c[] = "three";
    char *list[] = {a, nullptr, c};
    // Null slots are copied as null and each text is duplicated. A null list gives null, and
    // freeing a null list is accepted.
    char **copy = tarn_strlist_copy(list, 3);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy[0], "one");
    EXPECT_EQ(copy[1], nullptr);
    EXPECT_STREQ(copy[2], "three");
    EXPECT_NE(copy[0], a);
    tarn_strlist_free(copy, 3);
    tarn_strlist_free(nullptr, 3);
    EXPECT_EQ(tarn_strlist_copy(nullptr, 3), nullptr);
    EXPECT_NE(get_thread_ID(), 0u);
}

TEST(Strings, CopyTextCutsAndEnds)
{
    char buf[6];
    // A 6-byte destination holds at most five characters plus the NUL, so longer text is cut and a
    // null source gives an empty string.
    tarn_copy_text(buf, sizeof buf, "abc");
    EXPECT_STREQ(buf, "abc");
    tarn_copy_text(buf, sizeof buf, "abcdefgh");
    EXPECT_STREQ(buf, "abcde");
    tarn_copy_text(buf, sizeof buf, nullptr);
    EXPECT_STREQ(buf, "");
    const char unended[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};   // read no further than fits
    tarn_copy_text(buf, sizeof buf, unended);
    EXPECT_STREQ(buf, "xxxxx");
}

// A count striped over cells: raises and lowers from many threads sum up.
TEST(StripedCount, SumsWhatEveryThreadAdds)
{
    StripedCount count;
    std::vector<std::thread> threads;
    // Thread t adds 1000 and then removes t, so the sum is 12000 minus 0+1+...+11 = 66, which is
    // 11934.
    for (int t = 0; t < 12; ++t)
        threads.emplace_back([&count, t] {
            for (int i = 0; i < 1000; ++i)
                count.Add(1);
            for (int i = 0; i < t; ++i)
                count.Add(-1);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(12 * 1000 - 66, count.Load());
}

// A thread without a charger is never refused, whatever it charges; one with
// a charger gets its answers, another thread does not see it, and setting it
// back leaves the thread as it was.
TEST(ThreadCharge, OnlyTheThreadsOwnChargerRefuses)
{
    // With no charger installed, even UINT64_MAX is accepted.
    EXPECT_EQ(0, tarn_thread_charge(UINT64_MAX));
    struct Account {
        uint64_t left, taken = 0;
    } acct{100};
    auto charge = [](void *ctx, uint64_t bytes) {
        auto *a = static_cast<Account *>(ctx);
        if (bytes > a->left)
            return -1;
        a->left -= bytes;
        a->taken += bytes;
        return 0;
    };
    // tarn_thread_charger_set returns the previous charger, here the empty one, which is kept so
    // it can be put back later.
    const tarn_thread_charger none = tarn_thread_charger_set({charge, &acct});
    EXPECT_EQ(nullptr, none.charge);
    // With a budget of 100, 60 passes and leaves 40, 41 is refused, 40 passes and leaves 0, and 1
    // is refused, so taken ends at 100.
    EXPECT_EQ(0, tarn_thread_charge(60));
    EXPECT_EQ(-1, tarn_thread_charge(41));
    EXPECT_EQ(0, tarn_thread_charge(40));
    EXPECT_EQ(-1, tarn_thread_charge(1));
    int elsewhere = -2;
    // A new thread starts with its own empty charger, so nothing it charges reaches acct.
    std::thread([&elsewhere] { elsewhere = tarn_thread_charge(UINT64_MAX); }).join();
    EXPECT_EQ(0, elsewhere);
    EXPECT_EQ(100u, acct.taken);
    // Putting back the saved empty charger returns ours, and later charges no longer reach acct.
    const tarn_thread_charger ours = tarn_thread_charger_set(none);
    EXPECT_EQ(&acct, ours.ctx);
    EXPECT_EQ(0, tarn_thread_charge(UINT64_MAX));
    EXPECT_EQ(100u, acct.taken);
}

TEST(Profiling, DiffBorrowsAndAddCarries)
{
    tarn_profiling_t p;
    // Names are cut to 31 characters.
    profilingInit(&p, "a-name-that-is-longer-than-thirty-one-characters");
    EXPECT_EQ(strlen(p.name), 31u);
    // From 5.9 s to 6.1 s the nanoseconds borrow a second, giving 0.2 s, and count rises to 1.
    p.start = {5, 900000000};
    p.stop = {6, 100000000};
    profilingTimeDiff(&p);
    EXPECT_EQ(p.total.tv_sec, 0);
    EXPECT_EQ(p.total.tv_nsec, 200000000);
    EXPECT_EQ(p.count, 1);
    // Another 0.9 s makes a total of 1.1 s, carrying into tv_sec. The averages divide by the count
    // of 2, giving 550 ms.
    p.start = {1, 0};
    p.stop = {1, 900000000};
    profilingTimeDiff(&p);
    EXPECT_EQ(p.total.tv_sec, 1);
    EXPECT_EQ(p.total.tv_nsec, 100000000);
    EXPECT_EQ(profilingGetEscapedTimeNS(&p), 1100000000);
    EXPECT_DOUBLE_EQ(profilingGetEscapedTimeMS(&p), 1100.0);
    EXPECT_DOUBLE_EQ(profilingGetAverageTimeNS(&p), 550000000.0);
    EXPECT_DOUBLE_EQ(profilingGetAverageTimeMS(&p), 550.0);

    // A null name gives an empty one, and after init the average is 0.
    profilingInit(&p, nullptr);
    EXPECT_STREQ(p.name, "");
    EXPECT_DOUBLE_EQ(profilingGetAverageTimeNS(&p), 0.0);

    // 999999999 ns plus 1 ns carries into exactly one second.
    struct timespec total = {0, 999999999}, delta = {0, 1};
    profileTimeAdd(&total, &delta);
    EXPECT_EQ(total.tv_sec, 1);
    EXPECT_EQ(total.tv_nsec, 0);
}

TEST(Profiling, ScopeTimerOnlyWhenSwitchedOn)
{
    // The switch is a static flag shared by every ScopeTimer and off by default. The test turns it
    // back off at the end so later tests see the default.
    ASSERT_FALSE(ScopeTimer::ScopeTimerEnabled);
    {
        // While the switch is off, the timer leaves its record empty: no name and a zero start.
        ScopeTimer off("off");
        EXPECT_STREQ(off.Record().name, "");
        EXPECT_EQ(off.Record().start.tv_sec, 0);
    }
    ScopeTimer::ScopeTimerEnabled = true;
    {
        ScopeTimer on("on");
        EXPECT_STREQ(on.Record().name, "on");
        EXPECT_NE(on.Record().start.tv_sec + on.Record().start.tv_nsec, 0);
    }
    ScopeTimer::ScopeTimerEnabled = false;
}

TEST(AgentVersion, TearDownTable)
{
    // A version needs four dot-separated numbers, and any text after the fourth is ignored. On
    // failure all four outputs are set to 0, overwriting the 9s.
    struct Case {
        const char *text;
        bool ok;
        uint32_t v[4];
    } cases[] = {
        {"10.0.0.1234", true, {10, 0, 0, 1234}},
        {"1.2.3.4 trailing", true, {1, 2, 3, 4}},
        {"10.0", false, {0, 0, 0, 0}},
        {"a.b.c.d", false, {0, 0, 0, 0}},
        {"", false, {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        uint32_t v[4] = {9, 9, 9, 9};
        EXPECT_EQ(AgentVersion::TearDownVersionString(c.text, &v[0], &v[1], &v[2], &v[3]), c.ok) << c.text;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(v[i], c.v[i]) << c.text;
    }
    // Input that is null throughout fails.
    EXPECT_FALSE(AgentVersion::TearDownVersionString(nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(AgentVersion, SetKeepsTheLastValidText)
{
    // The instance is shared across the process, so this expects no earlier set in the same run;
    // before any set it reports 0.0.0.0.
    AgentVersion *av = AgentVersion::GetInstance();
    std::string text;
    uint32_t a, b, c, d;
    EXPECT_TRUE(av->GetAgentFullVersionString(text));
    EXPECT_EQ(text, "0.0.0.0");
    EXPECT_TRUE(av->SetAgentVersion("20.0.1.8400"));
    // A text with fewer than four parts is refused, and the earlier value stays.
    EXPECT_FALSE(av->SetAgentVersion("20.1"));
    av->GetAgentFullVersionString(text);
    EXPECT_EQ(text, "20.0.1.8400");
    EXPECT_TRUE(av->GetAgentVersionIntegers(a, b, c, d));
    EXPECT_EQ(a, 20u);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(c, 1u);
    EXPECT_EQ(d, 8400u);
    av->DumpAgentVersion();
}

TEST(LogUuid, ThreadIdentifierValidity)
{
    // Ids are kept per thread, so each row runs on a fresh thread that starts with none. A slash
    // or a space gets the id refused and leaves none; an empty id is kept as empty, and long ids
    // are cut to 47 characters.
    struct Case {
        const char *set;
        const char *want; /* null: none */
    } cases[] = {
        {"0000-0000-0000", "0000-0000-0000"},
        {"a/b", nullptr},
        {"guest 1", nullptr},
        {"", ""},
        {"0123456789012345678901234567890123456789012345678901234567890",
         "01234567890123456789012345678901234567890123456"}, /* 47 kept */
    };
    for (const auto &c : cases) {
        std::thread t([&] {
            EXPECT_EQ(tarn_log_get_uuid(), nullptr);
            tarn_log_set_uuid(c.set);
            const char *got = tarn_log_get_uuid();
            if (c.want)
                EXPECT_STREQ(got, c.want);
            else
                EXPECT_EQ(got, nullptr) << c.set;
        });
        t.join();
    }
}
