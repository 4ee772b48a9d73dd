/* The bounded reader of the files the start reads, and the open of the
 * files the daemon lays for itself: what stands at the name decides, and
 * nothing there is waited on or read without end. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>

#include "tarn_own_file.h"
#include "tarn_read_file.h"
#include "tarn_test/holder.h"
#include "tarn_test/temp_dir.h"

namespace {

TEST(ReadFile, WhatStandsAtTheNameDecides)
{
    tarn_test::TempDir dir("read-file");
    const size_t bound = 16;
    const std::string fifo = dir.str("fifo"), missing = dir.str("missing"), folder = dir.str("folder");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    ASSERT_EQ(0, symlink("/dev/zero", dir.str("zero").c_str()));
    ASSERT_EQ(0, symlink("regular", dir.str("to-regular").c_str()));
    dir.Write("regular", "abc\n");
    dir.Write("empty", "");
    dir.Write("at-bound", std::string(bound, 'x'));
    dir.Write("over-bound", std::string(bound + 1, 'x'));
    const std::string newline = dir.Write("new\nline", std::string(bound + 1, 'x'));

    struct Case {
        const char *name;
        std::string path;
        bool follow;
        bool ok;
        std::string content_or_why; /* the content, or the reason after the name */
        bool missing;
    } const cases[] = {
        {"a regular file", dir.str("regular"), true, true, "abc\n", false},
        {"an empty file", dir.str("empty"), true, true, "", false},
        {"a file at the bound", dir.str("at-bound"), true, true, std::string(bound, 'x'), false},
        {"a link to a regular file", dir.str("to-regular"), true, true, "abc\n", false},
        {"a file over the bound", dir.str("over-bound"), true, false, " is larger than 16 bytes", false},
        {"a FIFO without a writer", fifo, true, false, " is not a regular file (a FIFO)", false},
        {"a link to /dev/zero", dir.str("zero"), true, false, " is not a regular file (a character device)", false},
        {"a link, not followed", dir.str("to-regular"), false, false, " is not a regular file (a symbolic link)",
         false},
        {"a folder", folder, true, false, " is not a regular file (a folder)", false},
        {"a missing file", missing, true, false, " is missing", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const tarn_read_result r = tarn_read_file(c.path, bound, c.follow);
        EXPECT_EQ(c.ok, r.ok);
        EXPECT_EQ(c.missing, r.missing());
        if (c.ok) {
            EXPECT_EQ(c.content_or_why, r.content);
            continue;
        }
        EXPECT_EQ(c.path + c.content_or_why, r.why);
        EXPECT_EQ(c.missing ? ENOENT : 0, r.err);
        EXPECT_TRUE(r.content.empty());
        if (c.follow) {
            EXPECT_EQ(r.why, tarn_read_refusal(c.path, bound));
        }
    }
    EXPECT_EQ("", tarn_read_refusal(dir.str("at-bound"), bound));
    /* One line whatever the name holds. */
    EXPECT_EQ("$'" + dir.str("new") + "\\nline' is larger than 16 bytes", tarn_read_file(newline, bound).why);
}

/* A file whose size says nothing of its content (as those of /proc) is read
 * no further than one byte past the bound. */
TEST(ReadFile, AFileLongerThanItsSizeSaysIsCutAtTheBound)
{
    const tarn_read_result r = tarn_read_file("/proc/self/maps", 64);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ("/proc/self/maps is larger than 64 bytes", r.why);
    EXPECT_TRUE(tarn_read_file("/proc/self/maps", 1 << 24).ok);
}

/* The files the daemon lays for itself: a FIFO is neither waited on for a
 * reader nor written into, a device neither. */
TEST(OwnFile, OnlyARegularFileIsOpenedForWriting)
{
    tarn_test::TempDir dir("own-file");
    const std::string fifo = dir.str("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    for (const char *how : {"w", "a"}) {
        SCOPED_TRACE(how);
        errno = 0;
        EXPECT_EQ(nullptr, tarn_fopen_own(fifo.c_str(), how, 0644));
        EXPECT_EQ(fifo + " is not a regular file (a FIFO)", tarn_own_file_refusal(fifo.c_str(), errno));
    }
    /* With a reader the FIFO opens at once, and is closed again unwritten. */
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(nullptr, tarn_fopen_own(fifo.c_str(), "w", 0644));
    EXPECT_EQ(fifo + " is not a regular file (a FIFO)", tarn_own_file_refusal(fifo.c_str(), errno));
    char byte;
    EXPECT_EQ(0, read(reader, &byte, 1));
    close(reader);

    const std::string file = dir.str("file");
    FILE *fp = tarn_fopen_own(file.c_str(), "w", 0644);
    ASSERT_NE(nullptr, fp);
    EXPECT_GT(fputs("line\n", fp), 0);
    EXPECT_EQ(0, fclose(fp));
    fp = tarn_fopen_own(file.c_str(), "a", 0644);
    ASSERT_NE(nullptr, fp);
    EXPECT_GT(fputs("more\n", fp), 0);
    EXPECT_EQ(0, fclose(fp));
    EXPECT_EQ("line\nmore\n", tarn_read_file(file, 64).content);
}

/* A file at the name that is not the daemon's own: whoever could write it
 * may still hold it open, and a second name may be another user's link to
 * a file of root's (with protected_hardlinks 0, to any file). It is never
 * emptied nor written: "w" lays a new file in its place, "a" is refused. */
TEST(OwnFile, AFileNotItsOwnIsNeverWrittenInto)
{
    tarn_test::TempDir dir("own-file");
    struct Case {
        const char *name;
        bool needs_root;
        std::function<void(const std::string &)> lay; /* of a file at the name, whose content is "theirs" */
        std::string why;
    } const cases[] = {
        {"of two names", false, [&](const std::string &f) { ASSERT_EQ(0, link((f + ".other").c_str(), f.c_str())); },
         "a file of 2 names"},
        {"writable by others", false, [&](const std::string &f) { ASSERT_EQ(0, chmod(f.c_str(), 0646)); },
         "writable by group or others (mode 646)"},
        {"another user's", true,
         [&](const std::string &f) { ASSERT_EQ(0, chown(f.c_str(), tarn_test::kNobody, tarn_test::kNobody)); },
         "owned by another user (uid 65534)"},
    };
    /* Written only through one name, whatever the kernel lets users link:
     * a second name made while it let them may be another user's link to
     * a file of root's they chose (the seam of test builds stands for
     * both settings). */
    const struct Unset {
        ~Unset() { unsetenv("TARN_TEST_HARDLINKS"); }
    } unset;
    for (const char *protect : {"0", "1"})
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", protected_hardlinks " + protect);
        setenv("TARN_TEST_HARDLINKS", protect, 1);
        if (c.needs_root && geteuid() != 0)
            continue;
        const bool protect_taken = tarn_hardlinks_protected() == (protect[0] == '1');
        for (const char *how : {"a", "w"}) {
            SCOPED_TRACE(how);
            const std::string name = std::string(c.name) + "." + how + protect, file = dir.str(name);
            const bool two = c.name[0] == 'o';
            dir.Write(two ? name + ".other" : name, "theirs\n");
            ASSERT_NO_FATAL_FAILURE(c.lay(file));
            /* As another user would hold it from when they could write it. */
            const int held = open(file.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(held, 0);
            FILE *fp = tarn_fopen_own(file.c_str(), how, 0644);
            if (how[0] == 'a') {
                EXPECT_EQ(nullptr, fp);
                const std::string said = tarn_own_file_refusal(file.c_str(), errno);
                if (two && protect[0] == '1') {
                    EXPECT_EQ(file + " is a file of 2 names, not written through", said);
                } else if (protect_taken || !two) {
                    EXPECT_EQ(file + " is " + c.why + ", not the daemon's own", said);
                }
                EXPECT_EQ("theirs\n", tarn_read_file(file, 64).content);
            } else {
                ASSERT_NE(nullptr, fp);
                EXPECT_GT(fputs("ours\n", fp), 0);
                EXPECT_EQ(0, fclose(fp));
                ASSERT_EQ(6, write(held, "later\n", 6));
                EXPECT_EQ("ours\n", tarn_read_file(file, 64).content);
                struct stat st;
                ASSERT_EQ(0, stat(file.c_str(), &st));
                EXPECT_EQ(1u, st.st_nlink);
                EXPECT_EQ(0644u, st.st_mode & 07777);
                EXPECT_EQ(geteuid(), st.st_uid);
                if (two) {
                    EXPECT_EQ("theirs\nlater\n", tarn_read_file(file + ".other", 64).content);
                }
            }
            close(held);
        }
    }
}

} // namespace
