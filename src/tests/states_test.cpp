/* Shared state file across processes. Runs in its own process: the path
 * table reads QOA_ROOT once. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "scancache/cache.h"
#include "tarn_prefix.h"
#include "tarn_states.h"
#include "tarn_test/temp_dir.h"

namespace {

// Set by main before any test runs; NameThatIsNotARegularFile lays its outside file in this root.
std::string g_root;

// Every helper and test compares against this one name, so each check looks at the path the
// singleton itself opens.
std::string shm_path()
{
    return TARNPrefix::GetInstance()->GetUnixSHMPath();
}

/* Lines of /proc/self/maps that map the state file. */
int MappingsOfTheFile()
{
    // Each mapping of the path is a line of its own, so a worker that mapped the file twice gives
    // 2.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line))
        n += line.find(shm_path()) != std::string::npos ? 1 : 0;
    return n;
}

/* Descriptors open on the state file. */
int DescriptorsOfTheFile()
{
    int n = 0;
    // Each entry of /proc/self/fd is a link to what the descriptor holds, including the iterator's
    // own descriptor on the folder.
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // With the error_code overload a failed read gives an empty path instead of throwing, and
        // an empty path never matches.
        if (std::filesystem::read_symlink(e.path(), ec).string() == shm_path())
            n++;
    }
    return n;
}

// Reads the file through a descriptor of its own, not through any mapping, as another process
// would. The word is in host byte order. All ones marks a failed open or a short read: at offset
// 162 of the 164-byte file only 2 bytes remain.
uint32_t WordAt(off_t offset)
{
    int fd = open(shm_path().c_str(), O_RDONLY);
    uint32_t v = 0xFFFFFFFFu;
    if (fd >= 0) {
        if (pread(fd, &v, sizeof(v), offset) != static_cast<ssize_t>(sizeof(v)))
            v = 0xFFFFFFFFu;
        close(fd);
    }
    return v;
}

TEST(States, FileIsMadeWithFixedModeAndSize)
{
    unlink(shm_path().c_str());
    // A umask of 0077 would turn a plain create into 0600, so 0644 afterwards shows the mode does
    // not follow the umask.
    mode_t old = umask(0077);
    TARNStates *st = TARNStates::GetInstance();
    st->SetProcessType(TARNStates::PROCESS_TYPE_MONITOR);
    ASSERT_TRUE(st->InitStates());
    umask(old);
    struct stat sb;
    ASSERT_EQ(stat(shm_path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
    // 164 bytes: the last word FileLayoutSeenFromOutside reads sits at 160 to 163.
    EXPECT_EQ(sb.st_size, 164);
    st->DeinitStates();
}

/* The monitor zeroes the file it takes: never through a second name,
 * whatever the kernel lets users link (one made while it let them may name
 * a file of root's another user chose). A new file is laid; the other name
 * keeps what it held. */
TEST(States, ASecondNameIsNeverZeroedThrough)
{
    // Written first, then given the state file's name as a second hard link.
    const std::string other = shm_path() + ".other";
    // Both settings of the seam are run: the other name must keep its bytes whether or not the
    // kernel protects hard links.
    for (const char *protect : {"0", "1"}) {
        SCOPED_TRACE(std::string("protected_hardlinks ") + protect);
        setenv("TARN_TEST_HARDLINKS", protect, 1);
        unlink(shm_path().c_str());
        unlink(other.c_str());
        // 200 bytes, longer than the 164-byte state file, so any truncating or zeroing through the
        // shared inode shows in what is read back.
        const std::string held(200, 'r');
        {
            std::ofstream out(other);
            out << held;
        }
        ASSERT_EQ(0, link(other.c_str(), shm_path().c_str()));
        TARNStates *st = TARNStates::GetInstance();
        st->SetProcessType(TARNStates::PROCESS_TYPE_MONITOR);
        ASSERT_TRUE(st->InitStates());
        struct stat sb;
        ASSERT_EQ(0, stat(shm_path().c_str(), &sb));
        // One link means the name now holds a file apart from other.
        EXPECT_EQ(1u, sb.st_nlink);
        EXPECT_EQ(164, sb.st_size);
        std::ifstream in(other);
        const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(held, kept);
        st->DeinitStates();
    }
    unsetenv("TARN_TEST_HARDLINKS");
    unlink(other.c_str());
}

TEST(States, RestartReasonSeenByTheOtherProcess)
{
    TARNStates *st = TARNStates::GetInstance();
    st->SetProcessType(TARNStates::PROCESS_TYPE_MONITOR);
    ASSERT_TRUE(st->InitStates()); /* zero-filled */

    // Two rounds so the counter must go from 1 to 2: a count set instead of added to fails the
    // second round.
    for (int round = 1; round <= 2; round++) {
        // The child inherits the monitor's mapping and the singleton as set up here.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            /* What the daemon's worker does with the mapping it inherited
             * from the monitor: it maps the file once, not twice. */
            TARNStates *w = TARNStates::GetInstance();
            w->SetProcessType(TARNStates::PROCESS_TYPE_WORKER);
            // ok is kept so the mapping and descriptor counts are taken before DeinitStates undoes
            // them.
            bool ok = w->InitStates() && w->SetRestartReason(TARN_RESTART_REASON_CHANGE_TP);
            if (MappingsOfTheFile() != 1 || DescriptorsOfTheFile() != 1)
                _exit(2);
            w->DeinitStates();
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_EQ(WEXITSTATUS(status), 0) << "2: the worker holds the file more than once";
        // The reason is cleared by reading it, so the second call gives 0.
        EXPECT_EQ(st->GetAndClearRestartReason(), 3);
        EXPECT_EQ(st->GetAndClearRestartReason(), 0);
        tarn_restart_reason_count_t c;
        ASSERT_TRUE(st->GetRestartReasonCount(&c));
        // count[i] counts reason i+1: the reason read as 3 lands in count[2], 1 after round one, 2
        // after round two.
        EXPECT_EQ(c.count[2], static_cast<uint32_t>(round));
        EXPECT_EQ(c.count[0], 0u);
    }

    // OOM lands in count[0], so it is reason 1.
    ASSERT_TRUE(st->SetRestartReason(TARN_RESTART_REASON_OOM));
    ASSERT_TRUE(st->SetRestartReason(9));
    // After reason 9, outside the four counters, the call gives 0, and neither checked counter
    // moves.
    EXPECT_EQ(st->GetAndClearRestartReason(), 0);
    tarn_restart_reason_count_t c;
    ASSERT_TRUE(st->GetRestartReasonCount(&c));
    EXPECT_EQ(c.count[0], 1u);
    EXPECT_EQ(c.count[2], 2u);

    /* The state print reads the same file. */
    st->DeinitStates();
    // As a tool it only maps what the monitor left, so the print sees the counts just set.
    st->SetProcessType(TARNStates::PROCESS_TYPE_TOOL);
    ASSERT_TRUE(st->InitSharedMem());
    testing::internal::CaptureStdout();
    st->PrintStates();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("AM:\t max="), std::string::npos);
    // Counters print under reason names: count[2] as the thread pool change, count[0] as out of
    // memory.
    EXPECT_NE(out.find("\tChange thread pool mode: 2\n"), std::string::npos);
    EXPECT_NE(out.find("\tOut of memory: 1\n"), std::string::npos);
    st->DeinitSharedMem();
}

/* The raw layout other processes read: cache 2's statistics at 72, the
 * last reason at 144 and the counters of reasons 1 to 4 at 148 to 160. */
TEST(States, FileLayoutSeenFromOutside)
{
    TARNStates *st = TARNStates::GetInstance();
    st->SetProcessType(TARNStates::PROCESS_TYPE_MONITOR);
    ASSERT_TRUE(st->InitStates()); /* zero-filled */
    st->SetProcessType(TARNStates::PROCESS_TYPE_WORKER);
    // The monitor's call lays the file; calling again as a worker attaches the caches to the same
    // mapping.
    ASSERT_TRUE(st->InitStates()); /* the caches now count into the file */

    _tarn_file_attr_basic attr = {1, 2, 3, 0};
    scancache_blob *blob = nullptr;
    uint32_t size = 0;
    // A path never stored: the lookup counts one query and one miss in cache 2's block at 72.
    EXPECT_EQ(scancache_get("guest", SCANCACHE_TYPE_AM_RT, "/some/file", &attr, nullptr, 0, &blob, &size), 0);
    ASSERT_TRUE(st->SetRestartReason(TARN_RESTART_REASON_CHANGE_TP));
    ASSERT_TRUE(st->SetRestartReason(TARN_RESTART_REASON_FD_LEAKS));
    ASSERT_TRUE(st->SetRestartReason(TARN_RESTART_REASON_FD_LEAKS));

    // Cache 2 at 72 puts cache blocks 36 bytes, nine words, apart; in a block, max is word 0,
    // query word 6, miss word 8.
    EXPECT_EQ(WordAt(72), SCANCACHE_DEFAULT_CAPACITY);   /* max */
    EXPECT_EQ(WordAt(72 + 6 * 4), 1u);                   /* query */
    EXPECT_EQ(WordAt(72 + 8 * 4), 1u);                   /* miss */
    EXPECT_EQ(WordAt(0 + 6 * 4), 0u);                    /* cache 0 untouched */
    // FD_LEAKS, set last, reads as 4 and stays set: WordAt reads the file, not
    // GetAndClearRestartReason.
    EXPECT_EQ(WordAt(144), 4u);
    EXPECT_EQ(WordAt(148), 0u);
    EXPECT_EQ(WordAt(152), 0u);
    // Reason n's counter is at 148 + 4*(n-1): reason 3 once at 156, reason 4 twice at 160.
    EXPECT_EQ(WordAt(156), 1u);
    EXPECT_EQ(WordAt(160), 2u);
    st->DeinitStates();
}

TEST(States, DescriptorZeroIsClosedToo)
{
    // truncate makes the file when missing and keeps any content, so the tool finds a full 164
    // bytes to map.
    ASSERT_EQ(system(("truncate -s 164 '" + shm_path() + "'").c_str()), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(0); /* the file now opens as descriptor 0 */
        TARNStates *st = TARNStates::GetInstance();
        st->SetProcessType(TARNStates::PROCESS_TYPE_TOOL);
        // The file must be open once, on descriptor 0, while mapped.
        if (!st->InitSharedMem() || DescriptorsOfTheFile() != 1 || fcntl(0, F_GETFD) < 0)
            _exit(2);
        st->DeinitSharedMem();
        // After DeinitSharedMem descriptor 0 is closed too: fcntl fails with EBADF.
        _exit(fcntl(0, F_GETFD) < 0 && errno == EBADF ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: descriptor 0 left open";
}

TEST(States, WithoutMappingNothingIsTouched)
{
    TARNStates *st = TARNStates::GetInstance();
    // So every call below sees no mapping, whatever an earlier test left.
    st->DeinitSharedMem();
    st->SetProcessType(TARNStates::PROCESS_TYPE_TOOL);
    EXPECT_FALSE(st->SetRestartReason(3));
    // Without a mapping the reason reads as 0, the same as no reason set.
    EXPECT_EQ(st->GetAndClearRestartReason(), 0);
    tarn_restart_reason_count_t c;
    EXPECT_FALSE(st->GetRestartReasonCount(&c));
    testing::internal::CaptureStdout();
    st->PrintStates();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can not access shared memory\n");
}

/* A link or a FIFO planted at the file's name: the monitor and the worker
 * make the file afresh; the state-print tool refuses it. Nothing is ever
 * written through the link. */
TEST(States, NameThatIsNotARegularFile)
{
    const std::string outside = g_root + "/outside";
    // 300 bytes, longer than 164, so a truncate or a write through the link changes what is read
    // back.
    const std::string text(300, 'A');
    struct Case {
        const char *what;
        TARNStates::PROCESS_TYPE type;
        bool fifo;
        bool mapped;
    };
    const Case cases[] = {
        {"monitor, link", TARNStates::PROCESS_TYPE_MONITOR, false, true},
        {"worker, link", TARNStates::PROCESS_TYPE_WORKER, false, true},
        {"tool, link", TARNStates::PROCESS_TYPE_TOOL, false, false},
        {"monitor, FIFO", TARNStates::PROCESS_TYPE_MONITOR, true, true},
        {"tool, FIFO", TARNStates::PROCESS_TYPE_TOOL, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Rewritten each case, so each case checks only what its own run did.
        std::ofstream(outside) << text;
        unlink(shm_path().c_str());
        if (c.fifo)
            ASSERT_EQ(mkfifo(shm_path().c_str(), 0600), 0);
        else
            ASSERT_EQ(symlink(outside.c_str(), shm_path().c_str()), 0);
        TARNStates *st = TARNStates::GetInstance();
        st->SetProcessType(c.type);
        EXPECT_EQ(st->InitStates(), c.mapped);
        st->DeinitStates();
        std::ifstream in(outside);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
        struct stat sb;
        // lstat, so a link left at the name is seen as the link itself, not its target.
        ASSERT_EQ(lstat(shm_path().c_str(), &sb), 0);
        if (c.mapped) {
            EXPECT_TRUE(S_ISREG(sb.st_mode));
            EXPECT_EQ(sb.st_size, 164);
        } else {
            EXPECT_FALSE(S_ISREG(sb.st_mode)) << "the tool leaves the name as it was";
        }
    }
    unlink(shm_path().c_str());
}

TEST(States, ShortFileIsNotMappedByTheTool)
{
    unlink(shm_path().c_str());
    // Five bytes, far short of 164.
    FILE *f = fopen(shm_path().c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("short", f);
    fclose(f);
    TARNStates *st = TARNStates::GetInstance();
    st->SetProcessType(TARNStates::PROCESS_TYPE_TOOL);
    testing::internal::CaptureStdout();
    // The tool refuses the short file, and PrintStates then reports no access.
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

// Everything here runs before InitGoogleTest, so the first look-up of the path sees this root; the
// tests make no folders themselves, so the tree under the root is made here.
int main(int argc, char **argv)
{
    tarn_test::TempDir root("tarn-states");
    g_root = root.str();
    setenv("QOA_ROOT", g_root.c_str(), 1);
    std::filesystem::create_directories(root.path() / "var/opt/qo_agent/am");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
