/* Shared state file across processes. Runs in its own process: the path
 * table reads QOA_ROOT once. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tarn_prefix.h"
#include "tarn_states.h"
#include "tarn_test/temp_dir.h"

namespace {

std::string g_root;

std::string shm_path()
{
    return TARNPrefix::GetInstance()->GetUnixSHMPath();
}

TEST(States, FileIsMadeWithFixedModeAndSize)
{
    unlink(shm_path().c_str());
    mode_t old = umask(0077);
    TARNStates *st = TARNStates::GetInstance();
    st->SetProcessType(TARNStates::PROCESS_TYPE_MONITOR);
    ASSERT_TRUE(st->InitStates());
    umask(old);
    struct stat sb;
    ASSERT_EQ(stat(shm_path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
    EXPECT_EQ(sb.st_size, 164);
    st->DeinitStates();
}

TEST(States, RestartReasonSeenByTheOtherProcess)
{
    TARNStates *st = TARNStates::GetInstance();
    st->SetProcessType(TARNStates::PROCESS_TYPE_MONITOR);
    ASSERT_TRUE(st->InitStates()); /* zero-filled */

    for (int round = 1; round <= 2; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TARNStates *w = TARNStates::GetInstance();
            w->DeinitSharedMem();
            w->SetProcessType(TARNStates::PROCESS_TYPE_WORKER);
            bool ok = w->InitSharedMem() && w->SetRestartReason(TARN_RESTART_REASON_CHANGE_TP);
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(st->GetAndClearRestartReason(), 3);
        EXPECT_EQ(st->GetAndClearRestartReason(), 0);
        tarn_restart_reason_count_t c;
        ASSERT_TRUE(st->GetRestartReasonCount(&c));
        EXPECT_EQ(c.count[2], static_cast<uint32_t>(round));
        EXPECT_EQ(c.count[0], 0u);
    }

    ASSERT_TRUE(st->SetRestartReason(TARN_RESTART_REASON_OOM));
    ASSERT_TRUE(st->SetRestartReason(9));
    EXPECT_EQ(st->GetAndClearRestartReason(), 0);
    tarn_restart_reason_count_t c;
    ASSERT_TRUE(st->GetRestartReasonCount(&c));
    EXPECT_EQ(c.count[0], 1u);
    EXPECT_EQ(c.count[2], 2u);

    /* The state print reads the same file. */
    st->DeinitStates();
    st->SetProcessType(TARNStates::PROCESS_TYPE_TOOL);
    ASSERT_TRUE(st->InitSharedMem());
    testing::internal::CaptureStdout();
    st->PrintStates();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("AM:\t max="), std::string::npos);
    EXPECT_NE(out.find("\tChange thread pool mode: 2\n"), std::string::npos);
    EXPECT_NE(out.find("\tOut of memory: 1\n"), std::string::npos);
    st->DeinitSharedMem();
}

TEST(States, WithoutMappingNothingIsTouched)
{
    TARNStates *st = TARNStates::GetInstance();
    st->DeinitSharedMem();
    st->SetProcessType(TARNStates::PROCESS_TYPE_TOOL);
    EXPECT_FALSE(st->SetRestartReason(3));
    EXPECT_EQ(st->GetAndClearRestartReason(), 0);
    tarn_restart_reason_count_t c;
    EXPECT_FALSE(st->GetRestartReasonCount(&c));
    testing::internal::CaptureStdout();
    st->PrintStates();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can not access shared memory\n");
}

TEST(States, ShortFileIsNotMappedByTheTool)
{
    unlink(shm_path().c_str());
    FILE *f = fopen(shm_path().c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("short", f);
    fclose(f);
    TARNStates *st = TARNStates::GetInstance();
    st->SetProcessType(TARNStates::PROCESS_TYPE_TOOL);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(st->InitSharedMem());
    st->PrintStates();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Can not access shared memory"), std::string::npos);
    struct stat sb;
    ASSERT_EQ(stat(shm_path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 5); /* the tool never grows it */

    /* A foreground worker grows it to the full size itself. */
    st->SetProcessType(TARNStates::PROCESS_TYPE_WORKER);
    ASSERT_TRUE(st->InitSharedMem());
    ASSERT_EQ(stat(shm_path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 164);
    st->DeinitSharedMem();
}

} // namespace

int main(int argc, char **argv)
{
    tarn_test::TempDir root("tarn-states");
    g_root = root.str();
    setenv("QOA_ROOT", g_root.c_str(), 1);
    std::filesystem::create_directories(root.path() / "var/opt/qo_agent/am");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
