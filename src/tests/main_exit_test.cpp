/* The shut-down countdown ends the process, so each case runs in a child.
 * The child's sleeps are reported through a pipe instead of being slept. */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tarn_main.h"
#include "tarn_options.h"

namespace {

int g_report = -1;
/* The countdown is disarmed during this many-th sleep (0: never). */
int g_disarm_at_sleep = 0;
int g_sleeps = 0;

void Report(char c)
{
    ssize_t w = write(g_report, &c, 1);
    (void)w;
}

} // namespace

/* Every sleep of this program passes here; only a child under test reports. */
extern "C" unsigned int sleep(unsigned int seconds)
{
    if (g_report >= 0) {
        Report('s');
        if (++g_sleeps == g_disarm_at_sleep)
            main_exit_disarm();
        return 0;
    }
    static auto real = reinterpret_cast<unsigned int (*)(unsigned int)>(dlsym(RTLD_NEXT, "sleep"));
    return real(seconds);
}

extern "C" int usleep(useconds_t us)
{
    if (g_report >= 0) {
        Report('u');
        return 0;
    }
    static auto real = reinterpret_cast<int (*)(useconds_t)>(dlsym(RTLD_NEXT, "usleep"));
    return real(us);
}

namespace {

/* Runs the countdown in a child, set up by `prepare`; what the child
 * reported of its sleeps goes to *got, its wait status to *status. */
template <typename Prepare> void RunCountdown(Prepare prepare, std::string *got, int *status)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        g_report = fds[1];
        prepare();
        main_exit(nullptr);
        _exit(99);
    }
    close(fds[1]);
    char buf[64];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        got->append(buf, static_cast<size_t>(n));
    close(fds[0]);
    ASSERT_EQ(waitpid(pid, status, 0), pid);
    ASSERT_TRUE(WIFEXITED(*status));
}

/* One second per step and nothing else: a time-out of 0 or less ends the
 * process at once. Always with status 1. */
TEST(MainExit, CountdownSleepsOnlyItsSeconds)
{
    const struct {
        int timeout;
        const char *sleeps;
    } cases[] = {{0, ""}, {-3, ""}, {2, "ss"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.timeout);
        std::string got;
        int status = 0;
        RunCountdown([&] { tarn_settings.exit_timeout = c.timeout; }, &got, &status);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(got, c.sleeps) << "s: one second, u: a pause in microseconds";
    }
}

/* Disarmed before it starts or while it counts, the countdown stops after
 * that second and returns instead of ending the process. */
TEST(MainExit, DisarmedCountdownLeavesTheProcessAlone)
{
    const struct {
        bool before;
        int at_sleep;
        const char *sleeps;
    } cases[] = {{true, 0, ""}, {false, 1, "s"}, {false, 2, "ss"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.at_sleep);
        std::string got;
        int status = 0;
        RunCountdown(
            [&] {
                g_disarm_at_sleep = c.at_sleep;
                tarn_settings.exit_timeout = 3;
                if (c.before)
                    main_exit_disarm();
            },
            &got, &status);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(WEXITSTATUS(status), 99) << "99: main_exit returned";
        EXPECT_EQ(got, c.sleeps);
    }
}

} // namespace
