// Quarantine store, in a scratch folder ("work" is the working folder, so the
// stores live in "../guests").
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "murlo.h"
#include "quarantine.h"
#include "tarn_daemon_files.h"
#include "tarn_event.h"
#include "tarn_folder_rule.h"
#include "tarn_test/files.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/process.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/terminal.h"
#include "tarn_test/wait.h"
#include "zenta_testio.h"

namespace {
// The files (device, inode) that were synced, as seen by the fsync below.
std::mutex g_synced_mu;
std::set<std::pair<dev_t, ino_t>> g_synced;
} // namespace

// Every fsync of this binary passes here, so a test can ask whether a file
// was made durable before it was counted on.
extern "C" int fsync(int fd)
{
    static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    struct stat st;
    if (fstat(fd, &st) == 0) {
        std::lock_guard<std::mutex> g(g_synced_mu);
        g_synced.insert({st.st_dev, st.st_ino});
    }
    return real(fd);
}

namespace {
// While set, the store's extended attributes fail as on a file system that
// keeps none.
std::atomic<bool> g_no_xattrs{false};
} // namespace

extern "C" int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags)
{
    static auto real =
        reinterpret_cast<int (*)(int, const char *, const void *, size_t, int)>(dlsym(RTLD_NEXT, "fsetxattr"));
    if (g_no_xattrs.load()) {
        errno = ENOTSUP;
        return -1;
    }
    return real(fd, name, value, size, flags);
}

extern "C" ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size)
{
    static auto real =
        reinterpret_cast<ssize_t (*)(const char *, const char *, void *, size_t)>(dlsym(RTLD_NEXT, "lgetxattr"));
    if (g_no_xattrs.load()) {
        errno = ENOTSUP;
        return -1;
    }
    return real(path, name, value, size);
}

namespace {

namespace fs = std::filesystem;

// Notices the store sends to the command channel.
struct Notices {
    static std::mutex mu;
    static std::vector<tarn_qtn_full_t> seen;
    static int Router(tarn_event_t *ev, void **, uint64_t *)
    {
        if (ev->event_id == TARN_EVENT_CMDHANDLER_QUARANTINE_FULL && ev->dst_module_id == TARN_MODULE_CMDHANDLER &&
            ev->src_module_id == TARN_MODULE_SCANCTRL && ev->payload) {
            std::lock_guard<std::mutex> g(mu);
            seen.push_back(*static_cast<tarn_qtn_full_t *>(ev->payload));
        }
        return 0;
    }
    static size_t Count()
    {
        std::lock_guard<std::mutex> g(mu);
        return seen.size();
    }
};
std::mutex Notices::mu;
std::vector<tarn_qtn_full_t> Notices::seen;

using tarn_test::ReadFile;
using tarn_test::WaitFor;
using tarn_test::WriteFile;

std::string Pattern(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(seed + i * 7 % 251);
    return s;
}

// What an entry's backup holds, decoded.
std::string EntryBytes(const std::string &qtn, const fs::path &scratch)
{
    const std::string out = (scratch / "decoded").string();
    fs::remove(out);
    if (XQRestoreFile(qtn.c_str(), out.c_str()) != 0)
        return "(no backup)";
    std::string bytes = ReadFile(out);
    fs::remove(out);
    return bytes;
}

// Waits until a change to the file gets a later change time than the one it
// has: file times come from a clock that moves in ticks.
void WaitPastLastChange(const std::string &path)
{
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    ASSERT_TRUE(WaitFor([&] {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return now.tv_sec > st.st_ctim.tv_sec ||
               (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec);
    }));
}

// What a test does at a step of the store (the hook takes no closure).
std::function<void(const char *)> g_at_step;
void AtStep(const char *step)
{
    if (g_at_step)
        g_at_step(step);
}

// A scan result for one file of a guest, with its SHA-1 values set.
struct Scan {
    tarn_scan_result *r = tarn_event_new_scan_result();
    Scan(const char *vm, const std::string &target, uint8_t seed = 1, const char *detection = nullptr)
    {
        snprintf(r->vm_id, sizeof r->vm_id, "%s", vm);
        r->target = strdup(target.c_str());
        r->file_sha1 = static_cast<uint8_t *>(calloc(1, 20));
        r->file_path_sha1 = static_cast<uint8_t *>(calloc(1, 20));
        r->file_sha1[0] = seed;
        r->file_path_sha1[0] = seed;
        if (detection) {
            auto *v = static_cast<tarn_scan_virus_info *>(calloc(1, sizeof(tarn_scan_virus_info)));
            snprintf(v->name, sizeof v->name, "%s", detection);
            r->virus_head = r->virus_tail = v;
            r->nr_virus = 1;
            r->miro_detection_level = 3;
        }
    }
    ~Scan() { tarn_event_free_scan_result(r); }
};

struct MemIo {
    XQIOPlugIn *io;
    explicit MemIo(const std::string &data) : io(zenta_testio_mem_new(data.data(), data.size())) {}
    ~MemIo() { zenta_testio_mem_free(io); }
};

class Quarantine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_NE(nullptr, init_tarn_ctx());
        tarn_event_set_router(Notices::Router);
    }
    void SetUp() override
    {
        root_ = dir_.path();
        fs::create_directories(root_ / "work");
        fs::create_directories(root_ / "guests");
        fs::create_directories(root_ / "files");
        cwd_.emplace(root_ / "work");
        Limits(100000, 10, 0);
        quarantine_test_set_usage(0);
        quarantine_reset_status();
        quarantine_reset_status();
        quarantine_test_set_tick_ms(0);
        murlo_test_reset();
        std::lock_guard<std::mutex> g(Notices::mu);
        Notices::seen.clear();
    }
    void TearDown() override
    {
        zenta_test_stall_backup(0);
        quarantine_test_set_step_hook(nullptr);
        cwd_.reset();
    }
    static void Limits(uint32_t file_b, uint32_t space_mb, uint32_t purge)
    {
        tarn_global_config g{};
        g.max_quarantined_file_size_b = file_b;
        g.max_quarantined_space_mb = space_mb;
        g.max_guest_quarantined_space_mb = 10;
        g.enable_auto_purge_quarantined_folder = purge;
        EXPECT_EQ(&g, quarantine_set_config(&g));
    }
    std::string HostFile(const std::string &name, const std::string &data)
    {
        std::string p = (root_ / "files" / name).string();
        WriteFile(p, data);
        return p;
    }
    static std::string Store(const char *vm) { return std::string("../guests/") + vm + "/quarantined"; }
    // Quarantines a host file; its id (and the size of its backup).
    static std::string QuarantineHost(const std::string &path, uint64_t *backup_size = nullptr)
    {
        XQIOPlugIn *io = zenta_testio_file_open(path.c_str(), 1);
        EXPECT_NE(nullptr, io);
        Scan s(QTN_HOST_VM_ID, path);
        char qid[QTN_ID_BUF_LEN] = "";
        uint64_t size = 0;
        EXPECT_EQ(0, quarantine_file(io, s.r, qid, &size, 0));
        zenta_testio_file_close(io);
        if (backup_size)
            *backup_size = size;
        return qid;
    }
    // Names in a store, sorted.
    static std::vector<std::string> Names(const std::string &store)
    {
        std::vector<std::string> out;
        if (fs::exists(store))
            for (const auto &e : fs::directory_iterator(store))
                out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Whether the stores' file system keeps user extended attributes, which
    // the store's mark on a temporary copy needs (ramfs, tmpfs before Linux
    // 6.6 and NFSv3 keep none).
    bool KeepsTheMark() const
    {
        const std::string probe = (root_ / "xattr-probe").string();
        WriteFile(probe, "");
        const bool kept =
            setxattr(probe.c_str(), QTN_TEMP_MARK, QTN_TEMP_MARK_VALUE, strlen(QTN_TEMP_MARK_VALUE), 0) == 0;
        fs::remove(probe);
        return kept;
    }

    tarn_test::TempDir dir_{"qtn-test"};
    fs::path root_;
    std::optional<tarn_test::ScopedCwd> cwd_;
};

TEST_F(Quarantine, SizesCountInFourKiBBlocks)
{
    struct Case {
        uint64_t bytes, kb;
    } cases[] = {{0, 0}, {1, 4}, {4096, 4}, {4097, 8}, {1048576, 1024}};
    for (const auto &c : cases)
        EXPECT_EQ(c.kb, quarantine_size_kb(c.bytes)) << c.bytes;
}

TEST_F(Quarantine, SpaceAndSizeLimits)
{
    struct Case {
        const char *name;
        uint32_t purge;
        uint64_t usage;
        size_t size;
        int rc;
        uint32_t file_b = 100000, space_mb = 10;
    } cases[] = {
        {"fits", 0, 10232, 4096, 0},
        {"full: 10240 is not below 10240", 0, 10236, 4096, -77},
        {"too large", 0, 0, 100001, -77},
        {"auto-purge ignores space", 1, 10236, 4096, 0},
        {"auto-purge keeps the size limit", 1, 0, 100001, -77},
        // The largest limits (a negative limit in the configuration): no bound.
        {"no bound", 0, uint64_t(1) << 40, 200000, 0, UINT32_MAX, UINT32_MAX},
    };
    for (const auto &c : cases) {
        Limits(c.file_b, c.space_mb, c.purge);
        quarantine_test_set_usage(c.usage);
        MemIo m(Pattern(c.size, 'a'));
        Scan s("guest-a", "/g/file.bin");
        char qid[QTN_ID_BUF_LEN] = "unset";
        uint64_t size = 0;
        EXPECT_EQ(c.rc, quarantine_file(m.io, s.r, qid, &size, 0)) << c.name;
        if (c.rc != 0) {
            EXPECT_STREQ("", qid) << c.name;
            EXPECT_EQ(c.usage, quarantine_get_info().usage) << c.name;
        } else {
            EXPECT_EQ(c.usage + quarantine_size_kb(c.size), quarantine_get_info().usage) << c.name;
        }
    }
    // Only the space refusal (first "full" case) sent a notice.
    EXPECT_TRUE(WaitFor([] { return Notices::Count() == 1; }));
}

TEST_F(Quarantine, OneNoticeUntilTwoGuestQueries)
{
    quarantine_test_set_usage(10240);
    auto refuse = [] {
        MemIo m("x");
        Scan s("guest-b", "/g/x");
        char qid[QTN_ID_BUF_LEN];
        uint64_t size;
        return quarantine_file(m.io, s.r, qid, &size, 0);
    };
    EXPECT_EQ(-77, refuse());
    ASSERT_TRUE(WaitFor([] { return Notices::Count() == 1; }));
    EXPECT_EQ(uint32_t(QTN_FULL_SENT), quarantine_get_info().full_state);
    EXPECT_EQ(-77, refuse());
    quarantine_reset_status();
    EXPECT_EQ(-77, refuse());
    quarantine_reset_status();
    EXPECT_EQ(uint32_t(QTN_FULL_NONE), quarantine_get_info().full_state);
    EXPECT_EQ(-77, refuse());
    ASSERT_TRUE(WaitFor([] { return Notices::Count() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(2u, Notices::Count());
    std::lock_guard<std::mutex> g(Notices::mu);
    const tarn_qtn_full_t &n = Notices::seen[0];
    EXPECT_STREQ("guest-b", n.vm_id);
    EXPECT_EQ(0u, n.per_guest);
    EXPECT_EQ(10240u, n.usage_kb);
    EXPECT_EQ(10u, n.limit_mb);
    EXPECT_EQ(1u, n.file_size);
}

TEST_F(Quarantine, HostRoundTripRestoresBytesAtTheOriginalPath)
{
    Limits(4 << 20, 100, 0);
    // A short path and one of more than 1024 bytes.
    std::string deep = (root_ / "files").string();
    while (deep.size() < 1100)
        deep += "/" + std::string(200, 'd');
    fs::create_directories(deep);
    for (const std::string &dir : {(root_ / "files").string(), deep}) {
        std::string data = Pattern(70000, 'q');
        std::string path = dir + "/victim.exe";
        WriteFile(path, data);
        uint64_t size = 0;
        const std::string id = QuarantineHost(path, &size);
        const char *qid = id.c_str();
        EXPECT_EQ(6u, strlen(qid));
        std::string base = Store(QTN_HOST_VM_ID) + "/" + qid;
        EXPECT_EQ(size, fs::file_size(base + ".qtn"));
        EXPECT_EQ(std::vector<std::string>({id + ".inf", id + ".qtn"}), Names(Store(QTN_HOST_VM_ID)))
            << "no temporary copy left";
        EXPECT_FALSE(fs::exists(path)); // the original is gone
        struct stat dir_st;
        ASSERT_EQ(0, stat(dir.c_str(), &dir_st));
        EXPECT_EQ(path + std::string(1, '\0') + "folder " + std::to_string(dir_st.st_dev) + ":" +
                      std::to_string(dir_st.st_ino) + std::string(1, '\0'),
                  ReadFile(base + ".inf"));
        EXPECT_EQ(quarantine_size_kb(70000), quarantine_get_info().usage);

        WriteFile(base + ".meta", "m");
        ASSERT_EQ(0, restore_file(qid));
        EXPECT_EQ(data, ReadFile(path));
        // The entry goes only once the restored bytes are on disk.
        struct stat restored;
        ASSERT_EQ(0, stat(path.c_str(), &restored));
        {
            std::lock_guard<std::mutex> g(g_synced_mu);
            EXPECT_TRUE(g_synced.count({restored.st_dev, restored.st_ino})) << "restored file never synced";
        }
        EXPECT_FALSE(fs::exists(base + ".qtn"));
        EXPECT_FALSE(fs::exists(base + ".inf"));
        EXPECT_FALSE(fs::exists(base + ".meta"));
        EXPECT_EQ(0u, quarantine_get_info().usage);
        EXPECT_EQ(404, restore_file(qid));
    }
}

TEST_F(Quarantine, RestoreWithoutInfUsesTheBackupName)
{
    // An entry whose backup names the file (as the engine keeps the name of
    // what it backed up) restores there when ".inf" is empty or missing.
    const std::string path = HostFile("plain.txt", "restore me");
    const std::string base = Store(QTN_HOST_VM_ID) + "/Old123";
    fs::create_directories(Store(QTN_HOST_VM_ID));
    ASSERT_EQ(0, XQEncBackupFile(path.c_str(), (base + ".qtn").c_str()));
    WriteFile(base + ".inf", "");
    fs::remove(path);
    ASSERT_EQ(0, restore_file("Old123"));
    EXPECT_EQ("restore me", ReadFile(path));
    // The store backs up its own copy of a host file, so only ".inf" knows
    // where it came from: without it, the entry is kept, not restored into
    // the store.
    const std::string qid = QuarantineHost(path);
    fs::remove(Store(QTN_HOST_VM_ID) + "/" + qid + ".inf");
    tarn_test::LogCapture log;
    EXPECT_EQ(QTN_RC_TARGET_FOLDER, restore_file(qid.c_str()));
    // One line tells why, and nothing after it.
    EXPECT_EQ(1u, log.Count("restore refused: no \".inf\" and the backup names the store's copy")) << log.All();
    EXPECT_EQ(1u, log.Count("ERROR")) << log.All();
    EXPECT_EQ(std::vector<std::string>({qid + ".qtn"}), Names(Store(QTN_HOST_VM_ID)));
    EXPECT_FALSE(fs::exists(path));
}

// What a user who can write in a scanned folder may rename over the scanned
// file once it is scanned: a FIFO (whose open would wait for a writer with
// the store's lock held), a link to a file that user may not read (whose
// bytes would go into the entry), a link to a terminal (which a session
// leader would take as its own). The entry holds the scanned file's bytes, owner
// and mode, the quarantine ends at once and takes no terminal, and what
// stands at the path is left as it is.
TEST_F(Quarantine, HostEntryIsTheScannedFileWhateverIsRenamedOverIt)
{
    const std::string data = Pattern(30000, 's'), secret_bytes = "ROOT ONLY SECRET BYTES";
    const std::string secret = HostFile("secret", secret_bytes);
    // Other owners where the test may give them (as root).
    const bool root = geteuid() == 0;
    const uid_t uid = root ? 1234 : getuid();
    const gid_t gid = root ? 5678 : getgid();
    if (root) {
        ASSERT_EQ(0, chown(secret.c_str(), 4321, 4321));
    }
    ASSERT_EQ(0, chmod(secret.c_str(), 0600));
    tarn_test::PseudoTerminal tty;
    ASSERT_TRUE(tty.Ok());
    const std::string pts = tty.Path();
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
    } cases[] = {
        {"a FIFO", [](const std::string &at) { ASSERT_EQ(0, mkfifo(at.c_str(), 0666)); }},
        {"a link to a root-only file", [&](const std::string &at) { ASSERT_EQ(0, symlink(secret.c_str(), at.c_str())); }},
        {"a link to a terminal", [&](const std::string &at) { ASSERT_EQ(0, symlink(pts.c_str(), at.c_str())); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Store(QTN_HOST_VM_ID));
        const std::string path = HostFile("victim.bin", data), swap = path + ".new";
        ASSERT_EQ(0, chown(path.c_str(), uid, gid));
        ASSERT_EQ(0, chmod(path.c_str(), 0640));
        c.make(swap);
        struct stat made;
        ASSERT_EQ(0, lstat(swap.c_str(), &made));
        int result[2];
        ASSERT_EQ(0, pipe(result));
        const int status = tarn_test::InOwnSession([&] {
            XQIOPlugIn *io = zenta_testio_file_open(path.c_str(), 1); // the scan's open file
            if (!io || rename(swap.c_str(), path.c_str()) != 0)
                return 3;
            Scan s(QTN_HOST_VM_ID, path);
            char qid[QTN_ID_BUF_LEN] = "";
            uint64_t size = 0;
            const int rc = quarantine_file(io, s.r, qid, &size, 0);
            const std::string out = std::to_string(rc) + " " + qid;
            if (write(result[1], out.data(), out.size()) != ssize_t(out.size()))
                return 3;
            return tarn_test::HasTerminal() ? 2 : 0;
        });
        close(result[1]);
        char buf[64] = "";
        const ssize_t n = read(result[0], buf, sizeof buf - 1);
        close(result[0]);
        EXPECT_EQ(0, status) << (status == -1 ? "the quarantine hung" : status == 2 ? "a terminal was taken" : "");
        std::istringstream in(std::string(buf, n > 0 ? size_t(n) : 0));
        int rc = -12345;
        std::string qid;
        in >> rc >> qid;
        EXPECT_EQ(0, rc) << "the scanned file has no name left: nothing to remove";
        struct stat now {};
        EXPECT_EQ(0, lstat(path.c_str(), &now));
        EXPECT_EQ(made.st_ino, now.st_ino) << "what stands at the path is left";
        EXPECT_EQ(secret_bytes, ReadFile(secret));
        fs::remove(path);
        EXPECT_EQ(6u, qid.size()) << "no entry";
        if (qid.size() != 6)
            continue;
        const std::string base = Store(QTN_HOST_VM_ID) + "/" + qid;
        EXPECT_EQ(std::vector<std::string>({qid + ".inf", qid + ".qtn"}), Names(Store(QTN_HOST_VM_ID)));
        EXPECT_EQ(0u, ReadFile(base + ".inf").rfind(path + std::string(1, '\0'), 0));
        XQBACKUPINFO info;
        ASSERT_EQ(0, XQGetBackupFileInfo((base + ".qtn").c_str(), &info));
        EXPECT_EQ(uid, info.bi_Uid);
        EXPECT_EQ(gid, info.bi_Gid);
        EXPECT_EQ(0100640u, info.bi_Attributes);
        const std::string out = (root_ / "restored").string();
        fs::remove(out);
        ASSERT_EQ(0, XQRestoreFile((base + ".qtn").c_str(), out.c_str()));
        const std::string restored = ReadFile(out);
        EXPECT_TRUE(data == restored) << "the entry holds the scanned bytes";
        EXPECT_EQ(std::string::npos, restored.find(secret_bytes));
    }
}

// Two scans of one file at once: the later one quarantines from the file it
// has open after the earlier one removed the path. Its removal finds the
// file gone and the entry is done. A file that lives on under another name
// was not removed: that entry reports the failure.
TEST_F(Quarantine, QuarantineOfAFileRemovedMeanwhileIsDone)
{
    const std::string data = Pattern(20000, 't');
    const std::string path = HostFile("twice.bin", data);
    XQIOPlugIn *first = zenta_testio_file_open(path.c_str(), 1);
    XQIOPlugIn *second = zenta_testio_file_open(path.c_str(), 1);
    ASSERT_TRUE(first && second);
    std::string ids[2];
    for (int i = 0; i < 2; ++i) {
        Scan s(QTN_HOST_VM_ID, path, uint8_t(i));
        char qid[QTN_ID_BUF_LEN] = "";
        uint64_t size = 0;
        EXPECT_EQ(0, quarantine_file(i ? second : first, s.r, qid, &size, 0)) << i;
        EXPECT_FALSE(fs::exists(path));
        ids[i] = qid;
        ASSERT_EQ(6u, ids[i].size()) << i;
    }
    zenta_testio_file_close(first);
    zenta_testio_file_close(second);
    EXPECT_NE(ids[0], ids[1]);
    ASSERT_EQ(0, restore_file(ids[1].c_str()));
    EXPECT_TRUE(data == ReadFile(path));
    fs::remove(path);

    const std::string moved = HostFile("moved.bin", data);
    XQIOPlugIn *io = zenta_testio_file_open(moved.c_str(), 1);
    ASSERT_NE(nullptr, io);
    fs::rename(moved, moved + ".kept");
    Scan s(QTN_HOST_VM_ID, moved);
    char qid[QTN_ID_BUF_LEN] = "";
    uint64_t size = 0;
    EXPECT_EQ(-1, quarantine_file(io, s.r, qid, &size, 0));
    zenta_testio_file_close(io);
    EXPECT_STREQ("", qid) << "the entry is taken back";
    EXPECT_EQ(0u, size);
    EXPECT_EQ(2u, Names(Store(QTN_HOST_VM_ID)).size()) << "only the entry left of the first file";
    EXPECT_TRUE(data == ReadFile(moved + ".kept")) << "the file under its new name is left";
}

// A file that can be neither removed nor emptied (a read-only mount) stays
// whole where it is: the store keeps no copy of it, and the failure is the
// answer.
TEST_F(Quarantine, AFileThatStaysWholeLeavesNoEntry)
{
    const std::string data = Pattern(20000, 'w');
    for (const char *vm : {QTN_HOST_VM_ID, "guest-w"}) {
        SCOPED_TRACE(vm);
        quarantine_test_set_usage(0);
        const std::string path = HostFile("stays.bin", data);
        MemIo m(data);
        XQIOPlugIn *file = zenta_testio_file_open(path.c_str(), 0);
        ASSERT_NE(nullptr, file);
        XQIOPlugIn stuck = strcmp(vm, QTN_HOST_VM_ID) ? *m.io : *file;
        stuck.cf_Replace = [](int64_t, RESOURCE *) { return -1; };
        stuck.cf_SetSize = [](int64_t, uint32_t) { return -30; };
        Scan s(vm, path);
        char qid[QTN_ID_BUF_LEN] = "";
        uint64_t size = 0;
        EXPECT_EQ(-30, quarantine_file(&stuck, s.r, qid, &size, 0));
        zenta_testio_file_close(file);
        EXPECT_STREQ("", qid);
        EXPECT_EQ(0u, size);
        EXPECT_TRUE(Names(Store(vm)).empty()) << ::testing::PrintToString(Names(Store(vm)));
        EXPECT_EQ(0u, quarantine_get_info().usage);
        EXPECT_TRUE(data == ReadFile(path));
        EXPECT_FALSE(zenta_testio_mem_removed(m.io));
        fs::remove(path);
    }
}

// The file loses its name, or gets another mode, while its entry is made
// (the other scan's removal comes between this one's copy and its own): its
// change time moves, its content does not. The entry is done.
TEST_F(Quarantine, ANameOrModeChangeWhileTheEntryIsMadeIsNoChangeOfTheFile)
{
    const std::string data = Pattern(20000, 'n');
    quarantine_test_set_step_hook(AtStep);
    for (const char *at : {"backup", "qtn"})
        for (bool unlinked : {true, false}) {
            SCOPED_TRACE(std::string(at) + (unlinked ? ", name removed" : ", mode changed"));
            const std::string path = HostFile("named.bin", data);
            XQIOPlugIn *io = zenta_testio_file_open(path.c_str(), 1);
            ASSERT_NE(nullptr, io);
            g_at_step = [&](const char *step) {
                if (strcmp(step, at) != 0)
                    return;
                WaitPastLastChange(path);
                EXPECT_EQ(0, unlinked ? unlink(path.c_str()) : chmod(path.c_str(), 0604));
            };
            Scan s(QTN_HOST_VM_ID, path);
            char qid[QTN_ID_BUF_LEN] = "";
            uint64_t size = 0;
            EXPECT_EQ(0, quarantine_file(io, s.r, qid, &size, 0));
            g_at_step = nullptr;
            zenta_testio_file_close(io);
            EXPECT_FALSE(fs::exists(path));
            EXPECT_TRUE(data == EntryBytes(Store(QTN_HOST_VM_ID) + "/" + qid + ".qtn", root_));
        }
}

TEST_F(Quarantine, GuestEntryHasNoInfAndTheFileIsRemoved)
{
    std::string data = Pattern(40000, 'g');
    MemIo m(data);
    Scan s("Guest-7", "C:\\x\\evil.exe");
    char qid[QTN_ID_BUF_LEN];
    uint64_t size = 0;
    ASSERT_EQ(0, quarantine_file(m.io, s.r, qid, &size, 0));
    std::string base = Store("Guest-7") + "/" + qid;
    EXPECT_TRUE(fs::exists(base + ".qtn"));
    EXPECT_EQ(std::vector<std::string>({std::string(qid) + ".qtn"}), Names(Store("Guest-7")));
    EXPECT_EQ(fs::perms::owner_all, fs::status(Store("Guest-7")).permissions());
    EXPECT_TRUE(zenta_testio_mem_removed(m.io));
    std::string out = (root_ / "files" / "back").string();
    ASSERT_EQ(0, XQRestoreFile((base + ".qtn").c_str(), out.c_str()));
    EXPECT_EQ(data, ReadFile(out));
    // Delete by entry path.
    EXPECT_EQ(0, delete_file(base.c_str()));
    EXPECT_FALSE(fs::exists(base + ".qtn"));
    EXPECT_EQ(404, delete_file(base.c_str()));
    EXPECT_EQ(0u, quarantine_get_info().usage);
}

TEST_F(Quarantine, StalledGuestBackupKeepsTheFileAlive)
{
    quarantine_test_set_tick_ms(10);
    MemIo m(Pattern(5000, 's'));
    Scan s("guest-s", "/g/slow");
    zenta_test_stall_backup(1);
    int rc = -1;
    std::thread t([&] {
        char qid[QTN_ID_BUF_LEN];
        uint64_t size;
        rc = quarantine_file(m.io, s.r, qid, &size, 0);
    });
    ASSERT_TRUE(WaitFor([] { return zenta_test_stalled_backups() == 1; }));
    unsigned seeks = zenta_testio_mem_calls(m.io, ZENTA_IO_SEEK);
    EXPECT_TRUE(WaitFor([&] { return zenta_testio_mem_calls(m.io, ZENTA_IO_SEEK) >= seeks + 2; }));
    zenta_test_stall_backup(0);
    t.join();
    EXPECT_EQ(0, rc);
}

TEST_F(Quarantine, BackupOfAFileRewrittenMeanwhileRestoresOrFails)
{
    Limits(4 << 20, 1000, 0);
    const size_t n = 2 << 20;
    for (int round = 0; round < 4; ++round) {
        std::string path = HostFile("busy.bin", Pattern(n, 'A'));
        std::atomic<bool> stop{false};
        std::atomic<int> writes{0};
        std::thread writer([&] {
            int fd = open(path.c_str(), O_WRONLY);
            std::string b = Pattern(n, 'B'), a = Pattern(n, 'A');
            for (int i = 0; !stop && i < 100000; ++i) {
                const std::string &d = i % 2 ? a : b;
                if (pwrite(fd, d.data(), d.size(), 0) < 0)
                    break;
                ++writes;
            }
            close(fd);
        });
        ASSERT_TRUE(WaitFor([&] { return writes > 0; }));
        XQIOPlugIn *io = zenta_testio_file_open(path.c_str(), 1);
        Scan s(QTN_HOST_VM_ID, path, uint8_t(round));
        char qid[QTN_ID_BUF_LEN];
        uint64_t size;
        int rc = quarantine_file(io, s.r, qid, &size, 0);
        stop = true;
        writer.join();
        zenta_testio_file_close(io);
        if (rc != 0)
            continue;
        EXPECT_EQ(0, restore_file(qid)) << "round " << round;
        EXPECT_EQ(n, fs::file_size(path));
    }
}

// The scan read the file (the plug-in keeps its head and size) and the file
// changes before the quarantine: the entry holds what the file holds when
// its name is removed, not what the scan read.
TEST_F(Quarantine, AChangeBetweenScanAndQuarantineIsInTheEntry)
{
    Limits(4 << 20, 100, 0);
    struct Case {
        const char *name;
        size_t size;
        std::function<std::string(int fd, std::string data)> change; // the file's bytes afterwards
    } cases[] = {
        {"appended", 20000,
         [](int fd, std::string d) {
             EXPECT_EQ(4, pwrite(fd, "tail", 4, off_t(d.size())));
             return d + "tail";
         }},
        {"truncated", 20000,
         [](int fd, std::string d) {
             EXPECT_EQ(0, ftruncate(fd, 5000));
             return d.substr(0, 5000);
         }},
        {"rewritten in place", 20000,
         [](int fd, std::string d) {
             EXPECT_EQ(9, pwrite(fd, "REWRITTEN", 9, 100));
             return d.replace(100, 9, "REWRITTEN");
         }},
        {"a large file rewritten in its first 4 KiB", 300000,
         [](int fd, std::string d) {
             EXPECT_EQ(9, pwrite(fd, "REWRITTEN", 9, 4000));
             return d.replace(4000, 9, "REWRITTEN");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = HostFile("changed.bin", Pattern(c.size, 'c'));
        XQIOPlugIn *io = zenta_testio_file_open(path.c_str(), 1);
        ASSERT_NE(nullptr, io);
        // What a scan reads.
        uint32_t size = 0, pos = 0, got = 0;
        ASSERT_EQ(0, io->cf_GetSize(io->handle, &size));
        std::string scanned(size, '\0');
        ASSERT_EQ(0, io->cf_Seek(io->handle, 0, &pos, SEEK_SET));
        ASSERT_EQ(0, io->cf_Read(io->handle, scanned.data(), size, &got));
        int fd = open(path.c_str(), O_WRONLY);
        const std::string now = c.change(fd, Pattern(c.size, 'c'));
        close(fd);
        Scan s(QTN_HOST_VM_ID, path);
        char qid[QTN_ID_BUF_LEN] = "";
        uint64_t backup_size = 0;
        EXPECT_EQ(0, quarantine_file(io, s.r, qid, &backup_size, 0));
        zenta_testio_file_close(io);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_TRUE(now == EntryBytes(Store(QTN_HOST_VM_ID) + "/" + qid + ".qtn", root_))
            << "the entry holds the bytes the file held when it was removed";
        EXPECT_EQ(quarantine_size_kb(now.size()), quarantine_get_info().usage);
        ASSERT_EQ(0, delete_file((Store(QTN_HOST_VM_ID) + "/" + qid).c_str()));
    }
}

// The file changes once its copy is made: while the backup is written (held,
// or just done) or with the entry in place before the name is removed. The
// entry is undone and the file left with its change, -96, whether the
// plug-in reports the file's times (a host file, a guest's) or not (its
// content is compared then).
TEST_F(Quarantine, AChangeWhileTheEntryIsMadeLeavesTheFile)
{
    Limits(4 << 20, 100, 0);
    const std::string data = Pattern(20000, 'e');
    enum Io { kHostFile, kGuest, kGuestWithoutTimes };
    enum When { kBackupHeld, kBackupWritten, kEntryInPlace };
    quarantine_test_set_step_hook(AtStep);
    for (Io which : {kHostFile, kGuest, kGuestWithoutTimes})
        for (When when : {kBackupHeld, kBackupWritten, kEntryInPlace})
            for (bool append : {true, false}) {
                SCOPED_TRACE(std::string(which == kHostFile ? "host file" : which == kGuest ? "guest" : "no times") +
                             (when == kBackupHeld      ? ", backup held"
                              : when == kBackupWritten ? ", backup written"
                                                       : ", entry in place") +
                             (append ? ", appended" : ", rewritten in place"));
                const char *vm = which == kHostFile ? QTN_HOST_VM_ID : "guest-c";
                const std::string path = HostFile("busy.bin", data);
                MemIo m(data);
                XQIOPlugIn *io = which == kHostFile ? zenta_testio_file_open(path.c_str(), 1) : m.io;
                ASSERT_NE(nullptr, io);
                XQIOPlugIn no_times = *m.io;
                no_times.cf_GetAttr = nullptr;
                if (which == kGuestWithoutTimes)
                    io = &no_times;
                std::string expected = data;
                auto change = [&] {
                    const std::string more = append ? "tail" : std::string(1, char(data[10] ^ 0x5a));
                    const uint32_t at = append ? uint32_t(data.size()) : 10;
                    expected.replace(at, more.size(), more);
                    if (which == kHostFile) {
                        if (!append)
                            WaitPastLastChange(path);
                        int fd = open(path.c_str(), O_WRONLY);
                        EXPECT_EQ(ssize_t(more.size()), pwrite(fd, more.data(), more.size(), at));
                        close(fd);
                    } else {
                        uint32_t pos = 0, wrote = 0;
                        EXPECT_EQ(0, m.io->cf_Seek(m.io->handle, at, &pos, SEEK_SET));
                        EXPECT_EQ(0, m.io->cf_Write(m.io->handle, more.data(), uint32_t(more.size()), &wrote));
                    }
                };
                const char *at_step = when == kBackupWritten ? "backup" : when == kEntryInPlace ? "qtn" : "";
                g_at_step = [&](const char *step) {
                    if (!strcmp(step, at_step))
                        change();
                };
                if (when == kBackupHeld)
                    zenta_test_stall_backup(1);
                Scan s(vm, path);
                char qid[QTN_ID_BUF_LEN] = "";
                uint64_t size = 0;
                int rc = 0;
                std::thread t([&] { rc = quarantine_file(io, s.r, qid, &size, 0); });
                if (when == kBackupHeld) {
                    EXPECT_TRUE(WaitFor([] { return zenta_test_stalled_backups() == 1; }));
                    change();
                    zenta_test_stall_backup(0);
                }
                t.join();
                g_at_step = nullptr;
                EXPECT_EQ(QTN_RC_COPY, rc);
                EXPECT_STREQ("", qid);
                EXPECT_EQ(0u, size);
                EXPECT_TRUE(Names(Store(vm)).empty()) << ::testing::PrintToString(Names(Store(vm)));
                EXPECT_EQ(0u, quarantine_get_info().usage);
                if (which == kHostFile) {
                    zenta_testio_file_close(io);
                    EXPECT_TRUE(expected == ReadFile(path)) << "the file is left with its change";
                } else {
                    EXPECT_FALSE(zenta_testio_mem_removed(m.io));
                    size_t len = 0;
                    const uint8_t *bytes = zenta_testio_mem_data(m.io, &len);
                    EXPECT_TRUE(expected == std::string(reinterpret_cast<const char *>(bytes), len));
                }
            }
}

// Runs body on a thread of its own, in a mount namespace of its own with a
// ramfs on `dir`: there a file's times move by the coarse clock's ticks
// whatever the kernel, so a change in the tick of a query keeps them. The
// namespace and the mount end with the thread (the store's backup threads
// are joined by then). Why it could not be made (no right to mount), or "".
std::string OnRamfs(const fs::path &dir, const std::function<void()> &body)
{
    std::string error;
    std::thread t([&] {
        // The thread's own folders too: its working folder moves into the
        // ramfs, the process's stays.
        if (unshare(CLONE_NEWNS) != 0)
            error = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            error = std::string("making the mounts private: ") + strerror(errno);
        else if (mount("qtn-ramfs", dir.c_str(), "ramfs", 0, "mode=0700") != 0)
            error = std::string("mounting a ramfs: ") + strerror(errno);
        else
            body();
    });
    t.join();
    return error;
}

struct Times {
    off_t size;
    struct timespec mtime, ctime;
    bool operator==(const Times &o) const
    {
        return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

Times TimesOf(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(0, stat(path.c_str(), &st));
    return {st.st_size, st.st_mtim, st.st_ctim};
}

// A guest plug-in whose file times stand still (a guest file system in one
// tick of its clock): the times it reports are the same whatever changes.
int (*g_real_get_attr)(int64_t, XQFILEATTR *) = nullptr;
int StandingTimes(int64_t h, XQFILEATTR *attr)
{
    int rc = g_real_get_attr(h, attr);
    attr->fa_MtimeSec = attr->fa_CtimeSec = 1700000000;
    attr->fa_MtimeNsec = attr->fa_CtimeNsec = 4000000;
    return rc;
}

// A same-size rewrite once the copy is made, in the tick of the file's last
// change: its size and times stay as the first query took them (a host
// file on a ramfs, where each change takes the coarse clock's time; a
// guest's that keeps its times). The content tells before the removal: the
// entry is undone and the file left with its change, -96. (A round whose
// rewrite fell in a later tick is caught by the times; both count, and the
// host rows go on until rounds in the tick were seen.)
TEST_F(Quarantine, ASameSizeRewriteWithinATickLeavesTheFile)
{
    const std::string data = Pattern(20000, 't');
    std::string rewritten = data;
    rewritten[10] = char(data[10] ^ 0x5a);
    quarantine_test_set_step_hook(AtStep);
    for (const char *at : {"backup", "qtn"}) {
        SCOPED_TRACE(std::string("guest, rewritten at ") + at);
        MemIo m(data);
        XQIOPlugIn io = *m.io;
        g_real_get_attr = m.io->cf_GetAttr;
        io.cf_GetAttr = StandingTimes;
        g_at_step = [&](const char *step) {
            if (strcmp(step, at) != 0)
                return;
            uint32_t pos = 0, wrote = 0;
            EXPECT_EQ(0, m.io->cf_Seek(m.io->handle, 10, &pos, SEEK_SET));
            EXPECT_EQ(0, m.io->cf_Write(m.io->handle, &rewritten[10], 1, &wrote));
        };
        Scan s("guest-t", "/g/t");
        char qid[QTN_ID_BUF_LEN] = "";
        uint64_t size = 0;
        EXPECT_EQ(QTN_RC_COPY, quarantine_file(&io, s.r, qid, &size, 0));
        g_at_step = nullptr;
        EXPECT_STREQ("", qid);
        EXPECT_TRUE(Names(Store("guest-t")).empty()) << ::testing::PrintToString(Names(Store("guest-t")));
        EXPECT_EQ(0u, quarantine_get_info().usage);
        EXPECT_FALSE(zenta_testio_mem_removed(m.io));
        size_t len = 0;
        const uint8_t *bytes = zenta_testio_mem_data(m.io, &len);
        EXPECT_TRUE(rewritten == std::string(reinterpret_cast<const char *>(bytes), len));
    }

    const fs::path ram = root_ / "ram";
    fs::create_directories(ram);
    const std::string error = OnRamfs(ram, [&] {
        for (const char *dir : {"work", "guests", "files"})
            fs::create_directories(ram / dir);
        tarn_test::ScopedCwd cwd(ram / "work");
        const std::string path = (ram / "files" / "tick.bin").string();
        for (const char *at : {"backup", "qtn"}) {
            SCOPED_TRACE(std::string("host file on a ramfs, rewritten at ") + at);
            int in_tick = 0, rounds = 0;
            bool ok = true;
            const bool seen = WaitFor([&] {
                ++rounds;
                // A round from the start of a tick leaves it the most room.
                struct timespec start, now;
                clock_gettime(CLOCK_REALTIME_COARSE, &start);
                do
                    clock_gettime(CLOCK_REALTIME_COARSE, &now);
                while (now.tv_sec == start.tv_sec && now.tv_nsec == start.tv_nsec);
                WriteFile(path, data);
                const Times first = TimesOf(path);
                bool kept = false;
                g_at_step = [&](const char *step) {
                    if (strcmp(step, at) != 0)
                        return;
                    int fd = open(path.c_str(), O_WRONLY);
                    EXPECT_EQ(1, pwrite(fd, &rewritten[10], 1, 10));
                    close(fd);
                    kept = TimesOf(path) == first;
                };
                XQIOPlugIn *io = zenta_testio_file_open(path.c_str(), 1);
                EXPECT_NE(nullptr, io);
                Scan s(QTN_HOST_VM_ID, path, uint8_t(rounds));
                char qid[QTN_ID_BUF_LEN] = "";
                uint64_t size = 0;
                const int rc = io ? quarantine_file(io, s.r, qid, &size, 0) : 0;
                g_at_step = nullptr;
                if (io)
                    zenta_testio_file_close(io);
                in_tick += kept;
                ok = rc == QTN_RC_COPY;
                EXPECT_EQ(QTN_RC_COPY, rc) << (kept ? "rewritten in the tick" : "rewritten in a later tick");
                EXPECT_STREQ("", qid);
                EXPECT_TRUE(Names(Store(QTN_HOST_VM_ID)).empty())
                    << ::testing::PrintToString(Names(Store(QTN_HOST_VM_ID)));
                EXPECT_TRUE(fs::exists(path) && rewritten == ReadFile(path)) << "the file is left with its change";
                EXPECT_EQ(0u, quarantine_get_info().usage);
                return in_tick >= 3 || !ok;
            });
            EXPECT_TRUE(seen) << in_tick << " of " << rounds << " rewrites fell in the tick of the file's last change";
            fs::remove(path);
        }
    });
    if (!error.empty())
        GTEST_SKIP() << "no ramfs: " << error;
}

TEST_F(Quarantine, RestoreNeverReplacesAFileAtTheFormerPath)
{
    std::string path = HostFile("again.txt", "the quarantined bytes");
    std::string qid = QuarantineHost(path);
    std::string base = Store(QTN_HOST_VM_ID) + "/" + qid;
    uint64_t usage = quarantine_get_info().usage;
    // A newer file, and a link, at the former path: both stay, so does the entry.
    for (bool link : {false, true}) {
        if (link)
            fs::create_symlink(root_ / "files" / "nowhere", path);
        else
            WriteFile(path, "a newer file");
        EXPECT_EQ(QTN_RC_TARGET_EXISTS, restore_file(qid.c_str())) << link;
        if (link) {
            EXPECT_TRUE(fs::is_symlink(path));
        } else {
            EXPECT_EQ("a newer file", ReadFile(path));
        }
        EXPECT_FALSE(fs::exists(root_ / "files" / "nowhere"));
        EXPECT_TRUE(fs::exists(base + ".qtn"));
        EXPECT_TRUE(fs::exists(base + ".inf"));
        EXPECT_EQ(usage, quarantine_get_info().usage);
        fs::remove(path);
    }
    // A file that appears after the check, before the move, is kept too.
    static std::string racer;
    racer = path;
    quarantine_test_set_step_hook([](const char *step) {
        if (!strcmp(step, "restored"))
            WriteFile(racer, "came meanwhile");
    });
    EXPECT_EQ(QTN_RC_TARGET_EXISTS, restore_file(qid.c_str()));
    quarantine_test_set_step_hook(nullptr);
    EXPECT_EQ("came meanwhile", ReadFile(path));
    EXPECT_EQ(std::vector<std::string>({qid + ".inf", qid + ".qtn"}), Names(Store(QTN_HOST_VM_ID)));
    fs::remove(path);
    ASSERT_EQ(0, restore_file(qid.c_str()));
    EXPECT_EQ("the quarantined bytes", ReadFile(path));
    EXPECT_TRUE(Names(Store(QTN_HOST_VM_ID)).empty());

    // The engine's restore alone never replaces either.
    std::string q2 = QuarantineHost(path);
    WriteFile(path, "newer");
    EXPECT_EQ(XQ_RC_EXISTS, XQRestoreFile((Store(QTN_HOST_VM_ID) + "/" + q2 + ".qtn").c_str(), path.c_str()));
    EXPECT_EQ("newer", ReadFile(path));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(root_ / "files"), fs::directory_iterator{}));
}

// Rewrites the folder identity an entry's ".inf" keeps (device + dev_delta).
void ShiftRecordedDevice(const std::string &inf, unsigned long long dev_delta)
{
    std::string content = ReadFile(inf);
    size_t nul = content.find('\0');
    ASSERT_NE(std::string::npos, nul);
    unsigned long long dev = 0, ino = 0;
    ASSERT_EQ(2, sscanf(content.c_str() + nul + 1, "folder %llu:%llu", &dev, &ino)) << content;
    char id[64];
    snprintf(id, sizeof id, "folder %llu:%llu", dev + dev_delta, ino);
    WriteFile(inf, content.substr(0, nul + 1) + id + std::string(1, '\0'));
}

TEST_F(Quarantine, RestoreGoesOnlyToTheFolderTheFileWasIn)
{
    const fs::path files = root_ / "files", sub = files / "sub", elsewhere = root_ / "elsewhere";
    fs::create_directories(sub);
    fs::create_directories(elsewhere);
    const std::string path = (sub / "doc.txt").string();
    auto clear = [&] {
        if (fs::is_symlink(files)) {
            fs::remove(files);
            fs::rename(root_ / "files.real", files);
        }
        fs::remove_all(sub);
        fs::remove_all(files / "sub.old");
        fs::create_directories(sub);
    };
    auto link_instead = [&] {
        fs::rename(sub, files / "sub.old");
        fs::create_directory_symlink(elsewhere, sub);
    };
    // The folders on the way reached through a link: the same folder.
    auto link_above = [&] {
        fs::rename(files, root_ / "files.real");
        fs::create_directory_symlink(root_ / "files.real", files);
    };
    struct Case {
        const char *name;
        bool keep_identity;
        unsigned long long dev_delta; // a device number that changed, as after a reboot
        std::function<void()> change;
        int rc;
    } cases[] = {
        {"folder replaced by a link", true, 0, link_instead, QTN_RC_TARGET_FOLDER},
        {"folder gone", true, 0, [&] { fs::remove_all(sub); }, QTN_RC_TARGET_FOLDER},
        {"no identity, a link on the way", false, 0, link_instead, QTN_RC_TARGET_FOLDER},
        {"device changed, a link on the way", true, 1, link_instead, QTN_RC_TARGET_FOLDER},
        {"device changed, a link further up", true, 1, link_above, QTN_RC_TARGET_FOLDER},
        {"device changed, folder gone", true, 1, [&] { fs::remove_all(sub); }, QTN_RC_TARGET_FOLDER},
        {"the same folder", true, 0, [] {}, 0},
        {"the same folder through a link further up", true, 0, link_above, 0},
        {"no identity, no link", false, 0, [] {}, 0},
        {"device changed", true, 1, [] {}, 0},
        {"folder made anew", true, 0,
         [&] {
             fs::rename(sub, files / "sub.old");
             fs::create_directories(sub);
         },
         0},
    };
    for (const auto &c : cases) {
        clear();
        WriteFile(path, "secret");
        std::string qid = QuarantineHost(path);
        std::string base = Store(QTN_HOST_VM_ID) + "/" + qid;
        if (!c.keep_identity)
            WriteFile(base + ".inf", path + std::string(1, '\0')); // an entry of an older store
        if (c.dev_delta)
            ShiftRecordedDevice(base + ".inf", c.dev_delta);
        c.change();
        EXPECT_EQ(c.rc, restore_file(qid.c_str())) << c.name;
        EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ("secret", ReadFile(path)) << c.name;
            EXPECT_FALSE(fs::exists(base + ".qtn")) << c.name;
        } else {
            EXPECT_TRUE(fs::exists(base + ".qtn")) << c.name;
            EXPECT_TRUE(fs::exists(base + ".inf")) << c.name;
            EXPECT_EQ(0, delete_file(base.c_str())) << c.name;
        }
    }
    clear();
}

// Ends the process at a chosen step of making an entry.
const char *g_crash_step = nullptr;

// Makes an entry in a child process that dies on the way (at a step, or
// when its file-size limit stops the backup after `limit` bytes), then
// sweeps and recounts as module start does.
struct CrashCase {
    const char *name;
    const char *vm;
    const char *step;
    rlim_t limit;
    bool ignore_xfsz;
    bool gone = false; // a host file reachable only through the plug-in
};

class QuarantineCrash : public Quarantine {
protected:
    void SetUp() override
    {
        Quarantine::SetUp();
        Limits(4 << 20, 100, 0);
    }
    void Run(const CrashCase &c)
    {
        const bool host = !strcmp(c.vm, QTN_HOST_VM_ID);
#if defined(__SANITIZE_THREAD__)
        // A guest backup starts a thread in the forked child, which
        // ThreadSanitizer does not support.
        if (!host && c.step)
            return;
#endif
        const std::string path = HostFile("victim.bin", data);
        fs::remove_all("../guests");
        fs::create_directories(Store(c.vm));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.step) {
                g_crash_step = c.step;
                quarantine_test_set_step_hook([](const char *step) {
                    if (!strcmp(step, g_crash_step))
                        _exit(42);
                });
            }
            if (c.limit) {
                signal(SIGXFSZ, c.ignore_xfsz ? SIG_IGN : SIG_DFL);
                struct rlimit lim = {c.limit, c.limit};
                setrlimit(RLIMIT_FSIZE, &lim);
            }
            MemIo m(data);
            // The memory file is the test user's, as a host file it stands for
            // would be (a user who is not root can give a copy no other owner).
            zenta_testio_mem_set_attr(m.io, getuid(), getgid(), 0100644);
            XQIOPlugIn *io = host && !c.gone ? zenta_testio_file_open(path.c_str(), 1) : m.io;
            Scan s(c.vm, c.gone ? path + ".gone" : path);
            char qid[QTN_ID_BUF_LEN];
            uint64_t size;
            int rc = quarantine_file(io, s.r, qid, &size, 0);
            _exit(rc == 0 ? 0 : (-rc) & 0x7f);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        if (c.step)
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << c.name << " " << status;
        else if (c.ignore_xfsz) // the copy fails with EFBIG: -96
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 96) << c.name << " " << status;
        else
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << c.name << " " << status;

        quarantine_sweep();
        quarantine_check_usage();
        // The file was never touched; the store holds whole entries only.
        EXPECT_EQ(data, ReadFile(path)) << c.name;
        std::vector<std::string> names = Names(Store(c.vm));
        uint64_t kb = 0;
        std::string qid;
        for (const std::string &n : names) {
            std::string ext = n.substr(n.find('.') == std::string::npos ? n.size() : n.find('.'));
            EXPECT_TRUE(ext == ".qtn" || ext == ".inf") << c.name << ": " << n;
            kb += quarantine_size_kb(fs::file_size(Store(c.vm) + "/" + n));
            if (ext == ".qtn") {
                qid = n.substr(0, 6);
                XQBACKUPINFO info;
                EXPECT_EQ(0, XQGetBackupFileInfo((Store(c.vm) + "/" + n).c_str(), &info)) << c.name;
            }
            if (ext == ".inf") {
                EXPECT_TRUE(fs::exists(Store(c.vm) + "/" + n.substr(0, n.size() - 4) + ".qtn")) << c.name;
            }
        }
        EXPECT_EQ(kb, quarantine_get_info().usage) << c.name;
        const bool entry = c.step && !strcmp(c.step, "qtn");
        EXPECT_EQ(entry, !qid.empty()) << c.name;
        if (entry) {
            // The entry restores once the file it copies is out of the way.
            EXPECT_EQ(QTN_RC_TARGET_EXISTS, restore_file(qid.c_str())) << c.name;
            fs::remove(path);
            EXPECT_EQ(0, restore_file(qid.c_str())) << c.name;
            EXPECT_EQ(data, ReadFile(path)) << c.name;
        }
    }

    const std::string data = Pattern(70000, 'k');
};

// The sweep knows every temporary file by its name, whether the store's
// file system keeps user extended attributes or not (ramfs, tmpfs before
// Linux 6.6, NFSv3): by the time the backup is written, a host file's copy
// has taken that file's mode (0644).
TEST_F(QuarantineCrash, InterruptedEntriesLeaveAWholeEntryOrNothing)
{
    const CrashCase cases[] = {
        {"copy stopped by the size limit", QTN_HOST_VM_ID, nullptr, 30000, false},
        {"size limit with SIGXFSZ ignored", QTN_HOST_VM_ID, nullptr, 30000, true},
        {"killed with the backup written", QTN_HOST_VM_ID, "backup", 0, false},
        {"killed with .inf in place, .qtn not yet", QTN_HOST_VM_ID, "inf", 0, false},
        {"killed with .qtn in place", QTN_HOST_VM_ID, "qtn", 0, false},
        {"host file gone by path, killed with the backup written", QTN_HOST_VM_ID, "backup", 0, false, true},
        {"guest copy stopped by the size limit", "guest-k", nullptr, 30000, false},
        {"guest killed with the backup written", "guest-k", "backup", 0, false},
    };
    for (bool xattrs : {true, false}) {
        SCOPED_TRACE(xattrs ? "extended attributes as the folder keeps them" : "no extended attributes");
        g_no_xattrs = !xattrs;
        for (const CrashCase &c : cases) {
            /* The copy of a file known only through the plug-in takes the
             * owner the plug-in gives (root's), which only root may give. */
            if (c.gone && geteuid() != 0) {
                printf("row \"%s\" left out: it needs root\n", c.name);
                continue;
            }
            Run(c);
        }
    }
    g_no_xattrs = false;
}

TEST_F(Quarantine, RestoreCutShortLeavesNoPlainCopyAfterTheSweep)
{
    // A restore that dies while the engine decodes leaves its partial
    // output in the store: plain bytes of the quarantined file.
    Limits(4 << 20, 100, 0);
    const std::string data = Pattern(70000, 'r');
    const std::string path = HostFile("restored.bin", data);
    const std::string qid = QuarantineHost(path);
    fs::remove(path);
    quarantine_check_usage();
    const uint64_t usage = quarantine_get_info().usage;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_DFL);
        struct rlimit lim = {30000, 30000};
        setrlimit(RLIMIT_FSIZE, &lim);
        _exit(restore_file(qid.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    ASSERT_GT(Names(Store(QTN_HOST_VM_ID)).size(), 2u); // the cut decode is there

    quarantine_sweep();
    quarantine_check_usage();
    EXPECT_EQ(std::vector<std::string>({qid + ".inf", qid + ".qtn"}), Names(Store(QTN_HOST_VM_ID)));
    EXPECT_EQ(usage, quarantine_get_info().usage);
    EXPECT_FALSE(fs::exists(path));
    ASSERT_EQ(0, restore_file(qid.c_str()));
    EXPECT_EQ(data, ReadFile(path));
}

TEST_F(Quarantine, SweepKeepsWholeEntriesAndWhatItDoesNotKnow)
{
    std::string path = HostFile("keep.txt", "keep me");
    std::string qid = QuarantineHost(path);
    const std::string st = Store(QTN_HOST_VM_ID), g2 = Store("g2");
    WriteFile(st + "/" + qid + ".meta", "m");
    fs::create_directories(st + "/adir");
    fs::create_directories(g2);
    // Names the store makes, left by a crash: they go.
    const char *const ours[] = {
        "m0a1b2c000001",            // a de-dup copy
        "AbCd3f.qtn.part",          // a partial backup
        "AbCd3f.inf.part",          // a partial ".inf"
        "AbCd3f.rst.part",          // a restore's staged file
        "AbCd3f.rst.part.zqrQ1w2E3", // the engine's decode of a restore
        "Lone12.inf", "Lone12.meta", // entry files without a backup
    };
    WriteFile(g2 + "/AbCd3f.copy.part", "x"); // a temporary copy, at the mode of the file it copies
    fs::permissions(g2 + "/AbCd3f.copy.part", fs::perms(0644));
    for (const char *n : ours)
        WriteFile(g2 + "/" + n, "x");
    WriteFile(g2 + "/Xy12ab.qtn", std::string("ZQBK\x00\x01 short", 12)); // a truncated backup
    WriteFile(g2 + "/Xy12ab.inf", "/a/b");
    // The operator's files, some named almost like ours: they stay.
    const std::vector<std::string> theirs = {
        "NOTES", "README", "backup", "notes.txt", "AbCdE", "AbCdEfG", "AbC-Ef", "AbCd3f.bak", "download.part",
        "notes.inf", "notes.meta", "m0a1b2c3d4e5", "m0a1b2c3d4e5g", "AbCd3f.rst.part.zqr12", "AbCd3f.rst.partial",
        "AbCd3f.copy", "AbCdE.copy.part", "notes.copy.part"};
    for (const std::string &n : theirs)
        WriteFile(st + "/" + n, "not ours");
    // Six letters at mkstemp's mode are no temporary copy either.
    fs::permissions(st + "/backup", fs::perms(0600));
    quarantine_sweep();
    std::vector<std::string> kept = theirs;
    kept.insert(kept.end(), {"adir", qid + ".inf", qid + ".meta", qid + ".qtn"});
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, Names(st));
    EXPECT_TRUE(Names(g2).empty());
}

// An earlier version named a temporary copy by six letters alone and marked
// it: such a copy goes by its mark, whatever its mode; six letters at
// mkstemp's mode without the mark, or with another one, stay.
TEST_F(Quarantine, SweepKnowsAnEarlierTemporaryCopyByItsMark)
{
    if (!KeepsTheMark())
        GTEST_SKIP() << "the temporary folder keeps no user extended attributes, so no mark";
    const std::string st = Store(QTN_HOST_VM_ID);
    fs::create_directories(st);
    for (const char *n : {"AbCd3f", "backup", "README"})
        WriteFile(st + "/" + n, "x");
    ASSERT_EQ(0, setxattr((st + "/AbCd3f").c_str(), QTN_TEMP_MARK, QTN_TEMP_MARK_VALUE,
                          strlen(QTN_TEMP_MARK_VALUE), 0));
    fs::permissions(st + "/AbCd3f", fs::perms(0644));
    fs::permissions(st + "/backup", fs::perms(0600));
    fs::permissions(st + "/README", fs::perms(0600));
    ASSERT_EQ(0, setxattr((st + "/README").c_str(), QTN_TEMP_MARK, "other", 5, 0));
    quarantine_sweep();
    EXPECT_EQ(std::vector<std::string>({"README", "backup"}), Names(st));
}

// Where the store's file system keeps no marks, entries are still made and
// swept by name alone: a six-letter file is never taken for a copy, at any
// mode.
TEST_F(Quarantine, WithoutExtendedAttributesTheSweepGoesByName)
{
    g_no_xattrs = true;
    const std::string qid = QuarantineHost(HostFile("plain.txt", "plain"));
    const std::string st = Store(QTN_HOST_VM_ID);
    WriteFile(st + "/Tmp123", "x");
    fs::permissions(st + "/Tmp123", fs::perms(0600));
    WriteFile(st + "/Tmp456", "x");
    fs::permissions(st + "/Tmp456", fs::perms(0644));
    WriteFile(st + "/Tmp789.copy.part", "x");
    quarantine_sweep();
    g_no_xattrs = false;
    ASSERT_EQ(6u, qid.size());
    std::vector<std::string> kept = {"Tmp123", "Tmp456", qid + ".inf", qid + ".qtn"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, Names(st));
}

TEST_F(Quarantine, DedupStatuses)
{
    std::string path = HostFile("sus.bin", "suspicious");
    XQIOPlugIn *io = zenta_testio_file_open(path.c_str(), 0);
    Scan s("guest-d", path, 9, "SO.Sample");
    char qid[QTN_ID_BUF_LEN] = "";
    uint64_t size = 0;
    murlo_test_set_clock(1000000);
    ASSERT_EQ(0, quarantine_file(io, s.r, qid, &size, 1)); // miss: a new copy
    std::string name = qid;
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(fs::exists(Store("guest-d") + "/" + name + ".qtn"));
    EXPECT_FALSE(fs::exists(Store("guest-d") + "/" + name));
    EXPECT_TRUE(fs::exists(path)); // de-dup mode leaves the file
    uint64_t first_size = size;
    EXPECT_GT(first_size, 0u);

    strcpy(qid, "keep");
    size = 77;
    EXPECT_EQ(0, quarantine_file(io, s.r, qid, &size, 1)); // hit
    EXPECT_STREQ("keep", qid);
    EXPECT_EQ(77u, size);

    murlo_test_set_clock(1000000 + QTN_DEDUP_TTL_SEC);
    EXPECT_EQ(0, quarantine_file(io, s.r, qid, &size, 1)); // expired: the old entry again
    EXPECT_EQ(name, qid);
    EXPECT_EQ(first_size, size);

    uint64_t usage = quarantine_get_info().usage;
    struct Case {
        uint32_t status;
        const char *name;
        int rc;
    } cases[] = {{0xE0000009u, nullptr, 0}, {MURLO_STATUS_MISS, "../../x", -95}, {MURLO_STATUS_MISS, "..", -95},
                 {MURLO_STATUS_TTL_EXPIRED, "a/b", -95}};
    for (const auto &c : cases) {
        murlo_test_force_answer(c.status, c.name);
        strcpy(qid, "keep");
        EXPECT_EQ(c.rc, quarantine_file(io, s.r, qid, &size, 1)) << std::hex << c.status;
    }
    EXPECT_EQ(usage, quarantine_get_info().usage);
    EXPECT_FALSE(fs::exists(root_ / "x"));

    Scan nodet("guest-d", path, 10);
    EXPECT_EQ(-1, quarantine_file(io, nodet.r, qid, &size, 1));
    zenta_testio_file_close(io);
}

TEST_F(Quarantine, RefusedTraversalsTouchNothing)
{
    fs::create_directories(Store("g1"));
    WriteFile((root_ / "victim.qtn").string(), "v");
    WriteFile((root_ / "guests" / "victim.qtn").string(), "v");
    for (const char *id : {"", ".", "..", "../victim", "a/b", "../../victim"})
        EXPECT_EQ(404, restore_file(id)) << id;
    EXPECT_EQ(404, restore_file(nullptr));
    EXPECT_EQ(404, restore_file(std::string(2000, 'a').c_str()));
    for (const char *p : {"../guests/g1/quarantined/../../../victim", "../guests/../victim", "../guests/g1/../victim",
                          "../guests/g1/quarantined/", "../guests/g1/other/x", "/tmp/x", "../guests/g1/quarantined/a/b",
                          "../guests/../guests/quarantined/victim", "../guests/g1/quarantined/.."})
        EXPECT_EQ(404, delete_file(p)) << p;
    EXPECT_TRUE(fs::exists(root_ / "victim.qtn"));
    EXPECT_TRUE(fs::exists(root_ / "guests" / "victim.qtn"));
    // A guest id that would leave the store is refused before anything is made.
    for (const char *vm : {"..", "../x", "."}) {
        MemIo m("data");
        Scan s(vm, "/g/f");
        char qid[QTN_ID_BUF_LEN];
        uint64_t size;
        EXPECT_EQ(-95, quarantine_file(m.io, s.r, qid, &size, 0)) << vm;
        EXPECT_FALSE(zenta_testio_mem_removed(m.io));
    }
    EXPECT_FALSE(fs::exists(root_ / "x"));
    EXPECT_EQ(4, std::distance(fs::directory_iterator(root_), fs::directory_iterator{})); // work, guests, files, victim
}

/* A store that another user could have chosen is neither written in nor
 * removed from: a guest's folder that is another user's link (to a folder
 * of root's), a guests/ folder that its group may write. */
TEST_F(Quarantine, AStoreOthersCouldChooseIsLeftAlone)
{
    const fs::path elsewhere = root_ / "elsewhere", guests = root_ / "guests";
    fs::create_directories(elsewhere / "quarantined");
    WriteFile((elsewhere / "quarantined" / "kept.qtn").string(), "k");
    struct Case {
        const char *name;
        bool needs_root; /* another user owns the link, or the group */
        const char *vm;
        std::function<void()> lay, undo;
    } const cases[] = {
        {"a guest's folder that is another user's link", true, "g2",
         [&] {
             fs::create_directory_symlink(elsewhere, guests / "g2");
             ASSERT_EQ(0, lchown((guests / "g2").c_str(), 65534, 65534));
         },
         [&] { fs::remove(guests / "g2"); }},
        /* Its group nobody's: shared with a user other than its owner. */
        {"guests/ writable by its group", true, "g3",
         [&] {
             ASSERT_EQ(0, chown(guests.c_str(), static_cast<uid_t>(-1), 65534));
             ASSERT_EQ(0, chmod(guests.c_str(), 0775));
         },
         [&] { chmod(guests.c_str(), 0755); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0)
            continue;
        ASSERT_NO_FATAL_FAILURE(c.lay());
        tarn_test::LogCapture log;
        MemIo m("data");
        Scan s(c.vm, "/g/f");
        char qid[QTN_ID_BUF_LEN];
        uint64_t size = 0;
        EXPECT_EQ(QTN_RC_CREATE, quarantine_file(m.io, s.r, qid, &size, 0));
        EXPECT_FALSE(zenta_testio_mem_removed(m.io));
        EXPECT_TRUE(log.Contains("quarantine refused: the folder ")) << log.All();
        // There, but refused: not "no such entry".
        EXPECT_EQ(QTN_RC_REFUSED, delete_file((Store(c.vm) + "/kept").c_str()));
        EXPECT_EQ(std::vector<std::string>{"kept.qtn"}, Names((elsewhere / "quarantined").string()));
        EXPECT_FALSE(fs::exists(guests / "g3"));
        c.undo();
    }
}

// An entry file that is not the daemon's own, laid over the files of a
// genuine host entry ("base": its path without the suffix), as another user
// could while the store was open.
struct NotOurs {
    const char *name;
    const char *file; // the file the refusal names: ".inf" or ".qtn"
    std::function<void(const std::string &base)> lay;
    // What must hold afterwards besides the entry being left alone: nothing
    // made where its record pointed.
    std::function<void()> check = [] {};
    // What the line advises (never adopting the file: no chown, no chmod).
    const char *advice = "it is not the store's own and no restore takes it; remove it (rm ";
};

// Each case is laid over a fresh entry beside a genuine one: restore and
// delete refuse it (QTN_RC_REFUSED, not 404: the entry is there; a line
// naming the file and what to do), the sweep leaves its files
// where they are, the recount counts the genuine entry alone, and the
// genuine entry still restores.
void ExpectEachLeftAlone(const fs::path &root, const std::vector<NotOurs> &cases)
{
    const std::string store = std::string("../guests/") + QTN_HOST_VM_ID + "/quarantined";
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(store))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    auto quarantine = [](const std::string &path) {
        XQIOPlugIn *io = zenta_testio_file_open(path.c_str(), 1);
        EXPECT_NE(nullptr, io);
        Scan s(QTN_HOST_VM_ID, path);
        char qid[QTN_ID_BUF_LEN] = "";
        uint64_t size = 0;
        EXPECT_EQ(0, quarantine_file(io, s.r, qid, &size, 0));
        zenta_testio_file_close(io);
        return std::string(qid);
    };
    for (const NotOurs &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(store);
        const std::string beside = (root / "files" / "beside.txt").string();
        const std::string victim = (root / "files" / "victim.txt").string();
        WriteFile(beside, "the genuine entry beside");
        WriteFile(victim, "the genuine entry laid over");
        const std::string genuine = quarantine(beside), qid = quarantine(victim);
        ASSERT_EQ(6u, genuine.size());
        ASSERT_EQ(6u, qid.size());
        const std::string base = store + "/" + qid, gbase = store + "/" + genuine;
        const uint64_t genuine_kb = quarantine_size_kb(fs::file_size(gbase + ".qtn")) +
                                    quarantine_size_kb(fs::file_size(gbase + ".inf"));
        ASSERT_NO_FATAL_FAILURE(c.lay(base));
        const std::vector<std::string> laid = names();

        tarn_test::LogCapture log;
        EXPECT_EQ(QTN_RC_REFUSED, restore_file(qid.c_str()));
        EXPECT_LE(1u, log.Count(qid + c.file)) << log.All();
        EXPECT_TRUE(log.Contains("quarantine restore refused: ")) << log.All();
        EXPECT_TRUE(log.Contains("; the entry is left alone: ")) << log.All();
        EXPECT_TRUE(log.Contains(c.advice + (c.advice[0] == 'i' ? fs::canonical(store).string() + "/" + qid + c.file + ")"
                                                                   : std::string())))
            << log.All();
        for (const char *adopt : {"chown", "chmod", "cp -p"})
            EXPECT_FALSE(log.Contains(adopt)) << log.All();
        EXPECT_FALSE(fs::exists(victim));
        log.Clear();
        EXPECT_EQ(QTN_RC_REFUSED, delete_file(base.c_str()));
        EXPECT_TRUE(log.Contains("quarantine delete refused: ")) << log.All();
        quarantine_sweep();
        EXPECT_EQ(laid, names()) << "the sweep took a file";
        EXPECT_TRUE(log.Contains("quarantine sweep refused: ")) << log.All();
        quarantine_check_usage();
        EXPECT_EQ(genuine_kb, quarantine_get_info().usage);
        EXPECT_TRUE(log.Contains("quarantine usage refused: ")) << log.All();
        c.check();

        EXPECT_EQ(0, restore_file(genuine.c_str()));
        EXPECT_EQ("the genuine entry beside", ReadFile(beside));
        fs::remove(beside);
    }
}

// Takes the kernel's fs.protected_hardlinks as `protect` (the test seam,
// TARN_TEST_HARDLINKS); false where neither the seam nor this kernel gives
// that setting, the case then left out, said.
bool HardlinksAs(bool protect, const char *row)
{
    setenv("TARN_TEST_HARDLINKS", protect ? "1" : "0", 1);
    if (tarn_hardlinks_protected() == protect)
        return true;
    printf("row left out: %s (the kernel's other setting, and no test seam to stand for this one)\n", row);
    return false;
}

struct UnsetHardlinks {
    ~UnsetHardlinks() { unsetenv("TARN_TEST_HARDLINKS"); }
};

// The daemon's user's own files, but not as the store keeps its own: open
// to others, a backup with a second name where the kernel lets users link
// files they can not write, or reached through a link, a FIFO (never waited
// on), a record over its bound.
TEST_F(Quarantine, EntryFilesThatAreNotTheStoresOwnAreLeftAlone)
{
    UnsetHardlinks unset;
    const fs::path second = root_ / "second-name";
    const size_t bound = tarn_daemon_file_row(tarn_file_id::qtn_record).bound;
    ASSERT_GT(bound, 0u);
    std::vector<NotOurs> cases = {
        {"a record of mode 666", ".inf", [](const std::string &base) {
             ASSERT_EQ(0, chmod((base + ".inf").c_str(), 0666));
         }},
        // The sweep once took such a backup for a missing one and removed
        // the genuine record beside it.
        {"a link as the backup", ".qtn", [&](const std::string &base) {
             const fs::path moved = root_ / "moved.qtn";
             fs::remove(moved);
             fs::rename(base + ".qtn", moved);
             fs::create_symlink(moved, base + ".qtn");
         }},
        {"a FIFO as the record", ".inf", [](const std::string &base) {
             fs::remove(base + ".inf");
             ASSERT_EQ(0, mkfifo((base + ".inf").c_str(), 0600));
         }},
        {"a record over its bound", ".inf",
         [&](const std::string &base) {
             const std::string inf = ReadFile(base + ".inf");
             WriteFile(base + ".inf", inf + std::string(bound + 1 - inf.size(), 'x'));
         },
         [] {}, "look at it"},
        {"a folder as the backup", ".qtn",
         [&](const std::string &base) {
             fs::remove(base + ".qtn");
             fs::create_directory(base + ".qtn");
         },
         [] {}, "it is not the store's own and no restore takes it; remove it (rm -r --one-file-system "},
    };
    if (HardlinksAs(false, "a backup of two names"))
        cases.push_back({"a backup of two names", ".qtn", [&](const std::string &base) {
                             fs::remove(second);
                             ASSERT_EQ(0, link((base + ".qtn").c_str(), second.c_str()));
                         }});
    ExpectEachLeftAlone(root_, cases);
}

// Root's cp -al backup of a guest's folder gives every entry file a second
// name. Where the kernel keeps users from linking files they can not write,
// that is root's own doing: restore and delete work, and the backup keeps
// what it held. Where it does not, the entry is refused (not 404: it is
// there) with why and what to do.
TEST_F(Quarantine, ABackupByHardLinksOfAGuestsFolderLeavesRestoreAndDelete)
{
    UnsetHardlinks unset;
    const std::string guest = std::string("../guests/") + QTN_HOST_VM_ID, backup = (root_ / "guest.bak").string();
    for (const bool protect : {true, false}) {
        SCOPED_TRACE(protect ? "fs.protected_hardlinks=1" : "fs.protected_hardlinks=0");
        if (!HardlinksAs(protect, protect ? "protected" : "open"))
            continue;
        fs::remove_all(guest);
        fs::remove_all(backup);
        const std::string restored = HostFile("restored.txt", "restored"), deleted = HostFile("deleted.txt", "deleted");
        const std::string a = QuarantineHost(restored), b = QuarantineHost(deleted);
        ASSERT_EQ(0, tarn_test::RunShell("cp -al '" + guest + "' '" + backup + "'"));
        const std::string kept = backup + "/quarantined/" + a + ".qtn", kept_inf = backup + "/quarantined/" + a + ".inf";
        const std::string bytes = ReadFile(kept), inf = ReadFile(kept_inf);
        tarn_test::LogCapture log;
        if (protect) {
            EXPECT_EQ(0, restore_file(a.c_str())) << log.All();
            EXPECT_EQ("restored", ReadFile(restored));
            EXPECT_EQ(0, delete_file((Store(QTN_HOST_VM_ID) + "/" + b).c_str())) << log.All();
            EXPECT_EQ(QTN_RC_NOT_FOUND, restore_file(b.c_str())) << "gone from the store";
        } else {
            EXPECT_EQ(QTN_RC_REFUSED, restore_file(a.c_str()));
            EXPECT_FALSE(fs::exists(restored));
            EXPECT_TRUE(log.Contains("quarantine restore refused: ")) << log.All();
            EXPECT_TRUE(log.Contains(a + ".qtn is a file of 2 names; the entry is left alone: it is not the store's "
                                         "own and no restore takes it; remove it (rm "))
                << log.All();
            EXPECT_EQ(QTN_RC_REFUSED, delete_file((Store(QTN_HOST_VM_ID) + "/" + b).c_str()));
            EXPECT_TRUE(fs::exists(Store(QTN_HOST_VM_ID) + "/" + b + ".qtn"));
        }
        EXPECT_EQ(bytes, ReadFile(kept)) << "the backup keeps what it held";
        EXPECT_EQ(inf, ReadFile(kept_inf));
        EXPECT_TRUE(fs::exists(backup + "/quarantined/" + b + ".qtn"));
        fs::remove(restored);
    }
}

// A store the operator gave to another user (chown -R): its entries are
// there but not the store's own; restore and delete say so, not 404.
TEST_F(Quarantine, AStoreGivenToAnotherUserIsRefusedNotMissing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the store is given to another user (uid 65534)";
    const std::string path = HostFile("given.txt", "given");
    const std::string qid = QuarantineHost(path);
    const std::string guest = std::string("../guests/") + QTN_HOST_VM_ID;
    ASSERT_EQ(0, tarn_test::RunShell("chown -R 65534:65534 '" + guest + "'"));
    tarn_test::LogCapture log;
    EXPECT_EQ(QTN_RC_REFUSED, restore_file(qid.c_str()));
    EXPECT_TRUE(log.Contains("quarantine restore refused: the folder ")) << log.All();
    EXPECT_TRUE(log.Contains("owned by another user (uid 65534)")) << log.All();
    EXPECT_EQ(QTN_RC_REFUSED, delete_file((Store(QTN_HOST_VM_ID) + "/" + qid).c_str()));
    EXPECT_TRUE(fs::exists(Store(QTN_HOST_VM_ID) + "/" + qid + ".qtn"));
    EXPECT_FALSE(fs::exists(path));
}

// Another user's entry files in a store that was open to them: a record
// renamed over a genuine one would send the genuine file to a folder of
// theirs (theirs to remove), a backup renamed over one would restore their
// bytes at the genuine path, and an entry of their own would make a file of
// theirs in a folder only root may write in (a missing ld.so.preload).
TEST_F(Quarantine, EntryFilesOfAnotherUserAreLeftAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the files are given to another user (uid 65534)";
    const fs::path theirs = root_ / "theirs", root_only = root_ / "root-only";
    fs::create_directories(theirs);
    ASSERT_EQ(0, chown(theirs.c_str(), 65534, 65534));
    fs::create_directories(root_only);
    ASSERT_EQ(0, chmod(root_only.c_str(), 0700));
    // A file of theirs, laid at `at`.
    auto theirs_at = [](const std::string &at, const std::string &data) {
        WriteFile(at, data);
        ASSERT_EQ(0, chmod(at.c_str(), 0600));
        ASSERT_EQ(0, chown(at.c_str(), 65534, 65534));
    };
    // An entry's record naming path, of theirs, renamed over base's.
    auto record_over = [&](const std::string &base, const std::string &path) {
        const std::string made = (theirs / "laid.inf").string();
        ASSERT_NO_FATAL_FAILURE(theirs_at(made, path + std::string(1, '\0')));
        ASSERT_EQ(0, rename(made.c_str(), (base + ".inf").c_str()));
    };
    // A backup of their bytes, of theirs, renamed over base's.
    auto backup_over = [&](const std::string &base) {
        const std::string bytes = (theirs / "bytes").string(), made = (theirs / "laid.qtn").string();
        ASSERT_NO_FATAL_FAILURE(theirs_at(bytes, "their bytes"));
        ASSERT_EQ(0, XQEncBackupFile(bytes.c_str(), made.c_str()));
        ASSERT_EQ(0, chown(made.c_str(), 65534, 65534));
        ASSERT_EQ(0, rename(made.c_str(), (base + ".qtn").c_str()));
        fs::remove(bytes);
    };
    auto empty = [](const fs::path &folder) {
        return [folder] { EXPECT_TRUE(fs::is_empty(folder)) << folder; };
    };
    ExpectEachLeftAlone(root_, {
        {"their record renamed over a genuine one", ".inf",
         [&](const std::string &base) { record_over(base, (theirs / "loot").string()); }, empty(theirs)},
        {"their backup renamed over a genuine one", ".qtn", backup_over, empty(theirs)},
        {"their whole entry naming a missing file in a root-only folder", ".qtn",
         [&](const std::string &base) {
             backup_over(base);
             record_over(base, (root_only / "ld.so.preload").string());
         },
         empty(root_only)},
        {"their record alone naming a missing file in a root-only folder", ".inf",
         [&](const std::string &base) { record_over(base, (root_only / "ld.so.preload").string()); },
         empty(root_only)},
    });
}

// The store keeps its backups as its own (root's, 0600) whoever owned the
// file: the owner and mode travel in the backup's header and come back with
// the restore.
TEST_F(Quarantine, ABackupIsTheStoresOwnAndTheRestoreGivesTheFileItsOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the quarantined file belongs to another user";
    const std::string path = HostFile("users.txt", "a user's file");
    ASSERT_EQ(0, chown(path.c_str(), 1234, 5678));
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    const std::string qid = QuarantineHost(path);
    struct stat st;
    ASSERT_EQ(0, stat((Store(QTN_HOST_VM_ID) + "/" + qid + ".qtn").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0100600u, st.st_mode);
    ASSERT_EQ(0, restore_file(qid.c_str()));
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(1234u, st.st_uid);
    EXPECT_EQ(5678u, st.st_gid);
    EXPECT_EQ(0100640u, st.st_mode);
    EXPECT_EQ("a user's file", ReadFile(path));
}

TEST_F(Quarantine, RecountAndClampedUsage)
{
    fs::create_directories(Store("g1"));
    fs::create_directories(Store("g2"));
    fs::create_directories("../guests/nostore");
    WriteFile("../guests/plainfile", std::string(9000, 'p'));
    WriteFile(Store("g1") + "/a.qtn", std::string(1, 'x'));
    WriteFile(Store("g1") + "/b.qtn", std::string(4097, 'x'));
    WriteFile(Store("g2") + "/c.qtn", std::string(4096, 'x'));
    fs::create_directories(Store("g2") + "/subdir");
    WriteFile("../guests/g3", "not a dir");
    quarantine_check_usage();
    EXPECT_EQ(4u + 8u + 4u, quarantine_get_info().usage);
    Limits(100000, 10, 1); // auto-purge: no recount
    quarantine_test_set_usage(5);
    quarantine_check_usage();
    EXPECT_EQ(5u, quarantine_get_info().usage);
    // Deleting with a smaller recorded usage clamps at zero.
    quarantine_test_set_usage(4);
    EXPECT_EQ(0, delete_file((Store("g1") + "/b").c_str()));
    EXPECT_EQ(0u, quarantine_get_info().usage);
}

// A recount while the scanned file is checked and removed (the entry is
// accounted and the store's lock released) counts the entry's files only,
// never the temporary copy beside them: the usage it gives is the entry's.
TEST_F(Quarantine, ARecountWhileTheFileIsRemovedCountsTheEntryOnly)
{
    const std::string data = Pattern(90000, 'u');
    struct Case {
        const char *name, *vm;
        int dedup;
    } cases[] = {{"host file", QTN_HOST_VM_ID, 0}, {"guest file", "guest-u", 0}, {"de-dup copy", "guest-v", 1}};
    quarantine_test_set_step_hook(AtStep);
    uint8_t seed = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A recount counts every store.
        fs::remove_all("../guests");
        fs::create_directories("../guests");
        quarantine_test_set_usage(0);
        const std::string path = HostFile("counted.bin", data);
        XQIOPlugIn *io = zenta_testio_file_open(path.c_str(), 1);
        ASSERT_NE(nullptr, io);
        std::vector<std::string> seen;
        uint64_t recounted = 0;
        g_at_step = [&](const char *step) {
            if (strcmp(step, "accounted") != 0)
                return;
            seen = Names(Store(c.vm));
            quarantine_check_usage();
            recounted = quarantine_get_info().usage;
        };
        Scan s(c.vm, path, ++seed, "SO.Counted");
        char qid[QTN_ID_BUF_LEN] = "";
        uint64_t size = 0;
        ASSERT_EQ(0, quarantine_file(io, s.r, qid, &size, c.dedup));
        g_at_step = nullptr;
        zenta_testio_file_close(io);
        ASSERT_STRNE("", qid);
        std::vector<std::string> entry{std::string(qid) + ".qtn"};
        if (!strcmp(c.vm, QTN_HOST_VM_ID))
            entry.insert(entry.begin(), std::string(qid) + ".inf");
        EXPECT_EQ(entry, seen);
        EXPECT_EQ(entry, Names(Store(c.vm)));
        uint64_t kb = 0;
        for (const std::string &n : entry)
            kb += quarantine_size_kb(fs::file_size(Store(c.vm) + "/" + n));
        EXPECT_EQ(kb, recounted) << "the usage a recount gives while the file is removed";
        EXPECT_EQ(kb, quarantine_get_info().usage);
        EXPECT_EQ(!c.dedup, !fs::exists(path));
        fs::remove(path);
    }
}

TEST_F(Quarantine, WriteFailureOnAGuestStoreGivesMinus96AndLeavesNothing)
{
    Limits(4 << 20, 100, 0);
    MemIo m(Pattern(300000, 'w'));
    Scan s("guest-w", "/g/big");
    fs::create_directories(Store("guest-w"));
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct sigaction ign = {}, saved = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &saved);
    struct rlimit low = old;
    low.rlim_cur = 65536;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &low));
    char qid[QTN_ID_BUF_LEN];
    uint64_t size;
    int rc = quarantine_file(m.io, s.r, qid, &size, 0);
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &saved, nullptr);
    EXPECT_EQ(-96, rc);
    EXPECT_TRUE(fs::is_empty(Store("guest-w")));
    EXPECT_FALSE(zenta_testio_mem_removed(m.io));
    EXPECT_EQ(0u, quarantine_get_info().usage);
}

// The size the plug-in reports when the copy starts, off by a set amount.
int64_t g_size_delta = 0;
int (*g_real_get_size)(int64_t, uint32_t *) = nullptr;
int ShiftedSize(int64_t h, uint32_t *size)
{
    int rc = g_real_get_size(h, size);
    *size = uint32_t(int64_t(*size) + g_size_delta);
    return rc;
}

TEST_F(Quarantine, GuestFileThatChangesSizeWhileCopiedIsLeftWhole)
{
    // The guest's file grows or shrinks between the size query and the
    // copy: an entry of part of it would remove the rest with the file.
    for (int64_t delta : {-3000, -1, 1, 3000}) {
        const std::string data = Pattern(50000, 'z');
        MemIo m(data);
        XQIOPlugIn io = *m.io;
        g_real_get_size = m.io->cf_GetSize;
        g_size_delta = delta;
        io.cf_GetSize = ShiftedSize;
        Scan s("guest-z", "/g/z");
        char qid[QTN_ID_BUF_LEN] = "";
        uint64_t size = 0;
        EXPECT_EQ(-96, quarantine_file(&io, s.r, qid, &size, 0)) << delta;
        EXPECT_FALSE(zenta_testio_mem_removed(m.io)) << delta;
        size_t len = 0;
        const uint8_t *bytes = zenta_testio_mem_data(m.io, &len);
        EXPECT_TRUE(data == std::string(reinterpret_cast<const char *>(bytes), len)) << delta;
        EXPECT_TRUE(Names(Store("guest-z")).empty()) << delta;
        EXPECT_EQ(0u, quarantine_get_info().usage) << delta;
    }
}

TEST_F(Quarantine, ReadFailuresOfTheGuestCopy)
{
    struct Case {
        int op;
        int code;
        unsigned after;
        int rc;
    } cases[] = {{ZENTA_IO_GETSIZE, -5, 0, -5}, {ZENTA_IO_SEEK, -6, 0, -6}, {ZENTA_IO_READ, -7, 1, -96}};
    for (const auto &c : cases) {
        MemIo m(Pattern(50000, 'r'));
        zenta_testio_mem_fail(m.io, c.op, c.code, c.after);
        Scan s("guest-r", "/g/r");
        char qid[QTN_ID_BUF_LEN];
        uint64_t size;
        EXPECT_EQ(c.rc, quarantine_file(m.io, s.r, qid, &size, 0)) << c.op;
        if (fs::exists(Store("guest-r"))) {
            EXPECT_TRUE(fs::is_empty(Store("guest-r")));
        }
    }
}

} // namespace

// The store's lines are acted on from any folder, not the working folder
// its names are relative to: every path in them is whole. A folder of the
// daemon's quarantine found open or another user's (the store, the guest's
// folder, guests/, and the folder holding guests/ where the path table
// fixes it) is replaced by the next start, never closed in place: the line
// says so, with no chmod. The folder holding guests/ of a working folder
// given elsewhere (as here) is the operator's choice: the rule's words.
TEST_F(Quarantine, TheStoresLinesNameWholePathsAndNeverCloseItsFoldersInPlace)
{
    const std::string path = HostFile("kept.txt", "kept");
    const std::string qid = QuarantineHost(path);
    const std::string top = fs::canonical(root_).string(), guests = top + "/guests",
                      guest = guests + "/" + QTN_HOST_VM_ID, store = guest + "/quarantined";
    {
        SCOPED_TRACE("an entry's record that is a FIFO");
        const std::string inf = Store(QTN_HOST_VM_ID) + "/" + qid + ".inf", saved = (root_ / "saved.inf").string();
        fs::rename(inf, saved);
        ASSERT_EQ(0, mkfifo(inf.c_str(), 0600));
        tarn_test::LogCapture log;
        EXPECT_EQ(QTN_RC_REFUSED, restore_file(qid.c_str()));
        EXPECT_TRUE(log.Contains(store + "/" + qid + ".inf is not a regular file (a FIFO); the entry is left alone: "
                                 "it is not the store's own and no restore takes it; remove it (rm " + store + "/" + qid + ".inf)"))
            << log.All();
        EXPECT_FALSE(log.Contains("../guests")) << log.All();
        fs::remove(inf);
        fs::rename(saved, inf);
    }
    struct Case {
        const char *name;
        std::string folder; /* the folder named */
        std::string fault;
        bool needs_root;
        bool own; /* one of the daemon's own folders */
    } const cases[] = {
        {"the store open to all", store, "is writable by group or others (mode 777)", false, true},
        {"the guest's folder open to all", guest, "is writable by group or others (mode 777)", false, true},
        {"guests/ open to all", guests, "is writable by group or others (mode 777)", false, true},
        {"the folder holding guests/ open to all", top, "is writable by group or others (mode 777)", false, false},
        {"the store another user's", store, "is owned by another user (uid 65534)", true, true},
        {"guests/ another user's", guests, "is owned by another user (uid 65534)", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0)
            continue;
        struct stat was;
        ASSERT_EQ(0, stat(c.folder.c_str(), &was));
        if (c.needs_root)
            ASSERT_EQ(0, chown(c.folder.c_str(), 65534, 65534));
        else
            ASSERT_EQ(0, chmod(c.folder.c_str(), 0777));
        tarn_test::LogCapture log;
        EXPECT_EQ(QTN_RC_REFUSED, restore_file(qid.c_str()));
        EXPECT_EQ(QTN_RC_REFUSED, delete_file((Store(QTN_HOST_VM_ID) + "/" + qid).c_str()));
        const std::string line =
            "the folder " + c.folder + " " + c.fault +
            (c.own ? ": it is one of the daemon's own folders, which hold its quarantine, and is replaced, never closed "
                     "in place; stop the daemon and start it again: its refusal gives the command that replaces it "
                     "and carries over the quarantine entries that pass"
                   : ": they can replace anything below it; make it writable only by its owner (chmod go-w " +
                         c.folder + ")");
        EXPECT_EQ(2u, log.Count(line)) << log.All();
        EXPECT_EQ(!c.own, log.Contains("chmod")) << log.All();
        EXPECT_FALSE(log.Contains("choose a folder outside it")) << log.All();
        ASSERT_EQ(0, chown(c.folder.c_str(), was.st_uid, was.st_gid));
        ASSERT_EQ(0, chmod(c.folder.c_str(), was.st_mode & 07777));
    }
    EXPECT_EQ(0, restore_file(qid.c_str()));
    EXPECT_EQ("kept", ReadFile(path));
}
