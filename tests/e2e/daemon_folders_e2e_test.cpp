/* The folders the daemon works in and the paths to them, tried from
 * outside: another user's links on the way, folders others may write, log
 * files that are not files, a refusal at a restart in place. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "daemon_root.h"
#include "tarn_test/files.h"
#include "tarn_test/holder.h"
#include "tarn_test/process.h"
#include "tarn_test/wait.h"
#ifdef TARN_AMCMD
#include "amcmd_client.h"
#include "e2e_daemon_util.h"
#endif

namespace {

using tarn_test::kNobody;

/* Whose the daemon's folders and files are to be: the start's user's. */
std::string Own()
{
    return geteuid() == 0 ? "root's own" : "uid " + std::to_string(geteuid()) + "'s own";
}

/* A folder beside the working folder whose name is fixed, open to all or
 * another user's link: replaced by a new one, never adopted; nothing of
 * the daemon's in it here to carry over (`carries`: said so). */
std::string Replace(const std::string &head, const std::string &folder, const char *holds, bool carries = true)
{
    return head + ": it is the folder beside the working folder that holds " + holds + "; replace it with a new one of " +
           Own() + " (mv -T " + folder + " " + folder + ".untrusted && mkdir -m 755 " + folder + ")" +
           (carries ? ": nothing in the old one is the daemon's own to carry over" : "");
}

/* The refusal of a file the daemon runs or loads: never mended in place. */
std::string WritableFile(const std::string &file, const char *mode)
{
    return file + " is writable by group or others (mode " + mode +
           "): it may have been changed, and anyone who opened it may still write it; replace it with a trusted copy "
           "only its owner may write";
}
std::string OthersFile(const std::string &file)
{
    return file + " is owned by another user (uid 65534): what it holds is that user's choice; replace it with a "
                  "trusted copy of root's";
}

std::string OthersLink(const std::string &link)
{
    return link + " is a symbolic link of another user (uid 65534): give the folder by a path without it";
}

/* A second name of root's own file counts where the kernel lets users link
 * files they can not write (fs.protected_hardlinks=0): the daemons these
 * tests start take that setting from the test builds' seam. */
struct NamesCount {
    NamesCount() { setenv("TARN_TEST_HARDLINKS", "0", 1); }
    ~NamesCount() { unsetenv("TARN_TEST_HARDLINKS"); }
    /* Whether the daemons do count them: a build without the seams takes
     * the kernel's setting. Rows that need it skip, saying so, where not. */
    static bool Counted(const char *row)
    {
#ifndef TARN_TEST_SEAMS
        if (ReadFile("/proc/sys/fs/protected_hardlinks") == "1\n") {
            std::cout << "[ SKIPPED  ] \"" << row << "\": this kernel keeps users from linking files they can not "
                                                 "write, and this build has no seam to say otherwise\n";
            return false;
        }
#endif
        (void)row;
        return true;
    }
};

/* Where the kernel lets any user link files they can not write, a second
 * name of root's file may be another user's doing (the test seam stands
 * for fs.protected_hardlinks=0). */
const char kHardlinksOpen[] = "TARN_TEST_HARDLINKS=0";

/* The program from the installed program's path; both streams go to a
 * file beside the root's folders. */
class DaemonFolders : public DaemonModeTest {
protected:
    void SetUp() override
    {
        DaemonModeTest::SetUp();
        out = root.dir + "/out.txt";
        root.StandardMapping("");
        qoa = root.dir + "/var/opt/qo_agent";
    }
    tarn_test::ChildProcess Run(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{link};
        argv.insert(argv.end(), args.begin(), args.end());
        return tarn_test::ChildProcess(argv, out, {"QOA_ROOT=" + root.dir});
    }
    /* Another user's link at `at` to `target`, as one could make in a
     * folder it may write. */
    static void OthersLinkAt(const std::string &at, const std::string &target)
    {
        ASSERT_EQ(0, symlink(target.c_str(), at.c_str()));
        ASSERT_EQ(0, lchown(at.c_str(), kNobody, kNobody));
    }
    /* SIGTERM to the monitor, which logs its end, and its end waited for. */
    void Stop()
    {
        const pid_t monitor = MonitorPid();
        ASSERT_TRUE(Alive(monitor)) << root.Log();
        kill(monitor, SIGTERM);
        ASSERT_TRUE(WaitFor([&] { return !Alive(monitor); }, kStep));
    }

    std::string out, qoa;
};

/* A working folder named through another user's link is refused, whatever
 * folder the link leads to: that user chose where the daemon would write.
 * Nothing lands in the folder it leads to, in either mode. */
TEST_F(DaemonFolders, AWorkingFolderThroughAnotherUsersLinkIsRefused)
{
    TARN_TEST_REQUIRE_ROOT();
    const std::string target = root.dir + "/target", pub = root.dir + "/pub", via = pub + "/w";
    ASSERT_EQ(0, mkdir(target.c_str(), 0755));
    ASSERT_EQ(0, mkdir(pub.c_str(), 0755));
    ASSERT_EQ(0, chmod(pub.c_str(), 01777)); /* a shared folder, as /tmp */
    ASSERT_NO_FATAL_FAILURE(OthersLinkAt(via, target));
    for (const char *mode : {"", "-n"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args{"-d", via};
        if (*mode)
            args.push_back(mode);
        auto start = Run(args);
        ASSERT_EQ(1, start.Wait(kStep)) << ReadFile(out);
        EXPECT_NE(std::string::npos, ReadFile(out).find("tarn: the folder " + OthersLink(via) + "; not starting.\n"))
            << ReadFile(out);
        EXPECT_EQ(std::set<std::string>{}, Entries(target));
    }
}

/* What a refusal of the start's folders tells to do, done as written: a
 * shell command in its parentheses (mkdir, chmod, mv), the -d or -g it
 * names for the next start, and the mapping copied in where it says to put
 * in what the working folder needs (the test's copy is the trusted one). */
struct Advice {
    std::string shell;
    std::vector<std::string> args;
    bool mapping = false;
    bool fixed_start_args = false; /* no -d or -g named: the start's own args stay */
};

/* The word after `key` in the line, up to a space, ';', ',' or ')'. */
std::string WordAfter(const std::string &line, const std::string &key)
{
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return "";
    const size_t from = at + key.size();
    return line.substr(from, line.find_first_of(" ;,)\n", from) - from);
}

/* Where the command opened at `from` ends: its ")" outside the quotes a
 * name may be given in ('...', and bash's $'...' with its escapes). */
size_t CommandEnd(const std::string &line, size_t from)
{
    for (size_t i = from; i < line.size(); i++) {
        if (line[i] == ')')
            return i;
        if (line[i] == '\\') {
            i++; /* an escaped character, as the quote in '\'' */
        } else if (line[i] == '\'') {
            const bool escapes = i > 0 && line[i - 1] == '$';
            for (i++; i < line.size() && line[i] != '\''; i++)
                if (escapes && line[i] == '\\')
                    i++;
        }
    }
    return std::string::npos;
}

Advice ReadAdvice(const std::string &line)
{
    Advice a;
    for (const char *command : {"(mkdir -m 755 ", "(mv ", "(chmod go-w ", "(rm "}) {
        const size_t at = line.find(command);
        if (at != std::string::npos && a.shell.empty())
            a.shell = line.substr(at + 1, CommandEnd(line, at + 1) - at - 1);
    }
    if (const std::string work = WordAfter(line, "start with -d "); !work.empty())
        a.args = {"-d", work};
    if (const std::string logs = WordAfter(line, "(-g "); !logs.empty())
        a.args = {"-g", logs};
    a.fixed_start_args = a.args.empty();
    /* Only where it says to put the mapping in: a line that merely names
     * the mapping's file is no such advice. */
    a.mapping = line.find("the mapping feature_set_mapping.cfg") != std::string::npos;
    return a;
}

/* A file of root's at `at` holding `text`, then given to `owner`. */
void LayFile(const std::string &at, const std::string &text, uid_t owner = 0, mode_t mode = 0644)
{
    WriteFile(at, text);
    ASSERT_EQ(0, chown(at.c_str(), owner, owner));
    ASSERT_EQ(0, chmod(at.c_str(), mode));
}

/* Each refusal of the start's folders and of the files in them, followed
 * as it is written (the next refusal too, until none is left), leads to a
 * start; or it says plainly that the folder can not serve. `pub` stands for
 * /tmp: open to all, sticky. */
TEST_F(DaemonFolders, EachRefusalFollowedAsWrittenLeadsToAStart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the cases lay folders and files of another user (nobody), and the advice says "
                        "root's own";
    const std::string pub = root.dir + "/pub", own = root.dir + "/own", trusted = root.dir + "/mapping.trusted";
    ASSERT_EQ(0, mkdir(pub.c_str(), 0755));
    ASSERT_EQ(0, chmod(pub.c_str(), 01777));
    ASSERT_EQ(0, mkdir(own.c_str(), 0755));
    ASSERT_EQ(0, tarn_test::RunShell("cp '" + root.work + "/feature_set_mapping.cfg' '" + trusted + "'"));
    /* A working folder of root's, mode `mode`, with the mapping in it. */
    auto work = [&](const std::string &at, mode_t mode) {
        ASSERT_EQ(0, mkdir(at.c_str(), 0700));
        ASSERT_EQ(0, tarn_test::RunShell("cp '" + trusted + "' '" + at + "/feature_set_mapping.cfg'"));
        ASSERT_EQ(0, chmod(at.c_str(), mode));
    };
    /* What another user left in a folder while it was open to all. */
    auto left_by_nobody = [&](const std::string &folder, const std::vector<std::string> &names) {
        for (const std::string &name : names)
            ASSERT_NO_FATAL_FAILURE(LayFile(folder + "/" + name, "main=debug_level=0\n", kNobody));
    };
    std::vector<std::string> old_logs{root.work + "/qo_am.log"};
    for (int n = 1; n <= 6; n++)
        old_logs.push_back(root.work + "/qo_am-0" + std::to_string(n) + ".log");
    struct Case {
        const char *name;
        std::function<void()> lay;
        std::vector<std::string> args;
        std::string said; /* the refusal's start, after "tarn: the " */
        bool serves;      /* else it says the folder can not serve */
        std::vector<std::string> gone = {}; /* files the advice that follows takes away */
        std::vector<std::string> then = {}; /* the refusals' starts that follow, in order */
        std::vector<std::string> kept = {}; /* files the advice moves aside: there once it was followed */
        std::vector<std::string> env = {};  /* for every start of the case */
        std::function<void()> before_paste = [] {}; /* what another user does before the first paste */
    } const cases[] = {
        {"root's folder straight in the shared one", [&] { work(pub + "/w", 0700); }, {"-d", pub + "/w"},
         "folder " + pub + " is writable by group or others (mode 1777): it is the working folder's parent", true},
        {"a missing one straight in the shared one", [] {}, {"-d", pub + "/new"},
         "folder " + pub + " is writable by group or others (mode 1777): it would be the working folder's parent", true},
        {"open to all by mistake", [&] { work(own + "/open", 01777); }, {"-d", own + "/open"},
         "folder " + own + "/open is writable by group or others (mode 1777): the daemon can not work in it", true},
        {"open to all in the shared one", [&] { work(pub + "/open", 01777); }, {"-d", pub + "/open"},
         "folder " + pub + "/open is writable by group or others (mode 1777): the daemon can not work in it", true},
        /* Its group nobody's: the owner's private group would write as the owner. */
        {"writable by its group",
         [&] {
             work(own + "/group", 0775);
             ASSERT_EQ(0, chown((own + "/group").c_str(), static_cast<uid_t>(-1), kNobody));
         },
         {"-d", own + "/group"},
         "folder " + own + "/group is writable by group or others (mode 775): it is the working folder", true},
        {"the log folder shared", [] {}, {"-g", pub}, "folder " + pub + " is writable by group or others (mode 1777)", true},
        {"the log folder open", [&] { mkdir((own + "/logs").c_str(), 0700), chmod((own + "/logs").c_str(), 0777); },
         {"-g", own + "/logs"}, "folder " + own + "/logs is writable by group or others (mode 777)", true},
        {"guests/ open to all", [&] { mkdir((qoa + "/guests").c_str(), 0700), chmod((qoa + "/guests").c_str(), 01777); },
         {}, "folder " + qoa + "/guests is writable by group or others (mode 1777): it is the folder beside the working folder", true},
        {"the path table's folder open to all", [&] { chmod(root.work.c_str(), 01777); }, {},
         "folder " + root.work + " is writable by group or others (mode 1777): it is the path table's folder", true},
        {"the path table's folder open, another working folder", [&] {
             work(own + "/other", 0755), chmod(root.work.c_str(), 01777); },
         {"-d", own + "/other"}, "folder " + root.work + " is writable by group or others (mode 1777): it is the path table's folder",
         true},
        /* Set-group-id, its group nobody's: a log folder made in it would be
         * refused on the way. */
        {"the log folder shared by its group",
         [&] {
             mkdir((own + "/team").c_str(), 0700), chown((own + "/team").c_str(), 0, kNobody);
             chmod((own + "/team").c_str(), 02775);
         },
         {"-g", own + "/team"}, "folder " + own + "/team is writable by group or others (mode 2775)", false},
        {"the program folder open to all", [&] { chmod((root.dir + "/opt/qo_agent").c_str(), 01777); }, {},
         "folder " + root.dir + "/opt/qo_agent is writable by group or others (mode 1777): it holds what the daemon runs", false},
        /* Open to all while another user left files in it (their settings,
         * logs and names like the engine's pattern files), and a folder of
         * root's at the name the old one would be moved to: one refusal, one
         * command that moves the folder to a free name, makes it anew and
         * carries over only root's own files, by name. */
        {"the path table's folder open, another user's files in it",
         [&] {
             /* The folder made anew above holds no mapping yet. */
             ASSERT_EQ(0, tarn_test::RunShell("cp '" + trusted + "' '" + root.work + "/feature_set_mapping.cfg'"));
             ASSERT_NO_FATAL_FAILURE(LayFile(root.work + "/amgblcfg.xml", "<AmGlobalConfig/>\n"));
             chmod(root.work.c_str(), 0777);
             left_by_nobody(root.work, {"qo_am.log", "qo_am-01.log", "qo_am.ini", "qo_am.shm", "pattern.info",
                                        "mrv$ulk.999", "kyblack.999"});
             /* Earlier rows moved folders aside there: one of root's at the first name. */
             ASSERT_EQ(0, tarn_test::RunShell("rm -rf '" + root.work + ".untrusted'*"));
             ASSERT_TRUE(tarn_test::MakeFolders(root.work + ".untrusted"));
             WriteFile(root.work + ".untrusted/kept", "root's\n");
         },
         {}, "folder " + root.work + " is writable by group or others (mode 777), and 5 more folders and files (below): "
             "mend them all at once (mv -T " + root.work + " " + root.work + ".untrusted.1 && mkdir -m 755 " + root.work +
             " && { mv -t " + root.work + " " + root.work + ".untrusted.1/amgblcfg.xml " + root.work +
             ".untrusted.1/feature_set_mapping.cfg || :; }); not starting.",
         true, {root.work + "/qo_am.ini", root.work + "/pattern.info", root.work + "/mrv$ulk.999",
                root.work + "/kyblack.999", root.work + ".untrusted/am"},
         {},
         {root.work + "/amgblcfg.xml", root.work + ".untrusted/kept", root.work + ".untrusted.1/qo_am.log",
          root.work + ".untrusted.1/qo_am-01.log", root.work + ".untrusted.1/mrv$ulk.999",
          root.work + ".untrusted.1/qo_am.ini"}},
        {"the log folder open, another user's logs in it",
         [&] {
             mkdir((own + "/glogs").c_str(), 0700), chmod((own + "/glogs").c_str(), 0777);
             left_by_nobody(own + "/glogs", {"qo_am.log", "qo_am-01.log"});
         },
         {"-g", own + "/glogs"}, "folder " + own + "/glogs is writable by group or others (mode 777), and 2 more "
             "folders and files (below): mend them all at once (mv -T " + own + "/glogs " + own + "/glogs.untrusted && "
             "mkdir -m 755 " + own + "/glogs); not starting.",
         true, {own + "/glogs/qo_am-01.log"}, {},
         /* The logs are the operator's history: moved aside, never removed. */
         {own + "/glogs.untrusted/qo_am-01.log", own + "/glogs.untrusted/qo_am.log"}},
        /* Another user's hard link to a file of root's passes owner and mode. */
        {"a file of root's with two names",
         [&] {
             LayFile(root.work + "/qo_am.ini", "main=debug_level=5\n");
             ASSERT_EQ(0, ::link((root.work + "/qo_am.ini").c_str(), (root.dir + "/second.ini").c_str()));
         },
         {}, "file " + root.work + "/qo_am.ini is a file of 2 names: replace it with one of root's own: move it aside (mv " +
             root.work + "/qo_am.ini " + root.work + "/qo_am.ini.untrusted)",
         true, {root.work + "/qo_am.ini"}, {}, {}, {kHardlinksOpen}},
        /* The mapping is no one's to write by hand: moved aside, a trusted
         * copy takes its place, else no start serves. */
        {"the mapping another user's",
         [&] {
             ASSERT_EQ(0, tarn_test::RunShell("cp '" + trusted + "' '" + root.work + "/feature_set_mapping.cfg'"));
             ASSERT_EQ(0, chown((root.work + "/feature_set_mapping.cfg").c_str(), kNobody, kNobody));
         },
         {}, "file " + root.work + "/feature_set_mapping.cfg is owned by another user (uid 65534): remove it (rm " +
             root.work + "/feature_set_mapping.cfg), then put a trusted copy of the mapping",
         true},
        {"the mapping hard-linked for a backup",
         [&] {
             ASSERT_EQ(0, ::link((root.work + "/feature_set_mapping.cfg").c_str(), (root.dir + "/mapping.bak").c_str()));
         },
         {}, "file " + root.work + "/feature_set_mapping.cfg is a file of 2 names", true, {}, {}, {}, {kHardlinksOpen}},
        {"the log folder another user's",
         [&] {
             mkdir((own + "/theirs").c_str(), 0755), chown((own + "/theirs").c_str(), kNobody, kNobody);
         },
         {"-g", own + "/theirs"},
         "folder " + own + "/theirs is owned by another user (uid 65534): it is the log folder given (-g), which holds "
         "the daemon's logs; replace it with a new one of root's own (mv -T " + own + "/theirs " + own +
             "/theirs.untrusted && mkdir -m 755 " + own + "/theirs): nothing in the old one is the daemon's own to "
             "carry over",
         true},
        /* A folder can not be laid anew as a log: moved aside as advised. */
        {"a folder at the log's name",
         [&] {
             ASSERT_EQ(0, tarn_test::RunShell("rm -rf '" + root.work + "/qo_am.log' '" + root.work + "/qo_am.log.untrusted'"));
             ASSERT_EQ(0, mkdir((root.work + "/qo_am.log").c_str(), 0755));
         },
         {},
         "file " + root.work + "/qo_am.log is not a regular file (a folder): move it aside (mv " + root.work +
             "/qo_am.log " + root.work + "/qo_am.log.untrusted); the start makes a new log",
         true, {}, {}, {root.work + "/qo_am.log.untrusted"}},
        {"a file of root's others may write", [&] { LayFile(root.work + "/qo_am.pid", "1\n", 0, 0646); }, {},
         "file " + root.work + "/qo_am.pid is writable by group or others (mode 646): remove it (rm " + root.work +
             "/qo_am.pid); the start makes a new one",
         true},
        {"a folder at the pid file", [&] { ASSERT_EQ(0, mkdir((root.work + "/qo_am.pid").c_str(), 0755)); }, {},
         "file " + root.work + "/qo_am.pid is not a regular file (a folder): move it aside (mv " + root.work +
             "/qo_am.pid " + root.work + "/qo_am.pid.untrusted); the start makes a new one",
         true},
        /* Seven old logs others may write: one refusal, one command. */
        {"seven old logs others may write",
         [&] {
             /* An earlier row moved a folder aside at the log's first free name. */
             ASSERT_EQ(0, tarn_test::RunShell("rm -rf '" + root.work + "/qo_am.log.untrusted'"));
             for (const std::string &log : old_logs)
                 ASSERT_NO_FATAL_FAILURE(LayFile(log, "old\n", 0, 0666));
         },
         {}, "file " + old_logs[1] + " is writable by group or others (mode 666), and 6 more files (below): mend them all "
             "at once (" + [&] {
                 std::string all;
                 for (const std::string &log : {old_logs[1], old_logs[2], old_logs[3], old_logs[4], old_logs[5],
                                                old_logs[6], old_logs[0]})
                     all += (all.empty() ? "mv " : " && mv ") + log + " " + log + ".untrusted";
                 return all;
             }() + "); not starting.",
         true, {old_logs.begin() + 1, old_logs.end()}, {}, [&] {
             std::vector<std::string> aside;
             for (const std::string &log : old_logs)
                 aside.push_back(log + ".untrusted");
             return aside;
         }()},
        /* Another user names what they leave: pasted, the advice must move
         * the file and run nothing of its name. */
        {"a log named with shell code",
         [&] { LayFile(root.work + "/qo_am-guest-$(touch PWNED)`touch PWNED`'.log", "old\n", kNobody, 0644); },
         {}, "file " + root.work + "/qo_am-guest-$(touch PWNED)`touch PWNED`'.log is owned by another user (uid 65534)",
         true, {root.work + "/qo_am-guest-$(touch PWNED)`touch PWNED`'.log",
                root.work + "/qo_am-guest-$(touch PWNED)`touch PWNED`'.log.untrusted"}, {}, {"!PWNED"}},
        /* The files the daemon opens by name that the start once left out. */
        {"the command channel's key another user's",
         [&] { LayFile(root.work + "/qoa_symm.key", std::string(32, 'k'), kNobody, 0600); }, {},
         "file " + root.work + "/qoa_symm.key is owned by another user (uid 65534): remove it (rm " + root.work +
             "/qoa_symm.key), then put the agent's own key at " + root.work + "/qoa_symm.key",
         true, {root.work + "/qoa_symm.key", root.work + "/qoa_symm.key.untrusted"}},
        {"a guest's stored document another user's",
         [&] {
             ASSERT_TRUE(tarn_test::MakeFolders(qoa + "/guests/1111-2222"));
             LayFile(qoa + "/guests/1111-2222/amvmcfg.xml", "<AmVmConfig/>\n", kNobody);
         },
         {}, "file " + qoa + "/guests/1111-2222/amvmcfg.xml is owned by another user (uid 65534): remove it (rm " + qoa +
             "/guests/1111-2222/amvmcfg.xml), then write " + qoa + "/guests/1111-2222/amvmcfg.xml anew",
         true, {qoa + "/guests/1111-2222/amvmcfg.xml", qoa + "/guests/1111-2222/amvmcfg.xml.untrusted"}},
        {"a pattern file another user's",
         [&] {
             ASSERT_TRUE(tarn_test::MakeFolders(qoa + "/patterns"));
             LayFile(qoa + "/patterns/zenta.ptn", "pattern\n", kNobody);
         },
         {}, "file " + qoa + "/patterns/zenta.ptn is owned by another user (uid 65534): remove it (rm " + qoa +
             "/patterns/zenta.ptn), then put a trusted copy of " + qoa + "/patterns/zenta.ptn in its place",
         true, {qoa + "/patterns/zenta.ptn", qoa + "/zenta.ptn.untrusted"}},
        /* Read whole by what reads them: a FIFO there would hold the start,
         * a device swell it. */
        {"another user's FIFO at the engines' table",
         [&] {
             ASSERT_EQ(0, mkfifo((root.work + "/engines.xml").c_str(), 0600));
             ASSERT_EQ(0, lchown((root.work + "/engines.xml").c_str(), kNobody, kNobody));
         },
         {}, "file " + root.work + "/engines.xml is not a regular file (a FIFO): remove it (rm " + root.work +
             "/engines.xml)",
         true, {root.work + "/engines.xml"}},
        {"root's link to /dev/zero at the table dt.ini",
         [&] { ASSERT_EQ(0, symlink("/dev/zero", (root.work + "/dt.ini").c_str())); }, {},
         "file " + root.work + "/dt.ini is not a regular file (a character device): remove it (rm " + root.work +
             "/dt.ini)",
         true, {root.work + "/dt.ini"}},
        /* Root's own link at a fixed name, whose way leads through another
         * user's folder: the link goes, what it leads to stays. */
        {"the settings file a link through another user's folder",
         [&] {
             ASSERT_EQ(0, mkdir((pub + "/nbd").c_str(), 0755));
             ASSERT_EQ(0, chown((pub + "/nbd").c_str(), kNobody, kNobody));
             WriteFile(pub + "/nbd/qo_am.ini", "main=debug_level=0\n");
             ASSERT_EQ(0, symlink((pub + "/nbd/qo_am.ini").c_str(), (root.work + "/qo_am.ini").c_str()));
         },
         {}, "link " + root.work + "/qo_am.ini leads through " + pub + "/nbd, which is owned by another user (uid "
             "65534): remove the link (rm " + root.work + "/qo_am.ini), not what it leads to, then write " +
             root.work + "/qo_am.ini anew with only what you trust of it; not starting.",
         true, {root.work + "/qo_am.ini"}, {}, {pub + "/nbd/qo_am.ini"}},
        /* Another user's guest folder with their document in it: the folder
         * is named, with one command, and moved out of guests/. */
        {"a guest's folder another user's",
         [&] {
             ASSERT_TRUE(tarn_test::MakeFolders(qoa + "/guests"));
             ASSERT_EQ(0, mkdir((qoa + "/guests/3333-4444").c_str(), 0700));
             ASSERT_EQ(0, chown((qoa + "/guests/3333-4444").c_str(), kNobody, kNobody));
             LayFile(qoa + "/guests/3333-4444/amvmcfg.xml", "<AmVmConfig/>\n", kNobody);
         },
         {}, "folder " + qoa + "/guests/3333-4444 is owned by another user (uid 65534), and 1 more file (below): mend "
             "them all at once (mv -T " + qoa + "/guests/3333-4444 " + qoa + "/3333-4444.untrusted && mkdir -m 700 " +
             qoa + "/guests/3333-4444); not starting.",
         true, {qoa + "/guests/3333-4444/amvmcfg.xml"}, {}, {qoa + "/3333-4444.untrusted/amvmcfg.xml"}},
        /* A guest's folder given to another user whole (chown -R): its
         * quarantine entries are not carried, and the line says what that
         * means for restore and delete. */
        {"a guest's folder with its store given to another user",
         [&] {
             ASSERT_TRUE(tarn_test::MakeFolders(qoa + "/guests/5555-6666/quarantined"));
             for (const char *name : {"e1.qtn", "e1.inf", "e2.qtn", "e2.inf"})
                 LayFile(qoa + "/guests/5555-6666/quarantined/" + name, "x\n", 0, 0600);
             ASSERT_EQ(0, tarn_test::RunShell("chown -R 65534:65534 '" + qoa + "/guests/5555-6666'"));
         },
         {}, "folder " + qoa + "/guests/5555-6666 is owned by another user (uid 65534): it is a guest's folder, which "
             "holds its stored document and its quarantine store; replace it with a new one of root's own (mv -T " +
             qoa + "/guests/5555-6666 " + qoa + "/5555-6666.untrusted && mkdir -m 700 " + qoa + "/guests/5555-6666): "
             "nothing in the old one is the daemon's own to carry over; 2 quarantine entries of its store, not root's "
             "own, stay behind in " + qoa + "/5555-6666.untrusted: restore and delete answer them as missing (404) "
             "from then on; not starting.",
         true, {}, {}, {qoa + "/5555-6666.untrusted/quarantined/e1.qtn"}},
        /* Root's own settings, only too large to read whole; a folder at the
         * name it would be moved to is not moved into. */
        {"root's own settings file over its bound",
         [&] {
             ASSERT_EQ(0, tarn_test::RunShell("rm -rf '" + root.work + "/qo_am.ini.untrusted'*"));
             ASSERT_EQ(0, mkdir((root.work + "/qo_am.ini.untrusted").c_str(), 0755));
             ASSERT_NO_FATAL_FAILURE(LayFile(root.work + "/qo_am.ini", "main=debug_level=5\n"));
             ASSERT_EQ(0, truncate((root.work + "/qo_am.ini").c_str(), 2 << 20));
         },
         {}, "file " + root.work + "/qo_am.ini is larger than 1048576 bytes: it is too large for the daemon to read; "
             "move it aside (mv " + root.work + "/qo_am.ini " + root.work + "/qo_am.ini.untrusted.1) and put in its "
             "place a copy of it trimmed to 1048576 bytes; not starting.",
         true, {root.work + "/qo_am.ini", root.work + "/qo_am.ini.untrusted/qo_am.ini"}, {},
         {root.work + "/qo_am.ini.untrusted.1"}},
        /* Another user's is removed by the start; root's own that others
         * may write is left to the operator, as the agent writes it. */
        {"the agent's version file others may write",
         [&] { ASSERT_NO_FATAL_FAILURE(LayFile(root.work + "/qo_agent.version", "20.0\n", 0, 0666)); }, {},
         "file " + root.work + "/qo_agent.version is writable by group or others (mode 666): remove it (rm " + root.work +
             "/qo_agent.version); the agent writes it anew with its global settings (command 1); not starting.",
         true, {root.work + "/qo_agent.version"}},
        /* Two folders whose advice is a command each: one refusal. */
        {"guests/ and patterns/ open to all",
         [&] {
             /* The guest folder an earlier row made anew is not this row's. */
             ASSERT_EQ(0, tarn_test::RunShell("rm -rf '" + qoa + "/guests/5555-6666'"));
             ASSERT_EQ(0, chmod((qoa + "/guests").c_str(), 01777));
             ASSERT_EQ(0, chmod((qoa + "/patterns").c_str(), 01777));
         },
         /* The guests' folders of earlier rows, root's, go along whole. */
         {}, "folder " + qoa + "/guests is writable by group or others (mode 1777), and 1 more folder (below): mend "
             "them all at once (mv -T " + qoa + "/guests " + qoa + "/guests.untrusted.1 && mkdir -m 755 " + qoa +
             "/guests && { mv -T " + qoa + "/guests.untrusted.1/1111-2222 " + qoa + "/guests/1111-2222 || :; } && "
             "{ mv -T " + qoa + "/guests.untrusted.1/3333-4444 " + qoa + "/guests/3333-4444 || :; } && mv -T " + qoa +
             "/patterns " + qoa +
             "/patterns.untrusted && mkdir -m 755 " + qoa + "/patterns); not starting.",
         true},
        /* A guest's store found open: made anew, its entries carried as
         * pairs, only where both are root's own (a record missing is none
         * to judge); the others stay behind, counted. */
        {"a guest's store open to all",
         [&] {
             const std::string s = qoa + "/guests/7777-8888/quarantined";
             ASSERT_TRUE(tarn_test::MakeFolders(s, 0700));
             for (const char *name : {"e1.qtn", "e1.inf", "e4.qtn", "e3.qtn"})
                 ASSERT_NO_FATAL_FAILURE(LayFile(s + "/" + name, "x\n", 0, 0600));
             for (const char *name : {"e2.qtn", "e2.inf", "e3.inf"})
                 ASSERT_NO_FATAL_FAILURE(LayFile(s + "/" + name, "x\n", kNobody, 0600));
             ASSERT_EQ(0, chmod(s.c_str(), 0777));
         },
         {}, [&] {
             const std::string s = qoa + "/guests/7777-8888/quarantined";
             return "folder " + s + " is writable by group or others (mode 777): it is a guest's quarantine store, "
                    "which holds the copies of the files quarantined and their records; replace it with a new one of "
                    "root's own and carry over, each by its name, only the daemon's own files of the old one (mv -T " +
                    s + " " + s + ".untrusted && mkdir -m 700 " + s + " && { mv -t " + s + " " + s +
                    ".untrusted/e1.inf " + s + ".untrusted/e1.qtn " + s + ".untrusted/e4.qtn || :; }); a file not found at "
                    "its name then stays behind in " + s + ".untrusted; 2 quarantine "
                    "entries of its store, not root's own, stay behind in " + s + ".untrusted: restore and delete "
                    "answer them as missing (404) from then on; not starting.";
         }(),
         true,
         {qoa + "/guests/7777-8888/quarantined/e2.qtn", qoa + "/guests/7777-8888/quarantined/e3.qtn",
          qoa + "/guests/7777-8888/quarantined/e3.inf"},
         {},
         {qoa + "/guests/7777-8888/quarantined/e1.qtn", qoa + "/guests/7777-8888/quarantined/e1.inf",
          qoa + "/guests/7777-8888/quarantined/e4.qtn", qoa + "/guests/7777-8888/quarantined.untrusted/e2.qtn",
          qoa + "/guests/7777-8888/quarantined.untrusted/e3.qtn"}},
        {"a guest's store another user's",
         [&] {
             const std::string s = qoa + "/guests/9999-0000/quarantined";
             ASSERT_TRUE(tarn_test::MakeFolders(s, 0700));
             for (const char *name : {"e1.qtn", "e1.inf"})
                 ASSERT_NO_FATAL_FAILURE(LayFile(s + "/" + name, "x\n", 0, 0600));
             ASSERT_EQ(0, chown(s.c_str(), kNobody, kNobody));
         },
         {}, "folder " + qoa + "/guests/9999-0000/quarantined is owned by another user (uid 65534): it is a guest's "
             "quarantine store",
         true, {}, {},
         {qoa + "/guests/9999-0000/quarantined/e1.qtn", qoa + "/guests/9999-0000/quarantined/e1.inf",
          qoa + "/guests/9999-0000/quarantined.untrusted"}},
        /* Another user swaps an entry's record and backup in an open store
         * for their own (a record naming where a restore writes, a folder)
         * after the refusal and before its paste: the mv carries what
         * stands at the names then. The next start names them, and removes
         * them by name: a link inside the folder takes nothing with it. */
        {"a guest's store open to all, its entries swapped before the paste",
         [&] {
             const std::string s = qoa + "/guests/4444-5555/quarantined";
             ASSERT_TRUE(tarn_test::MakeFolders(s, 0700));
             for (const char *name : {"e1.qtn", "e1.inf"})
                 ASSERT_NO_FATAL_FAILURE(LayFile(s + "/" + name, "x\n", 0, 0600));
             ASSERT_NO_FATAL_FAILURE(LayFile(root.dir + "/victim", "root's\n", 0, 0600));
             ASSERT_EQ(0, chmod(s.c_str(), 0777));
         },
         {}, "folder " + qoa + "/guests/4444-5555/quarantined is writable by group or others (mode 777)", true,
         {qoa + "/guests/4444-5555/quarantined/e1.inf", qoa + "/guests/4444-5555/quarantined/e1.qtn"},
         {"file " + qoa + "/guests/4444-5555/quarantined/e1.inf is owned by another user (uid 65534), and 1 more "
          "file (below): mend them all at once (rm " + qoa + "/guests/4444-5555/quarantined/e1.inf && rm -r "
          "--one-file-system " + qoa + "/guests/4444-5555/quarantined/e1.qtn)"},
         {qoa + "/guests/4444-5555/quarantined.untrusted/k1", qoa + "/guests/4444-5555/quarantined.untrusted/k2",
          root.dir + "/victim"},
         {},
         [&] {
             const std::string s = qoa + "/guests/4444-5555/quarantined";
             ASSERT_EQ(0, rename((s + "/e1.inf").c_str(), (s + "/k2").c_str()));
             ASSERT_NO_FATAL_FAILURE(LayFile(s + "/e1.inf", "/etc/cron.d/x\n", kNobody, 0644));
             ASSERT_EQ(0, rename((s + "/e1.qtn").c_str(), (s + "/k1").c_str()));
             ASSERT_EQ(0, mkdir((s + "/e1.qtn").c_str(), 0777));
             ASSERT_EQ(0, chmod((s + "/e1.qtn").c_str(), 0777));
             ASSERT_EQ(0, symlink((root.dir + "/victim").c_str(), (s + "/e1.qtn/l").c_str()));
             ASSERT_EQ(0, lchown((s + "/e1.qtn/l").c_str(), kNobody, kNobody));
             ASSERT_EQ(0, chown((s + "/e1.qtn").c_str(), kNobody, kNobody));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.said.find(" is a file of 2 names") != std::string::npos && !NamesCount::Counted(c.name))
            continue;
        ASSERT_NO_FATAL_FAILURE(c.lay());
        std::vector<std::string> env{"QOA_ROOT=" + root.dir};
        env.insert(env.end(), c.env.begin(), c.env.end());
        tarn_test::ProgramResult refused = tarn_test::RunProgram(link, c.args, env);
        ASSERT_EQ(1, refused.status) << refused.out << refused.err;
        size_t at = refused.err.find("tarn: the " + c.said);
        ASSERT_NE(std::string::npos, at) << refused.err;
        std::string line = refused.err.substr(at, refused.err.find('\n', at) - at);
        if (!c.serves) {
            EXPECT_NE(std::string::npos, line.find("it can not serve")) << line;
            chmod((root.dir + "/opt/qo_agent").c_str(), 0755);
            continue;
        }
        /* The run scripts' judgement of the root (no -d, no -g: they give
         * none) is the daemon's whole refusal, line for line. */
        if (c.args.empty()) {
            const std::string bin = TARN_BIN;
            const tarn_test::ProgramResult check = tarn_test::RunProgram(
                bin.substr(0, bin.rfind('/')) + "/tarn_folder_check", {"start", root.dir}, env);
            EXPECT_NE(0, check.status) << check.out << check.err;
            std::string said;
            for (size_t from = 0, to; (to = check.out.find('\n', from)) != std::string::npos; from = to + 1)
                said += "tarn: " + check.out.substr(from, to + 1 - from);
            EXPECT_NE(std::string::npos, refused.err.find(said)) << said << "\n" << refused.err;
        }
        std::vector<std::string> args = c.args;
        /* A refusal per thing left to mend, each on a line of its own. */
        size_t step = 0;
        for (; step < 8 && refused.status != 0; step++) {
            SCOPED_TRACE(line);
            ASSERT_EQ(1, refused.status) << refused.out << refused.err;
            if (step > 0 && step <= c.then.size()) {
                EXPECT_EQ(0u, line.find("tarn: the " + c.then[step - 1])) << line;
            }
            const Advice a = ReadAdvice(line);
            ASSERT_FALSE(a.shell.empty() && a.args.empty()) << "nothing to do in: " << line;
            if (step == 0) {
                ASSERT_NO_FATAL_FAILURE(c.before_paste());
            }
            if (!a.shell.empty()) {
                ASSERT_EQ(0, tarn_test::RunShell(a.shell)) << a.shell;
            }
            if (!a.fixed_start_args)
                args = a.args;
            if (a.mapping) {
                const std::string into = args.size() == 2 && args[0] == "-d" ? args[1] : root.work;
                ASSERT_EQ(0, tarn_test::RunShell("cp '" + trusted + "' '" + into + "/feature_set_mapping.cfg'"));
            }
            refused = tarn_test::RunProgram(link, args, env);
            at = refused.err.find("tarn: the ");
            line = at == std::string::npos ? "" : refused.err.substr(at, refused.err.find('\n', at) - at);
        }
        ASSERT_EQ(0, refused.status) << "after " << line << "\n" << refused.out << refused.err;
        EXPECT_EQ(std::string::npos, refused.err.find("tarn: the ")) << refused.err;
        EXPECT_EQ(c.then.size() + 1, step) << "refusals followed";
        for (const std::string &file : c.gone)
            EXPECT_FALSE(tarn_test::FileExists(file)) << file;
        for (const std::string &file : c.kept) {
            if (file[0] == '!')
                EXPECT_FALSE(tarn_test::FileExists(file.substr(1))) << "made by pasting the advice: " << file;
            else
                EXPECT_TRUE(tarn_test::FileExists(file)) << file;
        }
        ASSERT_NO_FATAL_FAILURE(Stop());
    }
}

/* A lock another user lays and holds in a folder found open is no daemon's,
 * whatever its program is called: only root or the daemon's user can run
 * one there. The folder is replaced as if no lock were there, the lock
 * file left behind with the rest; guests/, where no daemon works, alike.
 * A daemon of root's running in the folder is stopped first. */
TEST_F(DaemonFolders, AnotherUsersLockInAFolderFoundOpenWithholdsNothing)
{
    TARN_TEST_REQUIRE_ROOT();
    /* Nobody reaches the root's folders, as a user of the machine would. */
    ASSERT_EQ(0, chmod(root.dir.c_str(), 0755));
    const std::vector<std::string> env{"QOA_ROOT=" + root.dir};
    struct Case {
        std::string folder, role;
    } const cases[] = {
        {root.work, "it is the path table's folder"},
        {qoa + "/guests", "it is the folder beside the working folder that holds the guests' folders"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        ASSERT_TRUE(tarn_test::MakeFolders(c.folder));
        ASSERT_EQ(0, chmod(c.folder.c_str(), 0777));
        const std::string lock = c.folder + "/.tarn.lock";
        ASSERT_NO_FATAL_FAILURE(LayFile(lock, "", kNobody, 0600));
        tarn_test::Holder holder(
            [&] {
                prctl(PR_SET_NAME, "tarn");
                return std::string(tarn_test::OpenAndFlock(lock) ? "h" : "n");
            },
            kNobody);
        ASSERT_EQ("h", holder.Answer());
        const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, {}, env);
        ASSERT_EQ(1, refused.status) << refused.out << refused.err;
        const size_t at = refused.err.find("tarn: the folder " + c.folder + " is writable by group or others (mode 777)");
        ASSERT_NE(std::string::npos, at) << refused.err;
        const std::string line = refused.err.substr(at, refused.err.find('\n', at) - at);
        EXPECT_NE(std::string::npos, line.find(c.role)) << line;
        EXPECT_NE(std::string::npos, line.find("; replace it with a new one of root's own")) << line;
        EXPECT_EQ(std::string::npos, refused.err.find("stop it")) << refused.err;
        const Advice a = ReadAdvice(line);
        ASSERT_EQ(0u, a.shell.find("mv -T " + c.folder + " " + c.folder + ".untrusted && ")) << line;
        ASSERT_EQ(0, tarn_test::RunShell(a.shell)) << a.shell;
        EXPECT_FALSE(tarn_test::FileExists(lock)) << "the lock file is not carried";
        EXPECT_TRUE(tarn_test::FileExists(c.folder + ".untrusted/.tarn.lock"));
        const tarn_test::ProgramResult started = tarn_test::RunProgram(link, {}, env);
        ASSERT_EQ(0, started.status) << started.out << started.err;
        ASSERT_NO_FATAL_FAILURE(Stop());
    }
    /* Root's daemon running there: moved aside, its folder would be made
     * anew under it for a second one. */
    const tarn_test::ProgramResult started = tarn_test::RunProgram(link, {}, env);
    ASSERT_EQ(0, started.status) << started.out << started.err;
    ASSERT_EQ(0, chmod(root.work.c_str(), 0777));
    const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, {}, env);
    ASSERT_EQ(0, chmod(root.work.c_str(), 0755));
    EXPECT_EQ(1, refused.status);
    EXPECT_NE(std::string::npos, refused.err.find("a process holds its lock (" + root.work + "/.tarn.lock, pid "))
        << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find(", uid 0)), as a daemon working in it does: stop it")) << refused.err;
    EXPECT_EQ(std::string::npos, refused.err.find("mv -T")) << refused.err;
    ASSERT_NO_FATAL_FAILURE(Stop());
}

/* What stands at the name of a file the daemon makes (state, pid, version,
 * pattern.info, the dumps) and is not its own regular file is settled before
 * the fork: a folder, which can not be laid anew, is refused with a line and
 * one command for all (a daemon-mode start no longer ends "without serving"
 * for a folder at the state file); a FIFO, root's link to one, another
 * user's FIFO or file is removed with a line, and the daemon lays its own. */
TEST_F(DaemonFolders, WhatStandsAtAFileTheDaemonMakesIsSettledBeforeTheFork)
{
    /* In the table's order, as the refusal names them. */
    const std::vector<std::string> made{"qo_am.shm",   "qo_am.pid",    "qo_agent.version",
                                        "dt_kydt.dbg", "pattern.info", "modules.dmp"};
    const std::string elsewhere = root.dir + "/fifo";
    ASSERT_EQ(0, mkfifo(elsewhere.c_str(), 0644));
    std::string command;
    for (const std::string &name : made) {
        const std::string at = root.work + "/" + name;
        ASSERT_EQ(0, mkdir(at.c_str(), 0755)) << at;
        /* Another user's folder as well as root's slips: theirs is
         * removed by its name, never kept in root's folder. */
        const bool theirs = name == "modules.dmp" && geteuid() == 0;
        if (theirs) {
            ASSERT_EQ(0, chown(at.c_str(), kNobody, kNobody));
        }
        command += std::string(command.empty() ? "" : " && ") +
                   (theirs ? "rm -r --one-file-system " + at : "mv " + at + " " + at + ".untrusted");
    }
    auto refused = Run({});
    ASSERT_EQ(1, refused.Wait(kStep)) << ReadFile(out);
    const std::string said = ReadFile(out);
    EXPECT_NE(std::string::npos, said.find("tarn: the file " + root.work + "/qo_am.shm is not a regular file (a "
                                           "folder), and 5 more files (below): mend them all at once"))
        << said;
    EXPECT_NE(std::string::npos, said.find("mend them all at once (" + command + ")")) << said;
    EXPECT_EQ(std::string::npos, said.find("without serving")) << said;
    for (const std::string &name : made)
        ASSERT_EQ(0, rename((root.work + "/" + name).c_str(), (root.work + "/" + name + ".untrusted").c_str()));

    /* Each kind at some of the names, all in one start. */
    enum Kind { fifo, link_to_fifo, theirs_fifo, theirs_file };
    const char *const kinds[] = {"a FIFO", "root's link to a FIFO", "another user's FIFO", "another user's file"};
    const bool root_user = geteuid() == 0;
    if (!root_user)
        std::printf("rows of another user's FIFO and file left out: they need root\n");
    std::vector<std::pair<std::string, Kind>> laid;
    for (size_t i = 0; i < made.size(); i++) {
        const Kind kind = Kind(i % (root_user ? 4 : 2));
        const std::string at = root.work + "/" + made[i];
        SCOPED_TRACE(made[i] + ", " + kinds[kind]);
        if (kind == link_to_fifo) {
            ASSERT_EQ(0, symlink(elsewhere.c_str(), at.c_str()));
        } else if (kind == theirs_file) {
            ASSERT_NO_FATAL_FAILURE(LayFile(at, "1\n", kNobody));
        } else {
            ASSERT_EQ(0, mkfifo(at.c_str(), 0644));
            if (kind == theirs_fifo) {
                ASSERT_EQ(0, lchown(at.c_str(), kNobody, kNobody));
            }
        }
        laid.push_back({made[i], kind});
    }
    auto start = Run({});
    ASSERT_EQ(0, start.Wait(kStep)) << ReadFile(out);
    const std::string lines = ReadFile(out);
    for (const auto &[name, kind] : laid) {
        SCOPED_TRACE(name + ", " + kinds[kind]);
        const std::string at = root.work + "/" + name;
        EXPECT_NE(std::string::npos, lines.find("tarn: " + at + " is ")) << lines;
        EXPECT_NE(std::string::npos, lines.find(at + (kind == theirs_file ? " is owned by another user (uid 65534)"
                                                                             : " is not a regular file (a FIFO)") +
                                                (name == "qo_agent.version"
                                                     ? ": removed; the agent writes it anew with its global settings "
                                                       "(command 1).\n"
                                                     : ": removed; the daemon lays its own file there.\n")))
            << lines;
        struct stat st;
        if (lstat(at.c_str(), &st) == 0) {
            EXPECT_TRUE(S_ISREG(st.st_mode)) << "still there";
            EXPECT_EQ(geteuid(), st.st_uid) << "still there";
        }
    }
    /* The daemon writes its own files at the names it makes at its start. */
    struct stat st;
    ASSERT_EQ(0, lstat((root.work + "/qo_am.pid").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(0, lstat(elsewhere.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "what root's link led to is left";
    ASSERT_NO_FATAL_FAILURE(Stop());
}

/* A link at the name of a file the daemon makes, of anyone's and to
 * anything (a file of root's that would pass, a FIFO, a device, a folder),
 * is removed itself before the fork: what it leads to is never written,
 * moved, removed nor refused as a folder, and the daemon lays its own file
 * at the name. Each name meets each kind over the rounds. */
TEST_F(DaemonFolders, ALinkAtAFileTheDaemonMakesIsRemovedNotWhatItLeadsTo)
{
    const std::vector<std::string> made{"qo_am.pid",   "qo_am.shm",    "qo_agent.version",
                                        "dt_kydt.dbg", "pattern.info", "modules.dmp"};
    struct Target {
        const char *kind;
        std::string path;
    };
    std::vector<Target> targets{{"a file of the test's own", root.dir + "/shadow"},
                                {"a FIFO", root.dir + "/fifo"},
                                {"a folder", root.dir + "/folder"}};
    WriteFile(targets[0].path, "the test's own secret\n");
    ASSERT_EQ(0, chmod(targets[0].path.c_str(), 0600));
    ASSERT_EQ(0, mkfifo(targets[1].path.c_str(), 0644));
    ASSERT_TRUE(tarn_test::MakeFolders(targets[2].path));
    WriteFile(targets[2].path + "/inside", "kept\n");
    /* A character device of the test's own, never the system's. */
    if (geteuid() == 0) {
        const std::string device = root.dir + "/null";
        ASSERT_EQ(0, mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3))) << strerror(errno);
        targets.push_back({"a character device", device});
    } else {
        std::printf("rows of a link to a character device left out: making one needs root\n");
    }
    struct Seen {
        struct stat st;
        std::string text;
    };
    auto look = [](const Target &t) {
        Seen s{};
        EXPECT_EQ(0, lstat(t.path.c_str(), &s.st)) << t.path;
        s.text = S_ISREG(s.st.st_mode) ? ReadFile(t.path) : S_ISDIR(s.st.st_mode) ? ReadFile(t.path + "/inside") : "";
        return s;
    };
    std::vector<Seen> before;
    for (const Target &t : targets)
        before.push_back(look(t));
    for (size_t round = 0; round < targets.size(); round++) {
        for (size_t i = 0; i < made.size(); i++) {
            const Target &t = targets[(i + round) % targets.size()];
            ASSERT_EQ(0, symlink(t.path.c_str(), (root.work + "/" + made[i]).c_str()));
        }
        auto start = Run({});
        ASSERT_EQ(0, start.Wait(kStep)) << ReadFile(out);
        const std::string lines = ReadFile(out);
        for (size_t i = 0; i < made.size(); i++) {
            const std::string at = root.work + "/" + made[i];
            SCOPED_TRACE(made[i] + " -> " + targets[(i + round) % targets.size()].kind);
            const size_t line = lines.find("tarn: " + at + " ");
            ASSERT_NE(std::string::npos, line) << lines;
            EXPECT_NE(std::string::npos, lines.substr(line, lines.find('\n', line) - line).find(": removed; ")) << lines;
            struct stat st;
            if (lstat(at.c_str(), &st) == 0) {
                EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is still there";
                EXPECT_EQ(geteuid(), st.st_uid);
            }
        }
        struct stat st;
        for (const char *laid : {"qo_am.pid", "qo_am.shm"}) {
            ASSERT_EQ(0, lstat((root.work + "/" + laid).c_str(), &st)) << laid;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << laid;
        }
        for (size_t k = 0; k < targets.size(); k++) {
            SCOPED_TRACE(targets[k].kind);
            const Seen now = look(targets[k]);
            EXPECT_EQ(before[k].st.st_ino, now.st.st_ino) << "moved or laid anew";
            EXPECT_EQ(before[k].st.st_mode, now.st.st_mode);
            EXPECT_EQ(before[k].st.st_rdev, now.st.st_rdev);
            EXPECT_EQ(before[k].st.st_size, now.st.st_size) << "written into";
            EXPECT_EQ(before[k].text, now.text);
        }
        ASSERT_NO_FATAL_FAILURE(Stop());
        for (const std::string &name : made)
            unlink((root.work + "/" + name).c_str());
    }
}

/* The commands a refusal printed by tarn_folder_check start gives, in its
 * first line's parentheses. */
std::string FirstCommand(const std::string &printed)
{
    return ReadAdvice(printed.substr(0, printed.find('\n'))).shell;
}

/* Another user's file of a name near the file system's bound (250 bytes),
 * in a working folder or patterns/ open to all or closed, ends neither the
 * daemon's start nor tarn_folder_check's in a search for a free name: each
 * ends with its refusal well within the deadline (a process still running
 * at it fails the row), and the pasted advice, with the aside name it
 * gives, is done and leads to a root that passes. */
TEST_F(DaemonFolders, NoNameHangsTheStartNorItsCheck)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the rows lay a file of another user (nobody)";
    const std::string name = "qo_am-guest-" + std::string(234, 'a') + ".log";
    ASSERT_EQ(250u, name.size());
    const std::string bin = TARN_BIN, check = bin.substr(0, bin.rfind('/')) + "/tarn_folder_check";
    const std::string patterns = qoa + "/patterns";
    struct Row {
        const char *what;
        std::string folder;
        mode_t mode;
    };
    const Row rows[] = {{"an open working folder", root.work, 0777},
                        {"an open patterns/", patterns, 0777},
                        {"a working folder that passes", root.work, 0755},
                        {"a patterns/ that passes", patterns, 0755}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(tarn_test::MakeFolders(row.folder));
        ASSERT_NO_FATAL_FAILURE(LayFile(row.folder + "/" + name, "theirs\n", kNobody));
        ASSERT_EQ(0, chmod(row.folder.c_str(), row.mode));
        auto start = Run({});
        const int status = start.Wait(kStep);
        ASSERT_NE(-1, status) << "the start still ran at the deadline";
        ASSERT_EQ(1, status) << ReadFile(out);
        EXPECT_NE(std::string::npos, ReadFile(out).find("; not starting.")) << ReadFile(out);
        const std::string printed = root.dir + "/check.txt";
        tarn_test::ChildProcess judged({check, "start", root.dir}, printed, {"QOA_ROOT=" + root.dir});
        const int verdict = judged.Wait(kStep);
        ASSERT_NE(-1, verdict) << "tarn_folder_check still ran at the deadline";
        ASSERT_NE(0, verdict) << ReadFile(printed);
        const std::string command = FirstCommand(ReadFile(printed));
        ASSERT_FALSE(command.empty()) << ReadFile(printed);
        std::string said;
        ASSERT_EQ(0, tarn_test::RunShell("(" + command + ") 2>&1", &said)) << command << "\n" << said;
        const tarn_test::ProgramResult after = tarn_test::RunProgram(check, {"start", root.dir}, {"QOA_ROOT=" + root.dir});
        EXPECT_EQ(0, after.status) << after.out << after.err;
        /* Ready for the next row: the root as it was laid. */
        tarn_test::RunShell("rm -rf '" + row.folder + ".untrusted' '" + qoa + "/qo_am-guest-'*.untrusted* '" +
                            root.work + "/qo_am-guest-'*.untrusted*");
        ASSERT_EQ(0, chmod(row.folder.c_str(), 0755));
    }
}

/* Between the refusal and the paste another user of a folder open to them
 * renames root's older log and puts their link at its name, to a file
 * standing in for /etc/shadow: the pasted mv carries the link (mv keeps its
 * owner), and the next start names it, with rm of the link; what it leads to
 * stays as it was, and root's renamed log stays in the aside folder, as the
 * advice said a file not found at its name would. */
TEST_F(DaemonFolders, ALinkCarriedByThePasteIsNamedAtTheNextStart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: another user (nobody) lays a link in root's folder";
    const std::string shadow = root.dir + "/shadow", older = root.work + "/qo_am-01.log";
    WriteFile(shadow, "root:secret\n");
    ASSERT_EQ(0, chmod(shadow.c_str(), 0600));
    ASSERT_NO_FATAL_FAILURE(LayFile(older, "root's history\n"));
    ASSERT_EQ(0, chmod(root.work.c_str(), 0777));
    const std::vector<std::string> env{"QOA_ROOT=" + root.dir};
    const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, {}, env);
    ASSERT_EQ(1, refused.status) << refused.out << refused.err;
    const std::string line = refused.err.substr(0, refused.err.find('\n'));
    EXPECT_NE(std::string::npos, line.find(" " + root.work + ".untrusted/qo_am-01.log ")) << "carried" << line;
    EXPECT_NE(std::string::npos, line.find("a file not found at its name then stays behind in " + root.work +
                                           ".untrusted"))
        << line;
    /* Theirs meanwhile. */
    ASSERT_EQ(0, rename(older.c_str(), (root.work + "/renamed.log").c_str()));
    ASSERT_NO_FATAL_FAILURE(OthersLinkAt(older, shadow));
    const Advice a = ReadAdvice(line);
    std::string said;
    ASSERT_EQ(0, tarn_test::RunShell("(" + a.shell + ") 2>&1", &said)) << a.shell << "\n" << said;
    struct stat st;
    ASSERT_EQ(0, lstat(older.c_str(), &st));
    ASSERT_TRUE(S_ISLNK(st.st_mode)) << "the paste carried their link";

    const tarn_test::ProgramResult next = tarn_test::RunProgram(link, {}, env);
    ASSERT_EQ(1, next.status) << next.out << next.err;
    EXPECT_NE(std::string::npos, next.err.find("tarn: the link " + older +
                                               " is a symbolic link of another user (uid 65534): remove the link (rm " +
                                               older + "), not what it leads to; not starting.\n"))
        << next.err;
    EXPECT_EQ("root's history\n", ReadFile(root.work + ".untrusted/renamed.log")) << "stays in the aside folder";
    std::string removed;
    ASSERT_EQ(0, tarn_test::RunShell("(" + ReadAdvice(next.err).shell + ") 2>&1", &removed)) << removed;
    auto start = Run({});
    ASSERT_EQ(0, start.Wait(kStep)) << ReadFile(out);
    EXPECT_EQ("root:secret\n", ReadFile(shadow));
    ASSERT_EQ(0, lstat(shadow.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(1u, st.st_nlink);
    ASSERT_NO_FATAL_FAILURE(Stop());
}

/* Between the refusal and the paste another user of the open working
 * folder renames root's files and puts things of theirs at the names: a
 * folder (with their link in it), a link, a FIFO, a file. The pasted mv
 * carries what stands at each name (no narrowing of it at the paste would
 * hold: the folder stays open to them until the mv has run), so the next
 * start names each, with rm of its name: moved aside, it would stay in
 * root's folder, theirs to write. What their link leads to is untouched,
 * and root's renamed files stay in the aside folder. */
TEST_F(DaemonFolders, AnotherUsersThingsAPasteCarriedAreRemovedByTheirNames)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: another user (nobody) lays things in root's folder";
    const std::string victim = root.dir + "/victim";
    WriteFile(victim, "root:secret\n");
    ASSERT_EQ(0, chmod(victim.c_str(), 0600));
    ASSERT_NO_FATAL_FAILURE(LayFile(root.work + "/amgblcfg.xml", "<AmGlobalConfig/>\n"));
    ASSERT_NO_FATAL_FAILURE(LayFile(root.work + "/qo_am.ini", "main=debug_level=5\n"));
    ASSERT_NO_FATAL_FAILURE(LayFile(root.work + "/qoa_symm.key", std::string(32, 'k'), 0, 0600));
    ASSERT_NO_FATAL_FAILURE(LayFile(root.work + "/qo_am-01.log", "root's history\n"));
    ASSERT_EQ(0, chmod(root.work.c_str(), 0777));
    const std::vector<std::string> env{"QOA_ROOT=" + root.dir};
    const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, {}, env);
    ASSERT_EQ(1, refused.status) << refused.out << refused.err;
    const std::string line = refused.err.substr(0, refused.err.find('\n'));

    struct Row {
        const char *name, *kind;
        std::function<void(const std::string &)> lay;
        std::string command; /* rm of the name, as the next refusal gives it */
    } const rows[] = {
        {"amgblcfg.xml", "a folder of theirs, their link in it",
         [&](const std::string &at) {
             ASSERT_EQ(0, mkdir(at.c_str(), 0777));
             ASSERT_EQ(0, chmod(at.c_str(), 0777));
             ASSERT_NO_FATAL_FAILURE(OthersLinkAt(at + "/l", victim));
             ASSERT_EQ(0, chown(at.c_str(), kNobody, kNobody));
         },
         "rm -r --one-file-system "},
        {"qo_am.ini", "their link", [&](const std::string &at) { OthersLinkAt(at, victim); }, "rm "},
        {"qo_am-01.log", "their FIFO",
         [&](const std::string &at) {
             ASSERT_EQ(0, mkfifo(at.c_str(), 0666));
             ASSERT_EQ(0, chown(at.c_str(), kNobody, kNobody));
         },
         "rm "},
        {"qoa_symm.key", "their file", [&](const std::string &at) { LayFile(at, std::string(32, 'x'), kNobody, 0600); },
         "rm "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + ", " + row.kind);
        const std::string at = root.work + "/" + row.name;
        EXPECT_NE(std::string::npos, line.find(" " + root.work + ".untrusted/" + row.name + " ")) << "carried" << line;
        ASSERT_EQ(0, rename(at.c_str(), (at + ".renamed").c_str()));
        ASSERT_NO_FATAL_FAILURE(row.lay(at));
    }
    std::string said;
    ASSERT_EQ(0, tarn_test::RunShell("(" + ReadAdvice(line).shell + ") 2>&1", &said)) << line << "\n" << said;

    const tarn_test::ProgramResult next = tarn_test::RunProgram(link, {}, env);
    ASSERT_EQ(1, next.status) << next.out << next.err;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string at = root.work + "/" + row.name;
        EXPECT_NE(std::string::npos, next.err.find("(" + row.command + at + ")")) << next.err;
        EXPECT_EQ(std::string::npos, next.err.find(at + ".untrusted")) << "never kept in root's folder" << next.err;
        EXPECT_TRUE(tarn_test::FileExists(root.work + ".untrusted/" + row.name + ".renamed")) << "root's stays aside";
    }
    const size_t from = next.err.find("mend them all at once (");
    ASSERT_NE(std::string::npos, from) << next.err;
    const std::string mend = next.err.substr(from + 23, CommandEnd(next.err, from + 23) - from - 23);
    ASSERT_EQ(0, tarn_test::RunShell("(" + mend + ") 2>&1", &said)) << mend << "\n" << said;
    auto start = Run({});
    ASSERT_EQ(0, start.Wait(kStep)) << ReadFile(out);
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_EQ("root:secret\n", ReadFile(victim));
    for (const std::string &name : Entries(root.work))
        EXPECT_EQ(std::string::npos, name.find(".untrusted")) << name;
}

/* Root's own link is root's choice of where a store or a guest's folder
 * is. Found open where it leads, the link goes aside (a guest's folder out
 * of guests/, as a guest's folder of its own does) and what passes there is
 * carried into the new folder through the link at its new name: no entry
 * left to answer as missing. */
TEST_F(DaemonFolders, WhatPassesBehindRootsLinkToAStoreIsCarried)
{
    const std::string env = "QOA_ROOT=" + root.dir, guests = qoa + "/guests";
    const std::string store = root.dir + "/store", guest = root.dir + "/guest";
    const std::string bin = TARN_BIN, check = bin.substr(0, bin.rfind('/')) + "/tarn_folder_check";
    ASSERT_TRUE(tarn_test::MakeFolders(guests + "/1111-2222"));
    ASSERT_EQ(0, chmod((guests + "/1111-2222").c_str(), 0700));
    ASSERT_EQ(0, mkdir(store.c_str(), 0777));
    ASSERT_EQ(0, chmod(store.c_str(), 0777));
    ASSERT_NO_FATAL_FAILURE(LayFile(store + "/e1.qtn", "copy\n", geteuid()));
    ASSERT_NO_FATAL_FAILURE(LayFile(store + "/e1.inf", "/home/u/f\n", geteuid()));
    ASSERT_EQ(0, symlink(store.c_str(), (guests + "/1111-2222/quarantined").c_str()));
    ASSERT_EQ(0, mkdir(guest.c_str(), 0777));
    ASSERT_EQ(0, chmod(guest.c_str(), 0777));
    ASSERT_NO_FATAL_FAILURE(LayFile(guest + "/amvmcfg.xml", "<AmVmConfig/>\n", geteuid()));
    ASSERT_EQ(0, mkdir((guest + "/quarantined").c_str(), 0700));
    ASSERT_NO_FATAL_FAILURE(LayFile(guest + "/quarantined/e2.qtn", "copy\n", geteuid()));
    /* Relative: moved aside out of guests/, it would lead elsewhere. */
    ASSERT_EQ(0, symlink("../../../../guest", (guests + "/3333-4444").c_str()));

    const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, {}, {env});
    ASSERT_EQ(1, refused.status) << refused.out << refused.err;
    const std::string s = guests + "/1111-2222/quarantined", g = guests + "/3333-4444";
    for (const std::string &carried :
         {"mv -T " + s + " " + s + ".untrusted && mkdir -m 700 " + s + " && { mv -t " + s + " " + store +
              "/e1.inf " + store + "/e1.qtn || :; }",
          "mv -T " + g + " " + qoa + "/3333-4444.untrusted && mkdir -m 700 " + g + " && { mv -t " + g + " " + guest +
              "/amvmcfg.xml || :; } && { mv -T " + guest + "/quarantined " + g + "/quarantined || :; }"})
        EXPECT_NE(std::string::npos, refused.err.find(carried)) << carried << "\n" << refused.err;
    EXPECT_EQ(std::string::npos, refused.err.find("nothing in the old one")) << refused.err;
    const size_t from = refused.err.find("mend them all at once (");
    ASSERT_NE(std::string::npos, from) << refused.err;
    const std::string mend = refused.err.substr(from + 23, CommandEnd(refused.err, from + 23) - from - 23);
    std::string said;
    ASSERT_EQ(0, tarn_test::RunShell("(" + mend + ") 2>&1", &said)) << mend << "\n" << said;
    const tarn_test::ProgramResult after = tarn_test::RunProgram(check, {"start", root.dir}, {env});
    EXPECT_EQ(0, after.status) << after.out << after.err;
    EXPECT_EQ("copy\n", ReadFile(s + "/e1.qtn"));
    EXPECT_EQ("/home/u/f\n", ReadFile(s + "/e1.inf"));
    EXPECT_EQ("<AmVmConfig/>\n", ReadFile(g + "/amvmcfg.xml"));
    EXPECT_EQ("copy\n", ReadFile(g + "/quarantined/e2.qtn"));
}

/* A guest store's entries are judged at every start, whoever runs it: what
 * stands at an entry's name that is not the store's own (a link, a folder,
 * a file others may write; the daemon user's own doing here, so this runs
 * as any user) is named in the one refusal with rm of its name, and once
 * pasted the daemon serves; a pair of its own is kept, and what the link
 * led to and what the folder held elsewhere are untouched. */
TEST_F(DaemonFolders, AStoresEntriesNotItsOwnAreNamedAtEveryStart)
{
    const std::string store = qoa + "/guests/g1/quarantined", target = root.dir + "/target";
    ASSERT_TRUE(tarn_test::MakeFolders(store + "/y.qtn"));
    WriteFile(store + "/y.qtn/inside", "in\n");
    WriteFile(target, "elsewhere\n");
    ASSERT_EQ(0, symlink(target.c_str(), (store + "/x.qtn").c_str()));
    WriteFile(store + "/z.inf", "open\n");
    ASSERT_EQ(0, chmod((store + "/z.inf").c_str(), 0666));
    WriteFile(store + "/ok.qtn", "kept\n");
    WriteFile(store + "/ok.inf", "kept\n");
    const std::vector<std::string> env{"QOA_ROOT=" + root.dir};

    const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, {}, env);
    ASSERT_EQ(1, refused.status) << refused.out << refused.err;
    const std::string line = refused.err.substr(0, refused.err.find('\n'));
    EXPECT_NE(std::string::npos, line.find("(rm " + store + "/x.qtn && rm -r --one-file-system " + store +
                                           "/y.qtn && rm " + store + "/z.inf); not starting."))
        << refused.err;
    EXPECT_EQ(std::string::npos, refused.err.find("ok.")) << "a pair of the store's own is named" << refused.err;
    EXPECT_EQ(std::string::npos, refused.err.find("chmod")) << "an entry adopted in place" << refused.err;
    std::string said;
    ASSERT_EQ(0, tarn_test::RunShell("(" + ReadAdvice(line).shell + ") 2>&1", &said)) << line << "\n" << said;

    auto start = Run({});
    ASSERT_EQ(0, start.Wait(kStep)) << ReadFile(out);
    EXPECT_EQ("elsewhere\n", ReadFile(target));
    EXPECT_EQ("kept\n", ReadFile(store + "/ok.qtn"));
    EXPECT_EQ("kept\n", ReadFile(store + "/ok.inf"));
    ASSERT_NO_FATAL_FAILURE(Stop());
}

/* A backup of the working folder by `cp -al` beside it gives every file
 * there a second name. Where the kernel keeps users from linking files they
 * can not write, that is root's own doing: the daemon starts, and its log
 * is rotated aside rather than appended to through the backup's name.
 * Where it does not, every file of two names the daemon reads is refused
 * (the log is still only rotated aside). */
TEST_F(DaemonFolders, ABackupByHardLinksBesideTheWorkingFolder)
{
    auto first = Run({});
    ASSERT_EQ(0, first.Wait(kStep)) << ReadFile(out);
    ASSERT_NO_FATAL_FAILURE(Stop());
    ASSERT_EQ(0, tarn_test::RunShell("cp -al '" + root.work + "' '" + root.work + ".bak'"));
    const std::string env = "QOA_ROOT=" + root.dir, backup_log = root.work + ".bak/qo_am.log";
    const std::string backup_lines = ReadFile(backup_log);
    /* A build without the seams takes the kernel's setting: only that half. */
    bool seams = false, links_protected = ReadFile("/proc/sys/fs/protected_hardlinks") == "1\n";
#ifdef TARN_TEST_SEAMS
    seams = true;
#endif
    if (seams || links_protected) {
        const tarn_test::ProgramResult started = tarn_test::RunProgram(link, {}, {env, "TARN_TEST_HARDLINKS=1"});
        ASSERT_EQ(0, started.status) << started.out << started.err;
        ASSERT_NO_FATAL_FAILURE(Stop());
        /* The log is never appended to through the backup's name: its lines
         * stay under the older name the backup shares. */
        EXPECT_EQ(backup_lines, ReadFile(backup_log));
        struct stat kept, shared;
        ASSERT_EQ(0, stat((root.work + "/qo_am-01.log").c_str(), &kept));
        ASSERT_EQ(0, stat(backup_log.c_str(), &shared));
        EXPECT_EQ(shared.st_ino, kept.st_ino);
    }
    if (!seams && links_protected)
        GTEST_SKIP() << "the start where links are open left out: this kernel keeps users from linking files they can "
                        "not write, and this build has no seam to say otherwise";
    const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, {}, {env, kHardlinksOpen});
    EXPECT_EQ(1, refused.status) << refused.out << refused.err;
    const size_t at = refused.err.find("tarn: the file " + root.work + "/");
    ASSERT_NE(std::string::npos, at) << refused.err;
    const std::string line = refused.err.substr(at, refused.err.find('\n', at) - at);
    EXPECT_NE(std::string::npos, line.find(" is a file of 2 names")) << line;
    EXPECT_NE(std::string::npos, line.find("mv " + root.work + "/feature_set_mapping.cfg ")) << line;
    EXPECT_EQ(std::string::npos, refused.err.find("/qo_am.log ")) << "a log of two names is rotated aside, not refused";
}

/* The modules' folders beside the working folder are held to the same
 * rule at the start: the agent's event sockets' folder, guests/ and
 * patterns/. Nothing is written in the working folder. */
TEST_F(DaemonFolders, TheModulesFoldersAreHeldToTheRuleAtTheStart)
{
    const std::string guests = qoa + "/guests", patterns = qoa + "/patterns", target = root.dir + "/target";
    const std::string zenta = root.work + "/zenta", pub = root.dir + "/pub";
    ASSERT_EQ(0, mkdir(target.c_str(), 0755));
    ASSERT_EQ(0, mkdir(pub.c_str(), 0755));
    ASSERT_EQ(0, chmod(pub.c_str(), 01777));
    struct Case {
        const char *name;
        bool needs_root;
        std::function<void()> lay, undo;
        std::string said; /* after "tarn: the " */
        std::vector<std::string> args = {};
    } const cases[] = {
        /* Sticky: it passes on the way to the working folder, not as a
         * folder the daemon connects in. */
        {"the event sockets' folder open to all", false, [&] { chmod(qoa.c_str(), 01777); },
         [&] { chmod(qoa.c_str(), 0755); },
         /* The working folder is the path table's: its parent is as fixed. */
         "folder " + qoa + " is writable by group or others (mode 1777): it is the working folder's parent, which holds the event "
               "sockets, guests/ and patterns/, fixed by QOA_ROOT or the build, not by -d; replace it with a new one of " +
               Own() + " and carry over, each by its name, only the daemon's own files of the old one (mv -T " + qoa +
               " " + qoa + ".untrusted && mkdir -m 755 " + qoa + " && { mv -T " + qoa + ".untrusted/am " + qoa +
               "/am || :; }); a file not found at its name then stays behind in " + qoa + ".untrusted"},
        {"guests/ open to all", false, [&] { mkdir(guests.c_str(), 0700), chmod(guests.c_str(), 01777); },
         [&] { rmdir(guests.c_str()); },
         "folder " + Replace(guests + " is writable by group or others (mode 1777)", guests, "the guests' folders and stores")},
        {"guests/ another user's link to a root folder", true, [&] { OthersLinkAt(guests, target); },
         [&] { unlink(guests.c_str()); },
         "folder " + Replace(guests + " is a symbolic link of another user (uid 65534)", guests, "the guests' folders and stores", false)},
        /* Its group nobody's, so shared with another user than its owner. */
        {"patterns/ writable by its group", true,
         [&] { mkdir(patterns.c_str(), 0700), chown(patterns.c_str(), 0, kNobody), chmod(patterns.c_str(), 0775); },
         [&] { rmdir(patterns.c_str()); },
         "folder " + Replace(patterns + " is writable by group or others (mode 775)", patterns, "the pattern files")},
        /* The scanner's copies of the files it cleans are made in the
         * working folder's zenta/tmp and read back by name: from another
         * user's folder, a link they put there for one is read into the
         * scanned file. */
        {"zenta/ another user's", true,
         [&] { mkdir(zenta.c_str(), 0700), chown(zenta.c_str(), kNobody, kNobody); },
         [&] { rmdir(zenta.c_str()); },
         "folder " + zenta + " is owned by another user (uid 65534): it is a folder in the working folder where the "
                             "scanner makes its copies of the files it cleans and reads them back; replace it with a new "
                             "one of root's own (mv -T " + zenta + " " + zenta + ".untrusted && mkdir -m 700 " + zenta +
             ")"},
        {"zenta/tmp open to all", false,
         [&] { mkdir(zenta.c_str(), 0700), mkdir((zenta + "/tmp").c_str(), 0700), chmod((zenta + "/tmp").c_str(), 0777); },
         [&] { rmdir((zenta + "/tmp").c_str()), rmdir(zenta.c_str()); },
         "folder " + zenta + "/tmp is writable by group or others (mode 777): it is a folder in the working folder "
                             "where the scanner makes its copies of the files it cleans and reads them back; replace it "
                             "with a new one of " + Own() + " (mv -T " + zenta + "/tmp " + zenta + "/tmp.untrusted && "
                             "mkdir -m 700 " + zenta + "/tmp)"},
        /* A settings file given that is missing is looked for again at
         * each worker's start: in a shared folder anyone could make it. */
        {"a missing settings file given in a shared folder", false, [] {}, [] {},
         "file " + pub + "/qo_am.ini is missing, and another user could make it: " + pub +
             " is writable by group or others (mode 1777): others may put names in it; make a folder of " +
             (geteuid() == 0 ? std::string("root's own") : "uid " + std::to_string(geteuid()) + "'s own") +
             " for it (mkdir -m 755 " + pub + "/qo_am), put the settings there if any, and start with -f " + pub +
             "/qo_am/qo_am.ini",
         {"-f", pub + "/qo_am.ini"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) {
            printf("row left out: %s (needs root: lays a folder or link of another user)\n", c.name);
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(c.lay());
        const std::set<std::string> before = Entries(root.work);
        auto start = Run(c.args);
        ASSERT_EQ(1, start.Wait(kStep)) << ReadFile(out);
        EXPECT_NE(std::string::npos, ReadFile(out).find("tarn: the " + c.said + "; not starting.\n"))
            << ReadFile(out);
        EXPECT_EQ(before, Entries(root.work)) << "nothing written there";
        c.undo();
    }
    /* As laid out again, the daemon starts. */
    auto start = Run({});
    EXPECT_EQ(0, start.Wait(kStep)) << ReadFile(out);
    Stop();
}

/* The working folder's parent where the root fixes it (the event sockets,
 * guests/, patterns/), found open to all, sticky or not, or another user's:
 * replaced as one refusal says, the working folder carried whole, from the
 * daemon and from the run scripts' tarn_folder_check alike, never closed in
 * place with chmod. What the daemon does not take (the road's scan/) is
 * named as staying in the old folder. Pasted as written, the next start
 * serves with root's key, settings, stored document and log history. */
TEST_F(DaemonFolders, TheFixedParentFoundOpenOrAnotherUsersIsReplacedWithRootsFiles)
{
    const std::string aside = qoa + ".untrusted", env = "QOA_ROOT=" + root.dir;
    const std::string bin = TARN_BIN, check = bin.substr(0, bin.rfind('/')) + "/tarn_folder_check";
    {
        auto first = Run({});
        ASSERT_EQ(0, first.Wait(kStep)) << ReadFile(out);
        ASSERT_NO_FATAL_FAILURE(Stop());
    }
    ASSERT_NO_FATAL_FAILURE(LayFile(root.work + "/qoa_symm.key", std::string(32, 'k'), geteuid(), 0600));
    ASSERT_NO_FATAL_FAILURE(LayFile(root.work + "/qo_am.ini", "main=debug_level=5\n", geteuid()));
    ASSERT_NO_FATAL_FAILURE(LayFile(root.work + "/amgblcfg.xml", "<AmGlobalConfig/>\n", geteuid()));
    struct Case {
        const char *name;
        mode_t mode;
        bool theirs; /* owned by nobody */
        std::string what;
    } const cases[] = {
        {"open to all", 0777, false, "writable by group or others (mode 777)"},
        {"open to all, sticky", 01777, false, "writable by group or others (mode 1777)"},
        {"another user's", 0755, true, "owned by another user (uid 65534)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.theirs && geteuid() != 0) {
            printf("row left out: %s (needs root: gives the folder to another user, nobody)\n", c.name);
            continue;
        }
        const std::vector<std::string> kept{"qoa_symm.key", "qo_am.ini", "amgblcfg.xml", "qo_am.log"};
        std::vector<std::string> before;
        for (const std::string &name : kept)
            before.push_back(ReadFile(root.work + "/" + name));
        ASSERT_FALSE(before.back().empty()) << "the log's history";
        ASSERT_EQ(0, mkdir((qoa + "/scan").c_str(), 0755));
        WriteFile(qoa + "/scan/mine.txt", "the user's\n");
        /* Nothing to miss in it: not worth a word. */
        ASSERT_EQ(0, mkdir((qoa + "/guests").c_str(), 0755));
        if (c.theirs) {
            ASSERT_EQ(0, chown(qoa.c_str(), kNobody, kNobody));
        }
        ASSERT_EQ(0, chmod(qoa.c_str(), c.mode));

        const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, {}, {env});
        ASSERT_EQ(1, refused.status) << refused.out << refused.err;
        const std::string line = "tarn: the folder " + qoa + " is " + c.what +
                                 ": it is the working folder's parent, which holds the event sockets, guests/ and "
                                 "patterns/, fixed by QOA_ROOT or the build, not by -d; replace it with a new one of " +
                                 Own() + " and carry over, each by its name, only the daemon's own files of the old one "
                                 "(mv -T " + qoa + " " + aside + " && mkdir -m 755 " + qoa + " && { mv -T " + aside +
                                 "/am " + qoa + "/am || :; }); a file not found at its name then stays behind in " + aside +
                                 "; scan/, which the daemon does not take, stays in the old folder, " +
                                 aside + "; not starting.\n";
        EXPECT_EQ(line, refused.err);
        EXPECT_EQ(std::string::npos, refused.err.find("chmod")) << refused.err;
        /* The run scripts' judgement is the daemon's, line for line. */
        const tarn_test::ProgramResult checked = tarn_test::RunProgram(check, {"start", root.dir}, {env});
        EXPECT_EQ(1, checked.status) << checked.out << checked.err;
        EXPECT_EQ(line, "tarn: " + checked.out);

        const Advice a = ReadAdvice(refused.err);
        ASSERT_EQ(0, tarn_test::RunShell(a.shell)) << a.shell;
        const tarn_test::ProgramResult started = tarn_test::RunProgram(link, {}, {env});
        ASSERT_EQ(0, started.status) << started.out << started.err;
        ASSERT_NO_FATAL_FAILURE(Stop());
        struct stat st;
        ASSERT_EQ(0, lstat(qoa.c_str(), &st));
        EXPECT_EQ(geteuid(), st.st_uid);
        EXPECT_EQ(040755u, st.st_mode);
        for (size_t i = 0; i < kept.size(); i++) {
            const std::string now = ReadFile(root.work + "/" + kept[i]);
            EXPECT_EQ(0u, now.find(before[i])) << kept[i] << " carried as it was";
        }
        EXPECT_EQ("the user's\n", ReadFile(aside + "/scan/mine.txt")) << "left in the old folder";
        EXPECT_FALSE(tarn_test::FileExists(qoa + "/scan"));
        ASSERT_EQ(0, tarn_test::RunShell("rm -rf '" + aside + "'"));
    }
}

/* The path table's working folder swapped for another user's link (to a
 * folder of theirs outside the root, and in a shared folder, where their
 * own guests/ stands beside it), while its fixed parent is theirs, and once
 * the parent is root's again: the refusal replaces what the root fixes
 * (the parent, else the link at the working folder's name), never says to
 * choose another folder nor to give another path, and never names, moves
 * or makes anything where the link leads. Pasted, the advice moves the
 * link aside, not what it leads to. */
TEST_F(DaemonFolders, TheFixedWorkingFolderSwappedForAnotherUsersLinkIsReplaced)
{
    TARN_TEST_REQUIRE_ROOT();
    const std::string env = "QOA_ROOT=" + root.dir, am = root.work;
    const std::string bin = TARN_BIN, check = bin.substr(0, bin.rfind('/')) + "/tarn_folder_check";
    const std::string theirs = root.dir + "/theirs", pub = root.dir + "/pub";
    ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
    ASSERT_EQ(0, chown(theirs.c_str(), kNobody, kNobody));
    ASSERT_EQ(0, mkdir(pub.c_str(), 0755));
    ASSERT_EQ(0, chmod(pub.c_str(), 01777)); /* a shared folder, as /tmp */
    ASSERT_TRUE(tarn_test::MakeFolders(pub + "/x/guests/g1"));
    ASSERT_EQ(0, tarn_test::RunShell("chown -R 65534:65534 '" + pub + "/x'"));
    ASSERT_EQ(0, rename(am.c_str(), (qoa + "/am.root").c_str()));
    /* Root's guests/ and patterns/ in the fixed parent: the daemon takes
     * them from there once the working folder is made anew in it. */
    ASSERT_TRUE(tarn_test::MakeFolders(qoa + "/guests/g1"));
    ASSERT_EQ(0, chmod((qoa + "/guests/g1").c_str(), 0700));
    WriteFile(qoa + "/guests/g1/amvmcfg.xml", "<AmVmConfig/>\n");
    ASSERT_TRUE(tarn_test::MakeFolders(qoa + "/patterns"));
    WriteFile(qoa + "/patterns/mrv$ulk.123", "pattern\n");
    for (const std::string &target : {theirs, pub + "/x/am"}) {
        SCOPED_TRACE(target);
        if (target != theirs) {
            ASSERT_TRUE(tarn_test::MakeFolders(target)) << target;
        }
        ASSERT_EQ(0, chown(target.c_str(), kNobody, kNobody));
        const std::set<std::string> there = Entries(target);
        unlink(am.c_str());
        ASSERT_NO_FATAL_FAILURE(OthersLinkAt(am, target));
        ASSERT_EQ(0, chown(qoa.c_str(), kNobody, kNobody));
        const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, {}, {env});
        const tarn_test::ProgramResult checked = tarn_test::RunProgram(check, {"start", root.dir}, {env});
        EXPECT_EQ(1, refused.status) << refused.err;
        const std::string old = qoa + ".untrusted";
        EXPECT_EQ("tarn: the folder " + qoa + " is owned by another user (uid 65534): it is the working folder's "
                  "parent, which holds the event sockets, guests/ and patterns/, fixed by QOA_ROOT or the build, not "
                  "by -d; replace it with a new one of " + Own() + " and carry over, each by its name, only the "
                  "daemon's own files of the old one (mv -T " + qoa + " " + old + " && mkdir -m 755 " + qoa +
                  " && { mv -T " + old + "/guests " + qoa + "/guests || :; } && { mv -T " + old + "/patterns " + qoa +
                  "/patterns || :; } && mkdir -m 755 " + am + "); a file not found at its name then stays behind in " + old +
                  "; am and am.root/, which the daemon does not take, stay in the old folder, " + old +
                  "; not starting.\n",
                  refused.err);
        EXPECT_EQ(1, checked.status) << checked.out;
        EXPECT_EQ(refused.err, "tarn: " + checked.out);
        /* Pasted: root's guests/ and patterns/ carried, the working folder
         * made anew, nothing where the link leads touched; then the old
         * parent is put back for the link's own case below. */
        const std::set<std::string> before = Entries(target);
        ASSERT_EQ(0, tarn_test::RunShell(ReadAdvice(refused.err).shell));
        EXPECT_EQ("<AmVmConfig/>\n", ReadFile(qoa + "/guests/g1/amvmcfg.xml"));
        EXPECT_EQ("pattern\n", ReadFile(qoa + "/patterns/mrv$ulk.123"));
        const tarn_test::ProgramResult pasted = tarn_test::RunProgram(check, {"start", root.dir}, {env});
        EXPECT_EQ(0, pasted.status) << pasted.out;
        EXPECT_EQ(before, Entries(target));
        ASSERT_EQ(0, tarn_test::RunShell("mv -T '" + qoa + "/guests' '" + old + "/guests' && mv -T '" + qoa +
                                         "/patterns' '" + old + "/patterns' && rm -rf '" + qoa + "' && mv -T '" + old +
                                         "' '" + qoa + "'"));

        /* The parent root's again: the link at the working folder's name
         * is what is replaced. */
        ASSERT_EQ(0, chown(qoa.c_str(), 0, 0));
        const tarn_test::ProgramResult link_refused = tarn_test::RunProgram(link, {}, {env});
        const tarn_test::ProgramResult link_checked = tarn_test::RunProgram(check, {"start", root.dir}, {env});
        EXPECT_EQ(1, link_refused.status) << link_refused.err;
        EXPECT_EQ("tarn: the folder " + am + " is a symbolic link of another user (uid 65534): it is the path table's "
                  "folder (the state file, the pid file, the monitor's log), fixed by QOA_ROOT or the build, not by "
                  "-d; replace it with a new one of " + Own() + " (mv -T " + am + " " + am + ".untrusted && mkdir -m "
                  "755 " + am + "); not starting.\n",
                  link_refused.err);
        EXPECT_EQ(1, link_checked.status) << link_checked.out;
        EXPECT_EQ(link_refused.err, "tarn: " + link_checked.out);
        for (const std::string &said : {refused.err, link_refused.err}) {
            for (const char *never : {"choose a folder", "a path without it", "pub/x"}) {
                EXPECT_EQ(std::string::npos, said.find(never)) << never << " in " << said;
            }
        }
        ASSERT_EQ(0, tarn_test::RunShell(ReadAdvice(link_refused.err).shell));
        struct stat st;
        ASSERT_EQ(0, lstat((am + ".untrusted").c_str(), &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link moved aside, not where it leads";
        ASSERT_EQ(0, lstat(am.c_str(), &st));
        EXPECT_EQ(040755u, st.st_mode);
        EXPECT_EQ(0u, st.st_uid);
        ASSERT_EQ(0, lstat(target.c_str(), &st));
        EXPECT_EQ(kNobody, st.st_uid) << "where the link led stays as it was";
        EXPECT_EQ(there, Entries(target));
        ASSERT_EQ(0, tarn_test::RunShell("rm -rf '" + am + "' '" + am + ".untrusted'"));
    }
    ASSERT_EQ(0, rename((qoa + "/am.root").c_str(), am.c_str()));
}

/* The working folder found open inside its fixed parent found open: the
 * old parent stays open to others until the paste, so nothing is carried
 * from inside a folder in it. The working folder goes as it is, by its
 * name; another user who swaps it for their link to root's folder
 * elsewhere meanwhile gets their link moved, and the next start replaces
 * the link, never what it leads to. */
TEST_F(DaemonFolders, NothingIsCarriedThroughANameOthersMayChangeBeforeThePaste)
{
    TARN_TEST_REQUIRE_ROOT();
    const std::string env = "QOA_ROOT=" + root.dir, am = root.work, old = qoa + ".untrusted";
    const std::string bin = TARN_BIN, check = bin.substr(0, bin.rfind('/')) + "/tarn_folder_check";
    const std::string victim = root.dir + "/victim";
    ASSERT_EQ(0, mkdir(victim.c_str(), 0700));
    WriteFile(victim + "/qo_am.ini", "main=debug_level=7\n");
    ASSERT_EQ(0, chmod(qoa.c_str(), 0777));
    ASSERT_EQ(0, chmod(am.c_str(), 0777));
    const tarn_test::ProgramResult refused = tarn_test::RunProgram(check, {"start", root.dir}, {env});
    EXPECT_EQ(1, refused.status) << refused.out;
    const std::string shell = ReadAdvice(refused.out).shell;
    EXPECT_NE(std::string::npos, shell.find("{ mv -T " + old + "/am " + am + " || :; }")) << shell;
    EXPECT_EQ(std::string::npos, shell.find(old + "/am/")) << shell;
    /* Between the refusal and the paste. */
    ASSERT_EQ(0, rename(am.c_str(), (qoa + "/am.x").c_str()));
    ASSERT_NO_FATAL_FAILURE(OthersLinkAt(am, victim));
    const std::set<std::string> there = Entries(victim);
    ASSERT_EQ(0, tarn_test::RunShell(shell));
    EXPECT_EQ(there, Entries(victim));
    EXPECT_EQ("main=debug_level=7\n", ReadFile(victim + "/qo_am.ini"));
    const tarn_test::ProgramResult next = tarn_test::RunProgram(check, {"start", root.dir}, {env});
    EXPECT_EQ(1, next.status) << next.out;
    EXPECT_NE(std::string::npos, next.out.find("mv -T " + am + " " + am + ".untrusted && mkdir -m 755 " + am))
        << next.out;
    ASSERT_EQ(0, tarn_test::RunShell(ReadAdvice(next.out).shell));
    EXPECT_EQ(there, Entries(victim));
    struct stat st;
    ASSERT_EQ(0, lstat((am + ".untrusted").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link moved aside, not where it leads";
    ASSERT_EQ(0, tarn_test::RunShell("rm -rf '" + old + "'"));
}

/* Another user's link at the working folder's name in its open fixed
 * parent, leading to root's working folder under a name they chose: where
 * it leads is never taken as the daemon's folder. The advice makes the
 * working folder anew, names what stays behind (root's folder too), and
 * goes on past a folder renamed before the paste. */
TEST_F(DaemonFolders, AnotherUsersLinkAtTheWorkingFolderNeverNamesItsFolder)
{
    TARN_TEST_REQUIRE_ROOT();
    const std::string env = "QOA_ROOT=" + root.dir, am = root.work, old = qoa + ".untrusted";
    const std::string bin = TARN_BIN, check = bin.substr(0, bin.rfind('/')) + "/tarn_folder_check";
    ASSERT_TRUE(tarn_test::MakeFolders(qoa + "/guests"));
    ASSERT_TRUE(tarn_test::MakeFolders(qoa + "/patterns"));
    ASSERT_EQ(0, chmod(qoa.c_str(), 0777));
    ASSERT_EQ(0, rename(am.c_str(), (qoa + "/am.root").c_str()));
    ASSERT_NO_FATAL_FAILURE(OthersLinkAt(am, "am.root"));
    const tarn_test::ProgramResult refused = tarn_test::RunProgram(check, {"start", root.dir}, {env});
    EXPECT_EQ(1, refused.status) << refused.out;
    const std::string shell = ReadAdvice(refused.out).shell;
    EXPECT_EQ(std::string::npos, shell.find("am.root")) << shell;
    EXPECT_NE(std::string::npos, refused.out.find("am and am.root/, which the daemon does not take, stay in the old "
                                                  "folder, " + old))
        << refused.out;
    /* guests/ renamed before the paste: the rest still runs. */
    ASSERT_EQ(0, rename((qoa + "/guests").c_str(), (qoa + "/guests.gone").c_str()));
    std::string said;
    EXPECT_EQ(0, tarn_test::RunShell("(" + shell + ") 2>&1", &said)) << said;
    struct stat st;
    ASSERT_EQ(0, lstat(am.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0, lstat((qoa + "/patterns").c_str(), &st)) << "carried past the folder gone";
    ASSERT_EQ(0, tarn_test::RunShell("rm -rf '" + old + "'"));
}

/* The run scripts' check on a root whose guests' folders it can not read
 * (root's, mode 700, to another user; one of mode 0 to its own user) says
 * it can not judge it, naming the folder, and never that it passes. */
TEST_F(DaemonFolders, TheCheckSaysWhatItCanNotReadNeverThatItPasses)
{
    const std::string bin = TARN_BIN, check = bin.substr(0, bin.rfind('/')) + "/tarn_folder_check";
    const std::string guest = qoa + "/guests/g1";
    ASSERT_TRUE(tarn_test::MakeFolders(guest + "/quarantined"));
    ASSERT_EQ(0, chmod(root.dir.c_str(), 0755)); /* another user may reach it */
    std::vector<std::string> argv{check, "start", root.dir};
    if (geteuid() == 0)
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    const std::string printed = root.dir + "/check.txt";
    for (const mode_t mode : {0700, 0}) {
        SCOPED_TRACE(mode);
        if ((mode == 0) == (geteuid() == 0))
            continue; /* root reads a folder of mode 0; another user can not read root's of 700 */
        ASSERT_EQ(0, chmod(guest.c_str(), mode));
        tarn_test::ChildProcess judged(argv, printed, {"QOA_ROOT=" + root.dir, "ASAN_OPTIONS=detect_leaks=0"});
        EXPECT_EQ(6, judged.Wait(kStep)) << ReadFile(printed);
        const std::string said = ReadFile(printed);
        EXPECT_NE(std::string::npos, said.find("the root " + root.dir + " can not be judged by uid " +
                                               std::to_string(geteuid() == 0 ? kNobody : geteuid()) + ": the folder " +
                                               guest + " can not be read (Permission denied)"))
            << said;
        EXPECT_NE(std::string::npos, said.find("; not starting.\n")) << said;
        ASSERT_EQ(0, chmod(guest.c_str(), 0700));
    }
    /* Read whole, the same root passes. */
    const tarn_test::ProgramResult passed = tarn_test::RunProgram(check, {"start", root.dir}, {"QOA_ROOT=" + root.dir});
    EXPECT_EQ(0, passed.status) << passed.out;
}

/* The new names the advice proposes (a working folder in place of one
 * that can not serve, an aside for a folder replaced) are searched free,
 * as another user may have taken them in a shared folder: the command
 * pasted works; where every name is taken the refusal says so and gives no
 * command; a name of 254 bytes gets one that fits. */
TEST_F(DaemonFolders, TheNamesTheAdviceProposesAreFreeOrSaidTaken)
{
    TARN_TEST_REQUIRE_ROOT();
    const std::string env = "QOA_ROOT=" + root.dir, pub = root.dir + "/pub";
    ASSERT_EQ(0, mkdir(pub.c_str(), 0755));
    ASSERT_EQ(0, chmod(pub.c_str(), 01777)); /* a shared folder, as /tmp */
    const auto theirs = [](const std::string &folder) {
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755)) << folder;
        ASSERT_EQ(0, chown(folder.c_str(), kNobody, kNobody));
    };
    const auto all_taken = [&](const std::string &first) {
        theirs(first);
        for (int i = 1; i < 1000; i++)
            theirs(first + "." + std::to_string(i));
    };
    for (const std::string &base : {std::string("w"), std::string(254, 'w')}) {
        SCOPED_TRACE(base.size());
        const std::string w = pub + "/" + base;
        ASSERT_EQ(0, mkdir(w.c_str(), 0755));
        ASSERT_EQ(0, chmod(w.c_str(), 0777));
        /* Shortened to fit, each name as it needs. */
        const std::string d = pub + "/" + base.substr(0, 255 - 2) + ".d", d1 = pub + "/" + base.substr(0, 255 - 4) + ".d.1";
        ASSERT_NO_FATAL_FAILURE(theirs(d));
        const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, {"-d", w}, {env});
        EXPECT_EQ(1, refused.status) << refused.err;
        const Advice a = ReadAdvice(refused.err);
        ASSERT_NE(std::string::npos, a.shell.find("mkdir -m 755 " + d1 + " && mkdir -m 755 " + d1 + "/" + base))
            << refused.err;
        ASSERT_EQ(0, tarn_test::RunShell(a.shell)) << a.shell;
        ASSERT_EQ((std::vector<std::string>{"-d", d1 + "/" + base}), a.args);
        ASSERT_EQ(0, tarn_test::RunShell("rm -rf '" + d + "' '" + d1 + "'"));
    }
    /* In a working folder of root's whose parent is shared: a folder one
     * level deeper, by a free name where root's file stands at the first. */
    const std::string w2 = pub + "/w2";
    ASSERT_EQ(0, mkdir(w2.c_str(), 0755));
    WriteFile(w2 + "/am", "root's\n");
    const tarn_test::ProgramResult deeper = tarn_test::RunProgram(link, {"-d", w2}, {env});
    EXPECT_EQ(1, deeper.status);
    const Advice in = ReadAdvice(deeper.err);
    EXPECT_EQ(0u, in.shell.find("mkdir -m 755 " + w2 + "/am.1 && ")) << deeper.err;
    ASSERT_EQ(0, tarn_test::RunShell(in.shell)) << in.shell;
    EXPECT_EQ((std::vector<std::string>{"-d", w2 + "/am.1"}), in.args);
    EXPECT_EQ("root's\n", ReadFile(w2 + "/am"));
    /* Every name taken: said, with no command that can not work. */
    const std::string w = pub + "/w";
    ASSERT_NO_FATAL_FAILURE(all_taken(pub + "/w.d"));
    const tarn_test::ProgramResult work_taken = tarn_test::RunProgram(link, {"-d", w}, {env});
    EXPECT_EQ(1, work_taken.status);
    EXPECT_NE(std::string::npos, work_taken.err.find("the names " + pub + "/w.d to " + pub + "/w.d.999 are all taken: "
                                                     "remove those you do not need, or make a working folder of"))
        << work_taken.err;
    EXPECT_EQ(std::string::npos, work_taken.err.find("mkdir")) << work_taken.err;
    /* A folder to replace whose aside names are all taken. */
    const std::string guests = qoa + "/guests";
    ASSERT_EQ(0, mkdir(guests.c_str(), 0755));
    ASSERT_EQ(0, chmod(guests.c_str(), 0777));
    ASSERT_NO_FATAL_FAILURE(all_taken(guests + ".untrusted"));
    const tarn_test::ProgramResult aside_taken = tarn_test::RunProgram(link, {}, {env});
    EXPECT_EQ(1, aside_taken.status);
    EXPECT_NE(std::string::npos, aside_taken.err.find("the names " + guests + ".untrusted to " + guests +
                                                      ".untrusted.999 are all taken: remove those you do not need, or "
                                                      "choose a free name NAME to move it aside to, and replace it "
                                                      "with a new one of root's own (mv -T " + guests +
                                                      " NAME && mkdir -m 755 " + guests + "); not starting.\n"))
        << aside_taken.err;
    EXPECT_EQ(std::string::npos, aside_taken.err.find("mv -T " + guests + " " + guests)) << aside_taken.err;
}

/* The one command of a refusal (in the parentheses after `head`), run as
 * pasted, with `name` in place of NAME where the refusal leaves the name to
 * the operator. */
int PasteCommand(const std::string &line, const std::string &head, const std::string &name = "")
{
    const size_t at = line.find(head);
    if (at == std::string::npos)
        return -1;
    std::string command = line.substr(at + head.size(), CommandEnd(line, at + head.size()) - at - head.size());
    for (size_t n; !name.empty() && (n = command.find("NAME")) != std::string::npos;)
        command.replace(n, 4, name);
    return tarn_test::RunShell(command);
}

/* What stands at a folder's name and is no folder: another user's FIFO
 * goes by its name, root's own file is moved aside, both named in one
 * refusal with one command, after which the start serves. A user who is not
 * root lays only their own, which goes aside alike. */
TEST_F(DaemonFolders, WhatStandsAtAFoldersNameIsNamedWithTheRest)
{
    const std::string patterns = qoa + "/patterns", store = qoa + "/guests/g1/quarantined", tmp = root.work + "/zenta/tmp";
    const bool theirs = geteuid() == 0;
    ASSERT_TRUE(tarn_test::MakeFolders(qoa + "/guests/g1", 0700));
    ASSERT_TRUE(tarn_test::MakeFolders(root.work + "/zenta", 0700));
    ASSERT_EQ(0, mkfifo(patterns.c_str(), 0644));
    if (theirs) {
        ASSERT_EQ(0, lchown(patterns.c_str(), kNobody, kNobody));
    }
    ASSERT_NO_FATAL_FAILURE(LayFile(store, "root's\n", geteuid()));
    /* The start's own link to a device of the test's own (a FIFO of its
     * own where it can not make one), never the system's. */
    const std::string device = root.dir + "/null";
    ASSERT_EQ(0, theirs ? mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) : mkfifo(device.c_str(), 0644))
        << strerror(errno);
    ASSERT_EQ(0, symlink(device.c_str(), tmp.c_str()));
    const std::string env = "QOA_ROOT=" + root.dir;
    const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, {}, {env});
    ASSERT_EQ(1, refused.status) << refused.err;
    const std::string patterns_to = theirs ? "rm " + patterns : "mv -T " + patterns + " " + patterns + ".untrusted";
    const std::string all = "tarn: the folder " + store + " is not a folder (a regular file), and 2 more folders "
                            "(below): mend them all at once (mv -T " + store + " " + store + ".untrusted && " +
                            patterns_to + " && mv -T " + tmp + " " + tmp + ".untrusted); not starting.\n";
    EXPECT_EQ(0u, refused.err.find(all)) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("  " + patterns + " is not a folder (a FIFO): " +
                                                  (theirs ? "it is another user's; remove it (" + patterns_to + ")\n"
                                                          : "move it aside (" + patterns_to + ")")))
        << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("  " + tmp + " is a symbolic link to " + device +
                                                  ", which is not a folder (" +
                                                  (theirs ? "a character device" : "a FIFO") + "): move it aside"))
        << refused.err;
    EXPECT_EQ(std::string::npos, refused.err.find(": ;")) << refused.err;
    ASSERT_EQ(0, PasteCommand(refused.err, "mend them all at once (")) << refused.err;
    const tarn_test::ProgramResult started = tarn_test::RunProgram(link, {}, {env});
    ASSERT_EQ(0, started.status) << started.err;
    EXPECT_EQ("root's\n", ReadFile(store + ".untrusted"));
    ASSERT_NO_FATAL_FAILURE(Stop());
}

/* Root's link at a guest's folder or at patterns/ that leads nowhere, into
 * a folder others may write: whoever makes what it leads to chooses a
 * folder of the daemon's, so the start judges where it would lead, names
 * the link, and passes once it is gone; one leading into a folder only the
 * start's user writes passes as it is. */
TEST_F(DaemonFolders, RootsLinkLeadingNowhereIsJudgedWhereItWouldLead)
{
    const std::string pub = root.dir + "/pub", own = root.dir + "/own", guest = qoa + "/guests/g1",
                      patterns = qoa + "/patterns";
    ASSERT_EQ(0, mkdir(pub.c_str(), 0755));
    ASSERT_EQ(0, chmod(pub.c_str(), 01777)); /* a shared folder, as /tmp */
    ASSERT_TRUE(tarn_test::MakeFolders(own, 0755));
    ASSERT_TRUE(tarn_test::MakeFolders(qoa + "/guests", 0755));
    ASSERT_EQ(0, symlink((pub + "/gone").c_str(), guest.c_str()));
    ASSERT_EQ(0, symlink("../../../pub/gone/deeper", patterns.c_str()));
    ASSERT_EQ(0, symlink((own + "/gone").c_str(), (qoa + "/guests/g2").c_str()));
    const std::string env = "QOA_ROOT=" + root.dir;
    const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, {}, {env});
    ASSERT_EQ(1, refused.status) << refused.err;
    const std::string owner = geteuid() == 0 ? "root" : "uid " + std::to_string(geteuid());
    EXPECT_EQ(0u, refused.err.find("tarn: the link " + guest + " leads to " + pub + "/gone, which is missing, through " +
                                   pub + ", which is writable by group or others (mode 1777), and 1 more folder "
                                   "(below): mend them all at once (rm " + guest + " && rm " + patterns +
                                   "); not starting.\n"))
        << refused.err;
    EXPECT_NE(std::string::npos,
              refused.err.find("  " + guest + " leads to " + pub + "/gone, which is missing, through " + pub +
                               ", which is writable by group or others (mode 1777): another user could make what it "
                               "leads to; remove the link (rm " + guest + "), or make what it leads to in a folder "
                               "only " + owner + " writes\n"))
        << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("  " + patterns + " leads to ../../../pub/gone/deeper, which is "
                                                  "missing, through " + pub + ", which"))
        << refused.err;
    EXPECT_EQ(std::string::npos, refused.err.find("guests/g2")) << refused.err;
    ASSERT_EQ(0, PasteCommand(refused.err, "mend them all at once (")) << refused.err;
    const tarn_test::ProgramResult started = tarn_test::RunProgram(link, {}, {env});
    ASSERT_EQ(0, started.status) << started.err;
    ASSERT_NO_FATAL_FAILURE(Stop());
}

/* Every aside name of the working folder taken while it is found open: the
 * refusal gives the usual command with NAME in it, and pasted with a name
 * of the operator's it carries the key, the settings and the stored
 * documents into the folder made anew, where the next start takes them. */
TEST_F(DaemonFolders, AllAsideNamesTakenTheOperatorsNameCarriesTheFiles)
{
    const std::map<std::string, std::string> files{{"qoa_symm.key", std::string(32, 'k')},
                                                   {"qo_am.ini", "main=debug_level=5\n"},
                                                   {"amgblcfg.xml", "<AmGlobalConfig/>\n"}};
    for (const auto &[name, text] : files)
        ASSERT_NO_FATAL_FAILURE(LayFile(root.work + "/" + name, text, geteuid(), 0600));
    const std::string mapping = ReadFile(root.work + "/feature_set_mapping.cfg");
    WriteFile(root.work + ".untrusted", "taken\n");
    for (int i = 1; i < 1000; i++)
        WriteFile(root.work + ".untrusted." + std::to_string(i), "taken\n");
    ASSERT_EQ(0, chmod(root.work.c_str(), 0777));
    const std::string env = "QOA_ROOT=" + root.dir;
    const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, {}, {env});
    ASSERT_EQ(1, refused.status) << refused.err;
    const std::string w = root.work;
    EXPECT_NE(std::string::npos,
              refused.err.find("tarn: the folder " + w + " is writable by group or others (mode 777): it is the path "
                               "table's folder (the state file, the pid file, the monitor's log), fixed by QOA_ROOT or "
                               "the build, not by -d; the names " + w + ".untrusted to " + w + ".untrusted.999 are all "
                               "taken: remove those you do not need, or choose a free name NAME to move it aside to, "
                               "and replace it with a new one of " + Own() + " and carry over, each by its name, only "
                               "the daemon's own files of the old one (mv -T " + w + " NAME && mkdir -m 755 " + w +
                               " && { mv -t " + w + " NAME/amgblcfg.xml NAME/feature_set_mapping.cfg NAME/qo_am.ini "
                               "NAME/qoa_symm.key || :; }); a file not found at its name then stays behind in NAME; "
                               "not starting.\n"))
        << refused.err;
    EXPECT_EQ(std::string::npos, refused.err.find("\ntarn: ")) << "said alone: " << refused.err;
    ASSERT_EQ(0, PasteCommand(refused.err, "of the old one (", root.dir + "/am.mine")) << refused.err;
    const tarn_test::ProgramResult started = tarn_test::RunProgram(link, {}, {env});
    ASSERT_EQ(0, started.status) << started.err;
    for (const auto &[name, text] : files)
        EXPECT_EQ(text, ReadFile(root.work + "/" + name)) << name;
    EXPECT_EQ(mapping, ReadFile(root.work + "/feature_set_mapping.cfg"));
    ASSERT_NO_FATAL_FAILURE(Stop());
}

/* A record in a store over its bound (a sparse 1 TiB file of root's) is
 * named, with its command. */
TEST_F(DaemonFolders, AStoreEntryOverItsBoundIsNamed)
{
    const std::string store = qoa + "/guests/g1/quarantined", inf = store + "/e1.inf";
    ASSERT_TRUE(tarn_test::MakeFolders(store, 0700));
    ASSERT_NO_FATAL_FAILURE(LayFile(store + "/e1.qtn", "x\n", geteuid(), 0600));
    ASSERT_NO_FATAL_FAILURE(LayFile(inf, "x\n", geteuid(), 0600));
    ASSERT_EQ(0, truncate(inf.c_str(), 1LL << 40));
    const std::string env = "QOA_ROOT=" + root.dir;
    const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, {}, {env});
    ASSERT_EQ(1, refused.status) << refused.err;
    EXPECT_EQ(0u, refused.err.find("tarn: the file " + inf + " is larger than ")) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("bytes: it is too large for the store to read, and no restore takes "
                                                  "it: remove it (rm " + inf + ")"))
        << refused.err;
    ASSERT_EQ(0, PasteCommand(refused.err, "remove it (")) << refused.err;
    const tarn_test::ProgramResult started = tarn_test::RunProgram(link, {}, {env});
    ASSERT_EQ(0, started.status) << started.err;
    ASSERT_NO_FATAL_FAILURE(Stop());
}

/* A daemon running in the working folder whose parent is found open: the
 * parent's replacement would move the running daemon's folder aside with
 * it, so the advice is to stop that daemon first, naming the holder of its
 * folder's lock, and nothing is moved. */
TEST_F(DaemonFolders, ADaemonRunningBelowAParentFoundOpenIsStoppedFirst)
{
    const std::string env = "QOA_ROOT=" + root.dir;
    const std::string bin = TARN_BIN, check = bin.substr(0, bin.rfind('/')) + "/tarn_folder_check";
    auto first = Run({});
    ASSERT_EQ(0, first.Wait(kStep)) << ReadFile(out);
    const pid_t monitor = MonitorPid();
    for (const mode_t mode : {0777, 01777}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(0, chmod(qoa.c_str(), mode));
        const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, {}, {env});
        const tarn_test::ProgramResult checked = tarn_test::RunProgram(check, {"start", root.dir}, {env});
        ASSERT_EQ(0, chmod(qoa.c_str(), 0755));
        EXPECT_EQ(1, refused.status) << refused.out << refused.err;
        const std::string held = "it is the working folder's parent, which holds the event sockets, guests/ and "
                                 "patterns/, fixed by QOA_ROOT or the build, not by -d; a process holds the lock of " +
                                 root.work + " in it (" + root.work + "/.tarn.lock, pid ";
        EXPECT_NE(std::string::npos, refused.err.find(held)) << refused.err;
        EXPECT_NE(std::string::npos,
                  refused.err.find("), as a daemon working there does: stop it (not by its pid file, which others "
                                   "could write there), then start again for what to do; not starting.\n"))
            << refused.err;
        EXPECT_EQ(std::string::npos, refused.err.find("mv ")) << refused.err;
        EXPECT_EQ(1, checked.status) << checked.out;
        EXPECT_NE(std::string::npos, checked.out.find(held)) << checked.out;
        EXPECT_EQ(std::string::npos, checked.out.find("mv ")) << checked.out;
        EXPECT_TRUE(Alive(monitor));
        EXPECT_FALSE(tarn_test::FileExists(qoa + ".untrusted"));
    }
    ASSERT_NO_FATAL_FAILURE(Stop());
}

/* The log folder given and the log files in it: a missing folder is made
 * at the start (root's, mode 0755), so no other user can make it later with
 * names of its own in it; no log line goes through another user's link at a
 * log file's name (the link goes and a new log is laid), nor waits on a FIFO
 * there (moved aside for a new log), nor goes through root's link into a
 * folder others may write, where the caller is told why the daemon runs
 * without its log. Root's own link into a folder of root's (a log moved to
 * another disk) is followed: the lines land where it leads; root's link to
 * a device (ln -s /dev/null) leaves the device as it is, and the caller is
 * told to remove the link for a log there. */
TEST_F(DaemonFolders, TheLogIsWrittenOnlyIntoAFileInAFolderOfItsOwn)
{
    TARN_TEST_REQUIRE_ROOT();
    ASSERT_EQ(0, chmod(root.dir.c_str(), 0755)); /* another user may reach pub/ */
    const std::string pub = root.dir + "/pub", logs = pub + "/logs", log = logs + "/qo_am.log";
    const std::string secret = root.dir + "/secret", side = root.dir + "/side", moved = side + "/moved.log";
    ASSERT_EQ(0, mkdir(pub.c_str(), 0755));
    ASSERT_EQ(0, chmod(pub.c_str(), 01777));
    ASSERT_EQ(0, mkdir(side.c_str(), 0755));
    /* The test's own device, never the system's. */
    const std::string null = side + "/null";
    ASSERT_EQ(0, mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)));
    struct stat null_st;
    ASSERT_EQ(0, lstat(null.c_str(), &null_st));
    struct Case {
        const char *name;
        std::function<void()> lay;
        bool planted_after; /* another user tries to lay the link once the daemon runs */
        std::string said;   /* why the log can not be written; empty: it can */
        std::string lands;  /* the file the lines land in */
    } const cases[] = {
        {"missing, then made by another user", [] {}, true, "", log},
        {"another user's link at the log's name", [&] { mkdir(logs.c_str(), 0755), OthersLinkAt(log, secret); }, false,
         "", log},
        {"root's link into a folder others may write",
         [&] { mkdir(logs.c_str(), 0755), symlink((pub + "/secret").c_str(), log.c_str()); }, false,
         "the symbolic link " + log + " leads into a folder that fails the rule: " + pub +
             " is writable by group or others (mode 1777): others may put names in it; use a folder of its own in it "
             "(mkdir -m 755 " + pub + "/<name>)",
         ""},
        {"a FIFO at the log's name", [&] { mkdir(logs.c_str(), 0755), mkfifo(log.c_str(), 0600); }, false, "", log},
        {"root's link into a folder of root's", [&] { mkdir(logs.c_str(), 0755), symlink(moved.c_str(), log.c_str()); },
         false, "", moved},
        {"root's link to a device", [&] { mkdir(logs.c_str(), 0755), symlink(null.c_str(), log.c_str()); }, false,
         log + " is a symbolic link to " + null +
             ", which is not a regular file (a character device): nothing is written through it, and what it leads "
             "to is left as it is; for a log at that name remove the link (rm " + log + ")",
         ""},
        /* A slip for -g: the folder is neither refused nor advised to be
         * moved (with /var/log that advice would move the system's). */
        {"root's link to a folder", [&] { mkdir(logs.c_str(), 0755), symlink(side.c_str(), log.c_str()); }, false,
         log + " is a symbolic link to " + side +
             ", which is a folder: nothing is written through it, and what it leads to is left as it is; for a log "
             "at that name remove the link (rm " + log + ")",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(secret, "root's\n");
        ASSERT_EQ(0, chmod(secret.c_str(), 0600));
        for (const std::string &f : {log, moved, pub + "/secret"})
            unlink(f.c_str());
        rmdir(logs.c_str());
        ASSERT_NO_FATAL_FAILURE(c.lay());
        auto start = Run({"-g", logs});
        ASSERT_EQ(0, start.Wait(kStep)) << ReadFile(out);
        const std::string told = "tarn: the log " + log + " can not be written: ";
        if (c.said.empty()) {
            EXPECT_EQ(std::string::npos, ReadFile(out).find(told)) << ReadFile(out);
        } else {
            EXPECT_NE(std::string::npos,
                      ReadFile(out).find(told + c.said + "; the daemon runs without it and tries it again each second.\n"))
                << ReadFile(out);
        }
        struct stat st;
        ASSERT_EQ(0, lstat(logs.c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0u, st.st_mode & 022);
        if (c.planted_after) {
            tarn_test::Holder other(
                [&] {
                    std::string done = mkdir(logs.c_str(), 0777) == 0 ? "y" : "n";
                    done += symlink(secret.c_str(), log.c_str()) == 0 ? "y" : "n";
                    return done;
                },
                kNobody);
            EXPECT_EQ("nn", other.Answer()) << "the folder is made and the user can write nothing in it";
        }
        ASSERT_NO_FATAL_FAILURE(Stop());
        EXPECT_EQ("root's\n", ReadFile(secret));
        EXPECT_FALSE(tarn_test::FileExists(pub + "/secret"));
        if (!c.lands.empty()) {
            ASSERT_EQ(0, lstat(c.lands.c_str(), &st));
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_NE(std::string::npos, ReadFile(c.lands).find("[qo_am-M/2] | Monitor process ")) << ReadFile(c.lands);
            EXPECT_NE(std::string::npos, ReadFile(c.lands).find("[MAIN] Every server listens")) << ReadFile(c.lands);
        }
        if (c.lands == moved) {
            ASSERT_EQ(0, lstat(log.c_str(), &st));
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
        }
        ASSERT_EQ(0, lstat(null.c_str(), &st));
        EXPECT_TRUE(S_ISCHR(st.st_mode) && st.st_ino == null_st.st_ino && st.st_rdev == null_st.st_rdev)
            << "the device untouched";
        EXPECT_FALSE(tarn_test::FileExists(null + ".untrusted"));
        ASSERT_EQ(0, lstat(side.c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the folder untouched";
        EXPECT_FALSE(tarn_test::FileExists(side + ".untrusted"));
    }
}

/* Once running, the daemon still neither appends to nor maps a file that
 * is not its own whenever it opens one by name again: the logger, which
 * opens the log again once a second when its name leads elsewhere, lays a
 * new log in its place (a file of two names rotated aside, its lines under
 * the older name; anything else moved aside) and says so there; a worker
 * started again after a crash makes the state file afresh rather than map
 * what stands there, and the state-print tool only says why it does not
 * read it. */
TEST_F(DaemonFolders, AFileNotTheDaemonsOwnIsNeitherLoggedIntoNorMappedOnceRunning)
{
    TARN_TEST_REQUIRE_ROOT();
    /* Where the kernel lets users link files they can not write: a second
     * name of root's file may then be another user's. */
    tarn_test::ChildProcess start({link}, out, {"QOA_ROOT=" + root.dir, "TARN_TEST_BACKOFF_SCALE=0.01", kHardlinksOpen});
    ASSERT_EQ(0, start.Wait(kStep)) << ReadFile(out);
    const std::string log = root.work + "/qo_am.log", kept = log + ".kept", planted = root.work + "/planted";
    ASSERT_EQ(0, rename(log.c_str(), kept.c_str()));
    struct Case {
        const char *name;
        uid_t owner;
        mode_t mode;
        bool two_names;
        std::string why;
    } const cases[] = {
        {"another user's", kNobody, 0644, false, "owned by another user (uid 65534)"},
        {"root's, of two names", 0, 0644, true, "a file of 2 names"},
        {"root's, others may write it", 0, 0646, false, "writable by group or others (mode 646)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.two_names && !NamesCount::Counted(c.name))
            continue;
        ASSERT_NO_FATAL_FAILURE(LayFile(planted, "", c.owner, c.mode));
        if (c.two_names) {
            ASSERT_EQ(0, ::link(planted.c_str(), (root.dir + "/second").c_str()));
        }
        /* Put in place at once, over the one before. */
        ASSERT_EQ(0, rename(planted.c_str(), log.c_str()));
        const std::string aside = c.two_names ? root.work + "/qo_am-01.log"
                                              : log + ".untrusted" + (c.owner == kNobody ? "" : ".1");
        const std::string said = c.two_names ? log + " had 2 names: its lines are kept in " + aside
                                             : log + " was " + c.why + ", not the daemon's own: moved aside to " + aside;
        ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find(said) != std::string::npos; }, kStep))
            << ReadFile(log) << ReadFile(kept);
        EXPECT_EQ("", ReadFile(aside)) << "never written";
        unlink((root.dir + "/second").c_str());
    }
    /* Its own file again: taken up. */
    ASSERT_NO_FATAL_FAILURE(LayFile(planted, ""));
    ASSERT_EQ(0, rename(planted.c_str(), log.c_str()));
    ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("was deleted or moved, opened again") != std::string::npos; },
                        kStep));

    /* The state file: another user's, holding what they chose, in place of
     * the daemon's; the worker that maps it next is made to crash. */
    const std::string state = root.work + "/qo_am.shm";
    struct stat st;
    ASSERT_EQ(0, stat(state.c_str(), &st));
    const std::string theirs(static_cast<size_t>(st.st_size), 'A');
    ASSERT_NO_FATAL_FAILURE(LayFile(planted, theirs, kNobody));
    const int fd = open(planted.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat planted_st;
    ASSERT_EQ(0, fstat(fd, &planted_st));
    ASSERT_EQ(0, rename(planted.c_str(), state.c_str()));
    const tarn_test::ProgramResult tool = tarn_test::RunProgram(link, {"-s", "x"}, {"QOA_ROOT=" + root.dir});
    EXPECT_NE(std::string::npos,
              tool.out.find(state + " is owned by another user (uid 65534), not the daemon's own: not read"))
        << tool.out << tool.err;
    const pid_t monitor = MonitorPid();
    const pid_t worker = static_cast<pid_t>(
        atoi(ReadFile("/proc/" + std::to_string(monitor) + "/task/" + std::to_string(monitor) + "/children").c_str()));
    ASSERT_GT(worker, 0);
    kill(worker, SIGSEGV);
    /* The next worker makes it afresh: root's, another file. */
    EXPECT_TRUE(WaitFor(
        [&] {
            struct stat now;
            return stat(state.c_str(), &now) == 0 && now.st_uid == 0 && now.st_ino != planted_st.st_ino;
        },
        kStep))
        << root.Log();
    std::string left(theirs.size(), '\0');
    EXPECT_EQ(static_cast<ssize_t>(left.size()), pread(fd, left.data(), left.size(), 0));
    EXPECT_EQ(theirs, left) << "nothing written into theirs";
    close(fd);
    ASSERT_NO_FATAL_FAILURE(Stop());
}

/* The monitor runs the installation's cleanup script as root before each
 * worker: only one no other user could have put there or changed. With the
 * program folder open to all the start is refused; a script of another
 * user's, or one others may write, or reached through another user's link,
 * is not run and the log says why; the daemon runs on without it. */
TEST_F(DaemonFolders, ACleanupScriptOthersCouldChangeIsNotRun)
{
    TARN_TEST_REQUIRE_ROOT();
    const std::string bin = root.dir + "/opt/qo_agent", script = bin + "/qo_am.cleanup";
    const std::string real = root.dir + "/real.cleanup", marker = root.dir + "/cleaned";
    auto lay = [&](const std::string &at, mode_t mode, uid_t owner) {
        WriteFile(at, "#!/bin/sh\n: > '" + marker + "'\n");
        ASSERT_EQ(0, chmod(at.c_str(), mode));
        ASSERT_EQ(0, chown(at.c_str(), owner, owner));
    };
    const std::string not_run = "[qo_am-M/2] | Not running " + script + ": ";
    struct Case {
        const char *name;
        std::function<void()> lay;
        std::string refused; /* the start's line; empty: it starts */
        std::string logged;  /* empty: the script runs */
    } const cases[] = {
        {"the program folder open to all, another user's script",
         [&] { chmod(bin.c_str(), 01777), lay(script, 0755, kNobody); },
         bin + " is writable by group or others (mode 1777): it holds what the daemon runs and loads, laid by the "
               "installation; it can not serve: install the daemon in folders of root's own",
         ""},
        {"another user's script", [&] { lay(script, 0755, kNobody); }, "",
         not_run + OthersFile(script)},
        {"a script others may write", [&] { lay(script, 0757, 0); }, "",
         not_run + WritableFile(script, "757")},
        {"another user's link to root's script", [&] { lay(real, 0755, 0), OthersLinkAt(script, real); }, "",
         not_run + script + " is a symbolic link of another user (uid 65534): give the file by a path without it"},
        {"root's script", [&] { lay(script, 0755, 0); }, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.lay());
        auto start = Run({});
        if (!c.refused.empty()) {
            ASSERT_EQ(1, start.Wait(kStep)) << ReadFile(out);
            EXPECT_NE(std::string::npos, ReadFile(out).find("tarn: the folder " + c.refused + "; not starting.\n"))
                << ReadFile(out);
        } else {
            /* The script ran, or was refused, before the worker started. */
            ASSERT_EQ(0, start.Wait(kStep)) << ReadFile(out);
            if (!c.logged.empty()) {
                EXPECT_NE(std::string::npos, root.Log().find(c.logged)) << root.Log();
            }
            ASSERT_NO_FATAL_FAILURE(Stop());
        }
        EXPECT_EQ(c.logged.empty() && c.refused.empty(), tarn_test::FileExists(marker));
        chmod(bin.c_str(), 0755);
        unlink(script.c_str());
        unlink(real.c_str());
        unlink(marker.c_str());
    }
}

/* With -R the worker runs the installation's init script ("stopAll") as
 * root, by its whole path: only one no other user could have changed. */
TEST_F(DaemonFolders, AnInitScriptOthersCouldChangeIsNotRun)
{
    TARN_TEST_REQUIRE_ROOT();
    const std::string script = root.dir + "/opt/qo_agent/qo_am.init", marker = root.dir + "/init";
    struct Case {
        const char *name;
        uid_t owner;
        std::string logged; /* empty: the script runs */
    } const cases[] = {
        {"another user's script", kNobody,
         "Not running " + script + ": " + OthersFile(script)},
        {"root's script", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(script, "#!/bin/sh\necho \"$@\" > '" + marker + "'\n");
        ASSERT_EQ(0, chmod(script.c_str(), 0755));
        ASSERT_EQ(0, chown(script.c_str(), c.owner, c.owner));
        auto start = Run({"-R"});
        ASSERT_EQ(0, start.Wait(kStep)) << ReadFile(out);
        if (!c.logged.empty()) {
            EXPECT_TRUE(WaitFor([&] { return root.Log().find(c.logged) != std::string::npos; }, kStep)) << root.Log();
        }
        ASSERT_NO_FATAL_FAILURE(Stop());
        EXPECT_EQ(c.logged.empty() ? "stopAll\n" : "", ReadFile(marker));
        unlink(marker.c_str());
    }
}

/* A module library is loaded into the root worker only when no other user
 * could have put it there or changed it: a library that is another user's
 * link, or a file others may write, is not loaded, and the start fails as
 * for a missing module, with a line naming it. */
TEST_F(DaemonFolders, AModuleOthersCouldChangeIsNotLoaded)
{
    TARN_TEST_REQUIRE_ROOT();
    const std::string module = root.lib + "/libtarn_probe_cmd.so", built = TARN_BUILD_LIB "/libtarn_probe_cmd.so";
    /* What a module pulls in from the library folder loads unjudged: every
     * file there is judged at the start. */
    const std::string held = "tarn: the folder " + root.lib + " holds a file the daemon may load that fails the rule: ";
    const std::string theirs = root.dir + "/opt/theirs";
    struct Case {
        const char *name;
        std::function<void()> lay;
        std::string said;   /* the start's line, or */
        std::string logged; /* the refusal as the module is loaded */
    } const cases[] = {
        {"another user's link to the library", [&] { OthersLinkAt(module, built); },
         held + module + " is a symbolic link of another user (uid 65534): give the file by a path without it", ""},
        {"a copy others may write",
         [&] {
             ASSERT_EQ(0, tarn_test::RunShell("cp '" + built + "' '" + module + "'"));
             ASSERT_EQ(0, chmod(module.c_str(), 0666));
         },
         held + WritableFile(module, "666"), ""},
        {"a library a module may pull in, others may write",
         [&] {
             ASSERT_EQ(0, symlink(built.c_str(), module.c_str()));
             ASSERT_EQ(0, tarn_test::RunShell("cp '" + built + "' '" + root.lib + "/libdep.so'"));
             ASSERT_EQ(0, chmod((root.lib + "/libdep.so").c_str(), 0666));
         },
         held + WritableFile(root.lib + "/libdep.so", "666"), ""},
        {"a module the mapping names in another user's folder",
         [&] {
             ASSERT_EQ(0, symlink(built.c_str(), module.c_str()));
             ASSERT_TRUE(tarn_test::MakeFolders(theirs));
             ASSERT_EQ(0, tarn_test::RunShell("cp '" + built + "' '" + theirs + "/' && chown -R 65534:65534 '" + theirs +
                                              "'"));
             root.StandardMapping("", {{"CORE", "../../theirs/libtarn_probe_cmd.so", "0x00133000", ""}});
         },
         "", "[MODULE] Open shared object " + root.lib + "/../../theirs/libtarn_probe_cmd.so refused: " + theirs +
                 " is owned by another user (uid 65534): its owner can replace anything below it; choose a folder "
                 "outside it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(module.c_str());
        unlink((root.lib + "/libdep.so").c_str());
        root.StandardMapping("");
        ASSERT_NO_FATAL_FAILURE(c.lay());
        const std::string log = root.work + "/qo_am.log";
        unlink(log.c_str());
        auto start = Run({});
        EXPECT_EQ(1, start.Wait(kStep)) << ReadFile(out);
        if (!c.said.empty()) {
            EXPECT_NE(std::string::npos, ReadFile(out).find(c.said + "; not starting.\n")) << ReadFile(out);
            EXPECT_EQ(std::string::npos, root.Log().find("Load module")) << root.Log();
        } else {
            EXPECT_TRUE(WaitFor([&] { return root.Log().find(c.logged) != std::string::npos; }, kStep)) << root.Log();
        }
        EXPECT_TRUE(WaitFor([&] { return !tarn_test::FileExists(pidfile); }, kStep)) << "no daemon left\n"
                                                                                       << root.Log();
    }
}

#ifdef TARN_AMCMD
/* A guest's folder that another user's link stands for is not written
 * through: with guests/ open to all (sticky, as /tmp), another user's link
 * guests/1111-2222-3333 to a root folder gets no amvmcfg.xml there from
 * code 2, and the log says why. The guest's own folder still takes it. */
TEST(DaemonFoldersCommands, AGuestsDocumentIsNotWrittenThroughAnotherUsersLink)
{
    TARN_TEST_REQUIRE_ROOT();
    e2e::Daemon d(TARN_BUILD_DIR "/lib/feature_set_mapping.cfg");
    ASSERT_TRUE(d.WaitReady()) << ReadFile(d.log);
    const std::string guests = d.root + "/var/opt/qo_agent/guests", target = d.top + "/target";
    const std::string doc = std::string(TARN_CMD_SAMPLES_DIR) + "/amvmcfg_host.xml";
    ASSERT_EQ(0, mkdir(target.c_str(), 0755));
    /* The slip: the folder opened to all once the daemon runs. */
    ASSERT_EQ(0, chmod(guests.c_str(), 01777));
    const std::string planted = guests + "/1111-2222-3333";
    ASSERT_EQ(0, symlink(target.c_str(), planted.c_str()));
    ASSERT_EQ(0, lchown(planted.c_str(), kNobody, kNobody));
    ASSERT_EQ(0, mkdir((guests + "/0000-0000-0000").c_str(), 0700));

    int status = 0;
    std::string out = d.Amcmd("send 2 -v 1111-2222-3333 -f " + doc, status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(std::set<std::string>{}, Entries(target));
    /* A guest's folder is the daemon's own: the next start replaces the link. */
    EXPECT_TRUE(d.WaitLog("[AMCMDIPC] write am vm cfg (1111-2222-3333) refused: the folder " + planted +
                          " is a symbolic link of another user (uid 65534): it is one of the daemon's own folders, "
                          "and is replaced, never closed in place; stop the daemon and start it again: its refusal "
                          "gives the command that replaces it and carries over what of it passes"))
        << ReadFile(d.work + "/qo_am.log");

    out = d.Amcmd("send 2 -v 0000-0000-0000 -f " + doc, status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(ReadFile(doc), ReadFile(guests + "/0000-0000-0000/amvmcfg.xml"));
    EXPECT_EQ(std::set<std::string>{}, Entries(target));

    out = d.Amcmd("send 33", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ(0, d.Wait(120s)) << ReadFile(d.log);
}

/* The daemon in daemon mode on a root the run script laid (and stopped on);
 * ended with the test. */
class DaemonModeOnRoot {
public:
    DaemonModeOnRoot(e2e::Daemon &d, const std::vector<std::string> &env) : d_(d)
    {
        int status = -1;
        EXPECT_TRUE(d.WaitReady()) << ReadFile(d.log);
        const std::string out = d.Amcmd("send 33", status);
        EXPECT_EQ(0, d.Wait(120s)) << out << ReadFile(d.log);
        std::vector<std::string> all{"QOA_ROOT=" + d.root, "TARN_TEST_BACKOFF_SCALE=0.01"};
        all.insert(all.end(), env.begin(), env.end());
        tarn_test::ChildProcess start({TARN_BUILD_DIR "/bin/tarn"}, d.top + "/start.txt", all);
        EXPECT_EQ(0, start.Wait(kStep)) << ReadFile(d.top + "/start.txt");
        monitor = static_cast<pid_t>(atoi(ReadFile(d.work + "/qo_am.pid").c_str()));
    }
    ~DaemonModeOnRoot() { KillDaemonGroup(monitor); }
    pid_t Worker() const
    {
        const std::string task = "/proc/" + std::to_string(monitor) + "/task/" + std::to_string(monitor);
        return static_cast<pid_t>(atoi(ReadFile(task + "/children").c_str()));
    }
    /* A worker other than `old` answers the command channel. */
    bool ServesAnew(pid_t old)
    {
        return WaitFor(
            [&] {
                const pid_t now = Worker();
                int status = -1;
                return now > 0 && now != old && d_.Amcmd("send 10", status).find("qoamModulesReady=") != std::string::npos &&
                       status == 0;
            },
            kStep);
    }

    pid_t monitor = 0;

private:
    e2e::Daemon &d_;
};

/* Second names an operator gives the state file and the log while the
 * daemon runs (ln, a backup by cp -al), then a worker started again after
 * a crash and one on request. The state file stays the monitor's (split,
 * the requested restart would never reach the monitor and the daemon would
 * end). Whatever the kernel lets users link, nothing is written through the
 * log's second name: the log is rotated aside (its lines kept under the
 * older name the other one shares) and every later line goes to a new log
 * of one name. */
TEST(DaemonFoldersCommands, SecondNamesMadeWhileItRunsSplitNothingAndSilenceNothing)
{
    TARN_TEST_REQUIRE_ROOT();
    struct Case {
        const char *name;
        const char *hardlinks; /* TARN_TEST_HARDLINKS */
    } const cases[] = {
        {"the kernel keeps users from linking files they can not write", "1"},
        {"the kernel lets them", "0"},
    };
    std::string doc = ReadFile(std::string(TARN_CMD_SAMPLES_DIR) + "/amgblcfg.xml");
    const size_t at = doc.find("<AmGlobalConfig ");
    ASSERT_NE(std::string::npos, at);
    doc.insert(at + strlen("<AmGlobalConfig "), "threadPoolMode=\"2\" ");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
#ifndef TARN_TEST_SEAMS
        if (ReadFile("/proc/sys/fs/protected_hardlinks") != std::string(c.hardlinks) + "\n") {
            std::cout << "[ SKIPPED  ] \"" << c.name << "\": not this kernel's setting, and no test seams\n";
            continue;
        }
#endif
        e2e::Daemon d(TARN_BUILD_DIR "/lib/feature_set_mapping.cfg");
        DaemonModeOnRoot daemon(d, {std::string("TARN_TEST_HARDLINKS=") + c.hardlinks});
        ASSERT_TRUE(daemon.ServesAnew(0)) << ReadFile(d.work + "/qo_am.log");
        const std::string state = d.work + "/qo_am.shm", log = d.work + "/qo_am.log";
        ASSERT_EQ(0, ::link(state.c_str(), (d.work + "/qo_am.shm.bak").c_str()));
        ASSERT_EQ(0, ::link(log.c_str(), (d.work + "/qo_am.log.bak").c_str()));
        struct stat before;
        ASSERT_EQ(0, stat(state.c_str(), &before));
        const std::string rotated = log + " had 2 names: its lines are kept in " + d.work + "/qo_am-01.log";
        ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find(rotated) != std::string::npos; }, kStep)) << ReadFile(log);

        pid_t worker = daemon.Worker();
        ASSERT_GT(worker, 0);
        kill(worker, SIGSEGV);
        ASSERT_TRUE(daemon.ServesAnew(worker)) << ReadFile(log);
        worker = daemon.Worker();
        WriteFile(d.top + "/mode2.xml", doc);
        int status = -1;
        std::string out = d.Amcmd("send 1 -f " + d.top + "/mode2.xml", status);
        ASSERT_EQ(0, status) << out;
        ASSERT_TRUE(daemon.ServesAnew(worker)) << ReadFile(log);
        EXPECT_EQ(0, kill(daemon.monitor, 0)) << "the monitor runs on";
        struct stat after;
        ASSERT_EQ(0, stat(state.c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino) << "one state file";
        std::string logged;
        for (const char *f : {"/qo_am-03.log", "/qo_am-02.log", "/qo_am-01.log", "/qo_am.log"})
            logged += ReadFile(d.work + f);
        EXPECT_NE(std::string::npos, ReadFile(log).find("Restart child process due to Change Thread Pool detected"))
            << ReadFile(log);
        EXPECT_EQ(4u, tarn_test::CountOf(logged, "Change TARN state ready done")) << logged;
        EXPECT_EQ(std::string::npos, ReadFile(d.work + "/qo_am.log.bak").find("Restart child process"))
            << "written through the second name";
        struct stat one;
        ASSERT_EQ(0, stat(log.c_str(), &one));
        EXPECT_EQ(1u, one.st_nlink);

        out = d.Amcmd("send 33", status);
        EXPECT_EQ(0, status) << out;
        EXPECT_TRUE(WaitFor([&] { return kill(daemon.monitor, 0) != 0; }, kStep)) << ReadFile(log);
    }
}

/* The descriptors of process `pid` that lead to `file` (its name, or
 * " (deleted)" after it), as /proc paths: stat() through one gives the
 * file's size. */
std::vector<std::string> DescriptorsOf(pid_t pid, const std::string &file)
{
    std::vector<std::string> held;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (!d)
        return held;
    while (const dirent *e = readdir(d)) {
        const std::string at = fds + "/" + e->d_name;
        char to[4096];
        const ssize_t n = readlink(at.c_str(), to, sizeof to - 1);
        if (n > 0 && (std::string(to, static_cast<size_t>(n)) == file ||
                      std::string(to, static_cast<size_t>(n)) == file + " (deleted)"))
            held.push_back(at);
    }
    closedir(d);
    return held;
}

/* A log the logger can no longer rotate while the daemon runs, with a
 * bound of 1 MiB x 2 and lines at level 8 made by commands: root swaps its
 * link to a device in at qo_am.log (rm, then ln -s: how a log is silenced),
 * or opens to all the folder its link leads into. The file held takes
 * lines up to the bound, never past it, ends with one line saying why, and
 * the worker lets it go, the monitor too where it was deleted: its space
 * comes back while the daemon runs on, answering, without the log. What
 * the link leads to is left as it is. */
TEST(DaemonFoldersCommands, ALogTheLoggerCanNoLongerRotateEndsAtItsBound)
{
    const bool root = geteuid() == 0;
    if (!root)
        std::cout << "the device row takes a FIFO of the user's own: only root may make a device\n";
    const off_t bound = 2 * 1048576;
    struct Case {
        const char *name;
        bool swap; /* else the folder is opened */
    } const cases[] = {
        {"root's link to a device swapped in at the log's name", true},
        {"the folder root's link leads into opened to all after the start", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Daemon d(TARN_BUILD_DIR "/lib/feature_set_mapping.cfg",
                      "main=debug_level=8,tarn_log_file_MB=1,tarn_log_file_count=2\n", false);
        const std::string log = d.work + "/qo_am.log", away = d.top + "/away";
        const std::string file = c.swap ? log : away + "/tarn.log", target = away + (root ? "/null" : "/fifo");
        ASSERT_EQ(0, mkdir(away.c_str(), 0755));
        if (c.swap && root) {
            /* The test's own device, never the system's. */
            ASSERT_EQ(0, mknod(target.c_str(), S_IFCHR | 0666, makedev(1, 3)));
        } else if (c.swap) {
            ASSERT_EQ(0, mkfifo(target.c_str(), 0600));
        } else {
            ASSERT_EQ(0, symlink(file.c_str(), log.c_str()));
        }
        struct stat target_st {};
        ASSERT_TRUE(!c.swap || lstat(target.c_str(), &target_st) == 0);
        d.Start();
        DaemonModeOnRoot daemon(d, {});
        const pid_t worker = daemon.Worker();
        ASSERT_GT(worker, 0);
        amcmd::Client client;
        ASSERT_TRUE(client.Connect(d.work + "/am_cmd_socket")) << client.Error();
        amcmd::Reply reply;
        /* Held here too, to read it once the daemon let it go. */
        const int mine = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(mine, 0);
        if (c.swap) {
            ASSERT_EQ(0, unlink(log.c_str()));
            ASSERT_EQ(0, symlink(target.c_str(), log.c_str()));
        } else {
            ASSERT_EQ(0, chmod(away.c_str(), 0777));
        }
        int sent = 0;
        const bool let_go = WaitFor(
            [&] {
                std::vector<std::string> held = DescriptorsOf(worker, file);
                if (c.swap)
                    for (const std::string &m : DescriptorsOf(daemon.monitor, file))
                        held.push_back(m);
                for (const std::string &h : held) {
                    struct stat st;
                    if (stat(h.c_str(), &st) == 0) {
                        EXPECT_LE(st.st_size, bound) << h;
                    }
                }
                if (held.empty())
                    return true;
                for (int i = 0; i < 50; i++, sent++)
                    if (!client.Request(10, "", "", reply))
                        return true;
                return false;
            },
            kStep);
        EXPECT_TRUE(let_go) << sent << " commands";
        ASSERT_TRUE(client.Request(10, "", "", reply)) << client.Error();
        EXPECT_EQ(0, reply.result) << "runs on without the log";
        struct stat st;
        ASSERT_EQ(0, fstat(mine, &st));
        EXPECT_LE(st.st_size, bound);
        EXPECT_GT(st.st_size, bound - 64 * 1024) << "written up to its bound";
        std::string held(static_cast<size_t>(st.st_size), '\0');
        ASSERT_EQ(st.st_size, pread(mine, held.data(), held.size(), 0));
        close(mine);
        const size_t last = held.rfind('\n', held.size() - 2);
        ASSERT_NE(std::string::npos, last);
        const std::string ending = held.substr(last + 1);
        const std::string why =
            c.swap ? log + " was deleted or moved and can not be opened again: " + log + " is a symbolic link to " +
                         target + ", which is not a regular file (" + (root ? "a character device" : "a FIFO") + ")"
                   : "the symbolic link " + log + " leads into a folder that fails the rule: " + away +
                         " is writable by group or others (mode 777)";
        EXPECT_NE(std::string::npos, ending.find("[qo_am/5] | log rotation of " + log + " stopped: " + why)) << ending;
        EXPECT_NE(std::string::npos, ending.find("; this file ends here, at its bound of 1 MiB x 2, and the log goes "
                                                 "on once its name can be opened again |"))
            << ending;
        EXPECT_EQ(std::string::npos, held.find("grows past"));
        if (c.swap) {
            struct stat now;
            ASSERT_EQ(0, lstat(target.c_str(), &now));
            EXPECT_TRUE(now.st_mode == target_st.st_mode && now.st_ino == target_st.st_ino &&
                        now.st_rdev == target_st.st_rdev)
                << "what the link leads to is left as it is";
            EXPECT_FALSE(tarn_test::FileExists(target + ".untrusted"));
            ASSERT_EQ(0, lstat(log.c_str(), &now));
            EXPECT_TRUE(S_ISLNK(now.st_mode)) << "root's link stays";
        }
        chmod(away.c_str(), 0755);
    }
}

/* A foreground daemon that runs itself again in place checks its folders
 * again, and ends when one fails: the line goes to standard error and, as
 * no caller may be reading that any more, to the log too, where the log's
 * own folder passes the rule. */
TEST(DaemonFoldersCommands, ARefusalAtARestartInPlaceIsLoggedWhereTheLogsFolderPasses)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the folders are given the group of another user (nobody)";
    struct Case {
        const char *name;
        const char *folder; /* under the root */
        mode_t mode;
        const char *shown;
        bool logged;
    } const cases[] = {
        {"guests/ opened to all", "/var/opt/qo_agent/guests", 01777, "1777", true},
        {"the working folder, which holds the log, opened to its group", "/var/opt/qo_agent/am", 0775, "775", false},
    };
    std::string doc = ReadFile(std::string(TARN_CMD_SAMPLES_DIR) + "/amgblcfg.xml");
    const size_t at = doc.find("<AmGlobalConfig ");
    ASSERT_NE(std::string::npos, at);
    doc.insert(at + strlen("<AmGlobalConfig "), "threadPoolMode=\"2\" ");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Daemon d(TARN_BUILD_DIR "/lib/feature_set_mapping.cfg");
        ASSERT_TRUE(d.WaitReady()) << ReadFile(d.log);
        const std::string folder = d.root + c.folder;
        /* A group shared with nobody: the owner's private group would do. */
        ASSERT_EQ(0, chown(folder.c_str(), static_cast<uid_t>(-1), kNobody));
        ASSERT_EQ(0, chmod(folder.c_str(), c.mode));
        WriteFile(d.top + "/mode2.xml", doc);
        int status = 0;
        const std::string out = d.Amcmd("send 1 -f " + d.top + "/mode2.xml", status);
        ASSERT_EQ(0, status) << out;
        EXPECT_EQ(1, d.Wait(120s)) << ReadFile(d.log);
        /* The working folder's replacement names what it carries over. */
        const std::string refusal =
            "the folder " +
            (c.logged ? Replace(folder + " is writable by group or others (mode 1777)", folder,
                                "the guests' folders and stores") + "; not starting"
                      : folder + " is writable by group or others (mode " + c.shown + "): it is the path table's "
                        "folder (the state file, the pid file, the monitor's log), fixed by QOA_ROOT or the build, not "
                        "by -d; replace it with a new one of root's own and carry over, each by its name, only the "
                        "daemon's own files of the old one (mv -T " + folder + " " + folder + ".untrusted && mkdir -m 755 " +
                        folder + " && { mv -t " + folder + " ");
        EXPECT_NE(std::string::npos, ReadFile(d.log).find("tarn: " + refusal)) << ReadFile(d.log);
        const std::string log = ReadFile(d.work + "/qo_am.log");
        EXPECT_NE(std::string::npos, log.find("Restart in place due to")) << log;
        EXPECT_EQ(c.logged, log.find("[qo_am/2] | Error: " + refusal + " | ") != std::string::npos) << log;
        if (!c.logged) {
            EXPECT_NE(std::string::npos, ReadFile(d.log).find(" " + folder + ".untrusted/qo_am.log "))
                << "the log carried over";
        }
        chmod(folder.c_str(), 0755);
    }
}
#endif

/* The run scripts' check and the daemon judge one root alike: on each row
 * of roots, where the daemon serves the check passes it, and where the
 * daemon refuses the check gives the start's own first line, never that it
 * can not judge the root. What is no folder in guests/ is passed over by
 * both. */
TEST_F(DaemonFolders, TheCheckAndTheDaemonAgreeOnEachRoot)
{
    const std::string env = "QOA_ROOT=" + root.dir, guests = qoa + "/guests", patterns = qoa + "/patterns";
    const std::string bin = TARN_BIN, check = bin.substr(0, bin.rfind('/')) + "/tarn_folder_check";
    const std::string theirs = root.dir + "/theirs", moved = qoa + "/am.moved";
    ASSERT_EQ(0, mkdir(guests.c_str(), 0755));
    ASSERT_EQ(0, mkdir(theirs.c_str(), 0700));
    struct Row {
        const char *name;
        bool needs_root;
        std::function<void()> lay, undo;
    } const rows[] = {
        {"a file in guests/", false, [&] { WriteFile(guests + "/notes.txt", "root's notes\n"); },
         [&] { unlink((guests + "/notes.txt").c_str()); }},
        {"a FIFO in guests/", false, [&] { ASSERT_EQ(0, mkfifo((guests + "/pipe").c_str(), 0644)); },
         [&] { unlink((guests + "/pipe").c_str()); }},
        {"another user's link at guests", true,
         [&] {
             ASSERT_EQ(0, chown(theirs.c_str(), kNobody, kNobody));
             ASSERT_EQ(0, rename(guests.c_str(), (guests + ".kept").c_str()));
             OthersLinkAt(guests, theirs);
         },
         [&] {
             unlink(guests.c_str());
             ASSERT_EQ(0, rename((guests + ".kept").c_str(), guests.c_str()));
         }},
        {"the fixed parent open, the working folder missing", false,
         [&] {
             ASSERT_EQ(0, rename(root.work.c_str(), moved.c_str()));
             ASSERT_EQ(0, chmod(qoa.c_str(), 0777));
         },
         [&] {
             ASSERT_EQ(0, chmod(qoa.c_str(), 0755));
             ASSERT_EQ(0, rename(moved.c_str(), root.work.c_str()));
         }},
        {"a FIFO at the working folder's name", false,
         [&] {
             ASSERT_EQ(0, rename(root.work.c_str(), moved.c_str()));
             ASSERT_EQ(0, mkfifo(root.work.c_str(), 0644));
         },
         [&] {
             unlink(root.work.c_str());
             ASSERT_EQ(0, rename(moved.c_str(), root.work.c_str()));
         }},
        {"another user's file at the working folder's name", true,
         [&] {
             ASSERT_EQ(0, rename(root.work.c_str(), moved.c_str()));
             ASSERT_NO_FATAL_FAILURE(LayFile(root.work, "theirs\n", kNobody));
         },
         [&] {
             unlink(root.work.c_str());
             ASSERT_EQ(0, rename(moved.c_str(), root.work.c_str()));
         }},
        {"a file at patterns", false, [&] { WriteFile(patterns, "not a folder\n"); },
         [&] { unlink(patterns.c_str()); }},
        {"another user's FIFO at guests", true,
         [&] {
             ASSERT_EQ(0, rename(guests.c_str(), (guests + ".kept").c_str()));
             ASSERT_EQ(0, mkfifo(guests.c_str(), 0644));
             ASSERT_EQ(0, chown(guests.c_str(), kNobody, kNobody));
         },
         [&] {
             unlink(guests.c_str());
             ASSERT_EQ(0, rename((guests + ".kept").c_str(), guests.c_str()));
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs_root && geteuid() != 0) {
            printf("row left out: %s (needs root: lays a thing of another user, nobody)\n", row.name);
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(row.lay());
        const tarn_test::ProgramResult daemon = tarn_test::RunProgram(link, {}, {env});
        if (daemon.status == 0) {
            ASSERT_NO_FATAL_FAILURE(Stop());
        }
        const tarn_test::ProgramResult checked = tarn_test::RunProgram(check, {"start", root.dir}, {env});
        if (daemon.status == 0) {
            EXPECT_EQ(0, checked.status) << checked.out;
            EXPECT_EQ("", checked.out);
        } else {
            EXPECT_EQ(1, daemon.status) << daemon.err;
            EXPECT_EQ(1, checked.status) << checked.out;
            const std::string first = daemon.err.substr(0, daemon.err.find('\n') + 1);
            EXPECT_EQ(first, "tarn: " + checked.out.substr(0, checked.out.find('\n') + 1));
            EXPECT_NE(std::string::npos, first.find("; not starting")) << first;
        }
        EXPECT_EQ(std::string::npos, checked.out.find("can not be judged")) << checked.out;
        ASSERT_NO_FATAL_FAILURE(row.undo());
    }
}

/* Something that is no folder at the working folder's name is judged as
 * at a file's name, said alone (nothing below it can be judged): another
 * user's goes by its name, never followed; the start's user's own is moved
 * aside to a free name. Pasted, the next start is the root not laid. */
TEST_F(DaemonFolders, AThingAtTheWorkingFoldersNameIsRemovedOrMovedAside)
{
    const std::string env = "QOA_ROOT=" + root.dir, moved = qoa + "/am.moved";
    ASSERT_EQ(0, rename(root.work.c_str(), moved.c_str()));
    const std::string fifo = root.dir + "/a-fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    struct Case {
        const char *name;
        bool theirs;
        bool fifo;
        bool link = false;
    } const cases[] = {{"the start's own FIFO", false, true},
                       {"the start's own file", false, false},
                       {"another user's FIFO", true, true},
                       {"another user's file", true, false},
                       {"the start's own link to a FIFO", false, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.theirs && geteuid() != 0) {
            printf("row left out: %s (needs root: lays a thing of another user, nobody)\n", c.name);
            continue;
        }
        if (c.link)
            ASSERT_EQ(0, symlink(fifo.c_str(), root.work.c_str()));
        else if (c.fifo)
            ASSERT_EQ(0, mkfifo(root.work.c_str(), 0644));
        else
            WriteFile(root.work, "a file\n");
        if (c.theirs) {
            ASSERT_EQ(0, chown(root.work.c_str(), kNobody, kNobody));
        }
        const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, {}, {env});
        ASSERT_EQ(1, refused.status) << refused.err;
        const std::string whose = c.theirs ? "uid 65534's" : Own();
        const std::string head = "tarn: the folder " + root.work + " is " +
                                 (c.link ? "a symbolic link" : c.fifo ? "a FIFO" : "a regular file") + " of " + whose +
                                 (c.link ? " to a FIFO" : "") + ", not a folder: ";
        const std::string advice = c.theirs ? "it is another user's; remove it (rm " + root.work + ")"
                                            : "move it aside (mv -T " + root.work + " " + root.work + ".untrusted)";
        EXPECT_EQ(0u, refused.err.find(head + advice + ", then lay the root with ")) << refused.err;
        EXPECT_EQ(1, std::count(refused.err.begin(), refused.err.end(), '\n')) << "said alone: " << refused.err;
        const Advice a = ReadAdvice(refused.err);
        ASSERT_EQ(0, tarn_test::RunShell(a.shell)) << a.shell;
        EXPECT_FALSE(tarn_test::FileExists(root.work));
        EXPECT_TRUE(tarn_test::FileExists(fifo)) << "what a link led to stays";
        const tarn_test::ProgramResult next = tarn_test::RunProgram(link, {}, {env});
        EXPECT_EQ(1, next.status);
        EXPECT_EQ(0u, next.err.find("tarn: the working folder " + root.work + " is missing: the root is not laid"))
            << next.err;
        unlink((root.work + ".untrusted").c_str());
    }
}

/* The fixed parent found open while the working folder is missing (another
 * user renamed it away): its replacement comes first from the daemon, the
 * run scripts' check and run-daemon.sh alike, never "chmod go-w", and
 * names the renamed folder as staying in the old parent; run-daemon.sh
 * makes nothing in it. Pasted, the next start is the root not laid. */
TEST_F(DaemonFolders, TheFixedParentFoundOpenIsReplacedFirstWhenTheWorkingFolderIsMissing)
{
    const std::string env = "QOA_ROOT=" + root.dir, aside = qoa + ".untrusted";
    const std::string bin = TARN_BIN, check = bin.substr(0, bin.rfind('/')) + "/tarn_folder_check";
    ASSERT_EQ(0, mkdir((qoa + "/patterns").c_str(), 0755));
    WriteFile(qoa + "/patterns/mrv$ulk.001", "pattern\n");
    ASSERT_EQ(0, rename(root.work.c_str(), (qoa + "/am.moved").c_str()));
    ASSERT_EQ(0, chmod(qoa.c_str(), 0777));
    const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, {}, {env});
    ASSERT_EQ(1, refused.status) << refused.err;
    const std::string line = "tarn: the folder " + qoa + " is writable by group or others (mode 777): it is the "
                             "working folder's parent, which holds the event sockets, guests/ and patterns/, fixed by "
                             "QOA_ROOT or the build, not by -d; replace it with a new one of " + Own() +
                             " and carry over, each by its name, only the daemon's own files of the old one (mv -T " +
                             qoa + " " + aside + " && mkdir -m 755 " + qoa + " && { mv -T " + aside + "/patterns " +
                             qoa + "/patterns || :; }); a file not found at its name then stays behind in " + aside +
                             "; am.moved/, which the daemon does not take, stays in the old folder, " + aside +
                             "; not starting.\n";
    EXPECT_EQ(line, refused.err);
    const tarn_test::ProgramResult checked = tarn_test::RunProgram(check, {"start", root.dir}, {env});
    EXPECT_EQ(1, checked.status);
    EXPECT_EQ(line, "tarn: " + checked.out);
#ifdef TARN_RUN_DAEMON
    const tarn_test::ProgramResult script = tarn_test::RunProgram("/bin/bash", {TARN_RUN_DAEMON, TARN_BUILD_DIR, root.dir});
    EXPECT_EQ(1, script.status);
    EXPECT_EQ("run-daemon.sh: " + line.substr(6), script.err);
    EXPECT_FALSE(tarn_test::FileExists(root.work)) << "nothing made in the parent refused";
#endif
    const Advice a = ReadAdvice(refused.err);
    ASSERT_EQ(0, tarn_test::RunShell(a.shell)) << a.shell;
    EXPECT_EQ("pattern\n", ReadFile(qoa + "/patterns/mrv$ulk.001")) << "carried over";
    EXPECT_TRUE(tarn_test::FileExists(aside + "/am.moved/feature_set_mapping.cfg")) << "left, as said";
    const tarn_test::ProgramResult next = tarn_test::RunProgram(link, {}, {env});
    EXPECT_EQ(1, next.status);
    EXPECT_EQ(0u, next.err.find("tarn: the working folder " + root.work + " is missing: the root is not laid"))
        << next.err;
}

/* Something that is no folder at the working folder's name, in a folder
 * others may write and rename in (or below one): its rm or mv, and the
 * folder the advice would make there, act wherever they point the way
 * before the paste or swap in a link before the mapping is put in, so that
 * folder's own refusal comes first and nothing is removed. In a folder only
 * sticky and shared, where no one else renames or removes what root makes,
 * the thing's own advice stands. */
TEST_F(DaemonFolders, AThingAtTheWorkingFoldersNameInAFolderOthersMayChangeIsThatFoldersFirst)
{
    const std::string env = "QOA_ROOT=" + root.dir, open = root.dir + "/open", sticky = root.dir + "/sticky";
    ASSERT_EQ(0, mkdir(open.c_str(), 0755));
    ASSERT_EQ(0, chmod(open.c_str(), 0777));
    ASSERT_EQ(0, mkdir(sticky.c_str(), 0755));
    ASSERT_EQ(0, chmod(sticky.c_str(), 01777));
    const std::string above = root.dir + "/var/opt";
    struct Case {
        const char *name;
        std::string at;
        std::vector<std::string> args;
        std::function<void()> open_up;
        std::string refusal;
    } const cases[] = {
        {"a FIFO at -d in an open folder", open + "/am", {"-d", open + "/am"}, [] {},
         "tarn: the folder " + open + " is writable by group or others (mode 777): make it writable only by its owner "
         "(chmod go-w " + open + "); not starting.\n"},
        {"a FIFO at the working folder below an open folder", root.work, {},
         [&] { ASSERT_EQ(0, chmod(above.c_str(), 0777)); },
         "tarn: the folder " + above + " is writable by group or others (mode 777): they can replace anything below "
         "it; make it writable only by its owner (chmod go-w " + above + "); not starting.\n"},
        {"a FIFO at -d in a sticky shared folder", sticky + "/am", {"-d", sticky + "/am"}, [] {},
         "tarn: the folder " + sticky + "/am is a FIFO of " + Own() + ", not a folder: move it aside (mv -T " + sticky +
             "/am " + sticky + "/am.untrusted), then make the working folder"},
    };
    ASSERT_EQ(0, rename(root.work.c_str(), (qoa + "/am.moved").c_str()));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, mkfifo(c.at.c_str(), 0644));
        c.open_up();
        const tarn_test::ProgramResult refused = tarn_test::RunProgram(link, c.args, {env});
        EXPECT_EQ(1, refused.status);
        EXPECT_EQ(0u, refused.err.find(c.refusal)) << refused.err;
        struct stat st;
        EXPECT_EQ(0, lstat(c.at.c_str(), &st)) << "nothing removed";
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        ASSERT_EQ(0, unlink(c.at.c_str()));
        ASSERT_EQ(0, chmod(above.c_str(), 0755));
    }
}

} // namespace
