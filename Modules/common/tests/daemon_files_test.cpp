/* The table of the daemon's files and the one opener: what stands at a
 * name decides, nothing is waited on or read past its bound, and only the
 * daemon's own file (or root's own link to one) is taken. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tarn_daemon_files.h"
#include "tarn_event.h"
#include "tarn_test/files.h"
#include "tarn_test/holder.h"
#include "tarn_test/log_capture.h"
#include "tarn_test/temp_dir.h"

namespace {

TEST(DaemonFiles, OneRowPerFileAndEachNameFindsItsRow)
{
    const auto &rows = tarn_daemon_files();
    ASSERT_EQ(static_cast<size_t>(tarn_file_id::qtn_copy) + 1, rows.size());
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(i, static_cast<size_t>(rows[i].id)) << rows[i].name;
    using f = tarn_file_id;
    struct Case {
        tarn_place place;
        const char *name;
        std::optional<tarn_file_id> id; /* none: no row */
    } const cases[] = {
        {tarn_place::logs, "qo_am.log", f::log},
        {tarn_place::logs, "qo_am-07.log", f::log},
        {tarn_place::logs, "qo_am-guest-1f2e.log", f::log},
        {tarn_place::logs, "qo_am-guest-1f2e-01.log", f::log},
        {tarn_place::logs, "qo_am-x.log", std::nullopt},
        {tarn_place::logs, "qo_am-guest-.log", std::nullopt},
        {tarn_place::logs, "qo_am.log.untrusted", std::nullopt},
        {tarn_place::store, "0a1b.inf", f::qtn_record},
        {tarn_place::store, "0a1b.qtn", f::qtn_copy},
        {tarn_place::store, "0a1b.qtn.part", std::nullopt},
        {tarn_place::patterns, "main.ptn", f::pattern},
        {tarn_place::work, "dt.ini", f::dt_table},
        {tarn_place::work, "mrv$ulk.999", f::engine_pattern},
        {tarn_place::work, "pelk$oth.001", f::engine_pattern},
        {tarn_place::work, "kyblack.400", f::engine_pattern},
        {tarn_place::work, "kycpr.005", f::engine_pattern},
        {tarn_place::work, "mrv$ulk.99", std::nullopt},
        {tarn_place::work, "mrv$ulk.9999", std::nullopt},
        {tarn_place::work, "mrv$ulk.99x", std::nullopt},
        {tarn_place::work, "other.123", std::nullopt},
        {tarn_place::guest, "amvmcfg.xml", f::guest_config},
        {tarn_place::work, "amvmcfg.xml", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const tarn_daemon_file *row = tarn_daemon_file_find(c.place, c.name);
        if (!c.id) {
            EXPECT_EQ(nullptr, row);
        } else {
            ASSERT_NE(nullptr, row);
            EXPECT_EQ(*c.id, row->id);
        }
    }
}

/* Each refusal comes from the same judgement whether the start judges the
 * name, the opener reads it or hands its descriptor on; none waits on a
 * FIFO or reads a device or a sparse file of gigabytes. */
TEST(DaemonFiles, TheOpenerTakesOnlyTheDaemonsOwnFileWithinItsBound)
{
    tarn_test::TempDir dir("daemon-files");
    const std::string d = dir.str();
    const bool root = geteuid() == 0;
    const auto file = [&](const std::string &name, const std::string &content, mode_t mode = 0644) {
        dir.Write(name, content);
        ASSERT_EQ(0, chmod(dir.str(name).c_str(), mode));
    };
    struct Case {
        const char *name;
        bool needs_root;
        tarn_file_id id;
        std::function<void(const std::string &)> lay; /* at the name */
        tarn_fault fault;
        std::string why; /* after the name; the content when taken */
    } const cases[] = {
        {"another user's", true, tarn_file_id::global_config,
         [&](const std::string &at) {
             file("theirs", "<x/>");
             ASSERT_EQ(0, chown(dir.str("theirs").c_str(), tarn_test::kNobody, tarn_test::kNobody));
             ASSERT_EQ(0, rename(dir.str("theirs").c_str(), at.c_str()));
         },
         tarn_fault::other_owner, " is owned by another user (uid 65534)"},
        {"others may write it", false, tarn_file_id::key,
         [&](const std::string &at) {
             file("loose", std::string(32, 'k'), 0666);
             ASSERT_EQ(0, rename(dir.str("loose").c_str(), at.c_str()));
         },
         tarn_fault::others_write, " is writable by group or others (mode 666)"},
        {"a FIFO", false, tarn_file_id::dt_table,
         [&](const std::string &at) { ASSERT_EQ(0, mkfifo(at.c_str(), 0644)); }, tarn_fault::not_regular,
         " is not a regular file (a FIFO)"},
        /* Told of the name the daemon opens, as what it leads to. */
        {"root's own link to /dev/zero", false, tarn_file_id::engines,
         [&](const std::string &at) { ASSERT_EQ(0, symlink("/dev/zero", at.c_str())); }, tarn_fault::not_regular,
         " is not a regular file (a character device)"},
        {"over the bound", false, tarn_file_id::key,
         [&](const std::string &at) {
             file("big", std::string(kTarnKeyFileMax + 1, 'k'));
             ASSERT_EQ(0, rename(dir.str("big").c_str(), at.c_str()));
         },
         tarn_fault::too_large, " is larger than 32 bytes"},
        {"a sparse file of 3 GiB", false, tarn_file_id::guest_config,
         [&](const std::string &at) {
             file("sparse", "");
             ASSERT_EQ(0, truncate(dir.str("sparse").c_str(), off_t(3) << 30));
             ASSERT_EQ(0, rename(dir.str("sparse").c_str(), at.c_str()));
         },
         tarn_fault::too_large, " is larger than " + std::to_string(kTarnDocumentFileMax) + " bytes"},
        {"a link of another user", true, tarn_file_id::settings,
         [&](const std::string &at) {
             file("mine", "main=\n");
             ASSERT_EQ(0, symlink(dir.str("mine").c_str(), at.c_str()));
             ASSERT_EQ(0, lchown(at.c_str(), tarn_test::kNobody, tarn_test::kNobody));
         },
         tarn_fault::foreign_link, " is a symbolic link of another user (uid 65534)"},
        {"missing", false, tarn_file_id::agent_version, [](const std::string &) {}, tarn_fault::missing,
         " is missing"},
        {"its own", false, tarn_file_id::agent_version,
         [&](const std::string &at) { file(at.substr(d.size() + 1), "1.2\n"); }, tarn_fault::none, "1.2\n"},
        {"its own link to its own file", false, tarn_file_id::settings,
         [&](const std::string &at) {
             file("target.ini", "main=debug_level=5\n");
             ASSERT_EQ(0, symlink("target.ini", at.c_str()));
         },
         tarn_fault::none, "main=debug_level=5\n"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root)
            continue;
        const std::string at = d + "/name" + std::to_string(n++);
        ASSERT_NO_FATAL_FAILURE(c.lay(at));
        EXPECT_EQ(c.fault, tarn_judge_daemon_file(c.id, at).fault);

        const tarn_daemon_read got = tarn_read_daemon_file(c.id, at);
        EXPECT_EQ(c.fault, got.verdict.fault);
        EXPECT_EQ(c.fault == tarn_fault::none, got.read.ok);
        if (c.fault == tarn_fault::none) {
            EXPECT_EQ(c.why, got.read.content);
        } else {
            EXPECT_EQ(at + c.why, got.read.why);
        }
        EXPECT_EQ(c.fault == tarn_fault::missing, got.read.missing());

        tarn_verdict v;
        const int fd = tarn_open_daemon_file(c.id, at, &v);
        EXPECT_EQ(c.fault, v.fault);
        EXPECT_EQ(c.fault == tarn_fault::none, fd >= 0);
        if (fd >= 0) {
            EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
            close(fd);
        }
    }
}

/* Laid with the row's mode whatever the umask; the key for its owner only. */
TEST(DaemonFiles, AFileWrittenIsLaidWithTheRowsMode)
{
    tarn_test::TempDir dir("daemon-files-write");
    const mode_t old = umask(0);
    for (const tarn_file_id id : {tarn_file_id::key, tarn_file_id::dt_dump}) {
        const std::string at = dir.str(tarn_daemon_file_row(id).name);
        FILE *fp = tarn_fopen_daemon_file(id, at, "w");
        ASSERT_NE(nullptr, fp);
        fclose(fp);
        struct stat st;
        ASSERT_EQ(0, stat(at.c_str(), &st));
        EXPECT_EQ(tarn_daemon_file_row(id).mode, st.st_mode & 07777) << at;
    }
    umask(old);
    EXPECT_EQ(0600u, tarn_daemon_file_row(tarn_file_id::key).mode);
}

/* A reader at use time, the pool mode's from the global document: a file
 * that fails is skipped with a line naming it (from "/") and why, and what
 * it holds is not taken; the same file made the daemon's own is. (The
 * guest list's: log_test; the agent version's: prefix_test; the mapping's
 * and the argument file's: feature_mgr_test.) */
TEST(DaemonFiles, AReaderSkipsAFileThatFailsWithALineNamingIt)
{
    tarn_test::InTempDir cwd("daemon-files-readers");
    const std::string file = std::filesystem::current_path().string() + "/amgblcfg.xml";
    tarn_test::WriteFile("amgblcfg.xml", "<AmGlobalConfig threadPoolMode=\"2\"/>");
    ASSERT_EQ(0, chmod("amgblcfg.xml", 0646));
    {
        tarn_test::LogCapture log;
        EXPECT_EQ(0, tarn_thread_pool_mode_get_from_config());
        EXPECT_TRUE(log.Contains("Failed to load ./amgblcfg.xml: " + file + " is writable by group or others (mode 646)"))
            << log.All();
    }
    ASSERT_EQ(0, chmod("amgblcfg.xml", 0644));
    tarn_test::LogCapture log;
    EXPECT_EQ(2, tarn_thread_pool_mode_get_from_config()) << log.All();
    EXPECT_FALSE(log.Contains("Failed to load")) << log.All();
}

} // namespace
