/* The folder rule's structured verdicts (the refusal texts themselves are
 * held by the work lock's tables), the one answer to "the daemon's own
 * file", and the account databases read once under a snapshot. */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tarn_folder_rule.h"
#include "tarn_test/holder.h"
#include "tarn_test/temp_dir.h"

namespace {

/* Sets an environment variable for a scope. */
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value) : name_(name)
    {
        if (const char *old = getenv(name))
            old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    std::optional<std::string> old_;
};

void WriteText(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::trunc) << text;
}

#ifdef TARN_TEST_SEAMS
#define REQUIRE_SEAMS() (void)0
#else
#define REQUIRE_SEAMS() GTEST_SKIP() << "needs the test seams (-DTARN_TEST_SEAMS=ON, as test.sh builds)"
#endif

/* Names in the commands of refusals are another user's choice: pasted
 * into bash, each stays the one word it is and runs nothing. */
TEST(ShellWord, ANamePastedIsThatNameAndRunsNothing)
{
    tarn_test::TempDir dir("shell-word");
    const struct {
        std::string name, word;
    } cases[] = {
        {"/var/opt/qo_agent/am/qo_am-01.log", "/var/opt/qo_agent/am/qo_am-01.log"},
        {"/x/mrv$ulk.123", "'/x/mrv$ulk.123'"},
        {"/x/a$(touch " + dir.str("made") + ")b", "'/x/a$(touch " + dir.str("made") + ")b'"},
        {"/x/`touch " + dir.str("made") + "`", "'/x/`touch " + dir.str("made") + "`'"},
        {"/x/it's; touch " + dir.str("made"), "'/x/it'\\''s; touch " + dir.str("made") + "'"},
        {"/x/a\nb$(touch " + dir.str("made") + ")", "$'/x/a\\nb$(touch " + dir.str("made") + ")'"},
        {"", "''"},
        /* C1 controls, raw and as UTF-8, are escaped like C0 ones; the
         * same bytes inside another character's UTF-8 are that character. */
        {"/x/a\x9b" "31mb", "$'/x/a\\23331mb'"},
        {"/x/a\xc2\x85" "b", "$'/x/a\\xc2\\x85b'"},
        {"/x/caf\xc3\xa9 \xe2\x82\xac", "'/x/caf\xc3\xa9 \xe2\x82\xac'"},
        {"/x/\xc3\xa9\x85\xe2\x82", "$'/x/\xc3\xa9\\205\\342\\202'"},
        /* Bytes that are no text: written by their octal value, so that the
         * line stays plain text and bash reads the same bytes back. */
        {"/x/\xff", "$'/x/\\377'"},
        {"/x/\x80" "1", "$'/x/\\2001'"},
        {"/x/a\nb\xff'c", "$'/x/a\\nb\\377\\'c'"},
        {"-rf \xfe\xff", "$'-rf \\376\\377'"},
        {"-rf x", "'-rf x'"},
        {"/x/\xc3\xa9t\xc3\xa9", "'/x/\xc3\xa9t\xc3\xa9'"}, /* valid UTF-8: kept as it is */
        {"/x/a\xe2\x80\xae" "b c", "$'/x/a\\xe2\\x80\\xaeb c'"}, /* a bidi override: escaped */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.word, tarn_shell_word(c.name));
        /* Plain text: no byte in it that is no part of a character. */
        EXPECT_EQ(tarn_shown_name(tarn_shell_word(c.name)), tarn_shell_word(c.name));
        /* As pasted into bash, which reads $'...' too. */
        std::ofstream(dir.str("pasted.sh")) << "printf %s " << tarn_shell_word(c.name) << "\n";
        FILE *p = popen(("bash " + dir.str("pasted.sh")).c_str(), "r");
        ASSERT_NE(nullptr, p);
        std::string got;
        char buf[256];
        while (size_t n = fread(buf, 1, sizeof buf, p))
            got.append(buf, n);
        EXPECT_EQ(0, pclose(p));
        EXPECT_EQ(c.name, got);
        EXPECT_NE(0, access(dir.str("made").c_str(), F_OK)) << "pasting it ran what it names";
    }
}

/* What a refusal shows of a name: control bytes escaped, judged by UTF-8
 * decoding, and nothing else touched. */
TEST(ShownName, ControlCharactersAreEscapedWhateverTheirEncoding)
{
    const struct {
        std::string name, shown;
    } cases[] = {
        {"/x/plain name", "/x/plain name"},
        {"/x/\x01\x7f", "$'/x/\\x01\\x7f'"},
        {"/x/\x80\x9f", "$'/x/\\200\\237'"},                       /* stray C1 bytes */
        {"/x/\xc2\x80\xc2\x9f", "$'/x/\\xc2\\x80\\xc2\\x9f'"},       /* U+0080, U+009F */
        {"/x/\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x90\x9f", "/x/\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x90\x9f"},
        {"/x/\xa0\xff", "$'/x/\\240\\377'"},                       /* stray, no control */
        {"/x/\xc2", "$'/x/\\302'"},                                /* cut short at the end */
        {"/x/\xc2" "9", "$'/x/\\3029'"},                           /* C2 then an ASCII digit */
        {"/x/\xe2\x82\x85", "/x/\xe2\x82\x85"},                     /* U+2085: 85 is its own */
        {"/x/\xe0\x80\x85", "$'/x/\\340\\200\\205'"},            /* overlong: stray bytes */
        {"/x/\xed\xa0\x80", "$'/x/\\355\\240\\200'"},            /* surrogate: stray bytes */
        /* Characters that hide or reorder what a terminal shows. */
        {"/x/rtl\xe2\x80\xaetxt", "$'/x/rtl\\xe2\\x80\\xaetxt'"},           /* U+202E */
        {"/x/zw\xe2\x80\x8bsp", "$'/x/zw\\xe2\\x80\\x8bsp'"},               /* U+200B */
        {"/x/\xe2\x81\xa6" "a\xe2\x81\xa9", "$'/x/\\xe2\\x81\\xa6a\\xe2\\x81\\xa9'"}, /* isolates */
        {"/x/\xef\xbb\xbf" "b", "$'/x/\\xef\\xbb\\xbfb'"},                     /* U+FEFF */
        {"/x/\xe2\x80\x90", "/x/\xe2\x80\x90"},                             /* U+2010, a hyphen */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.shown, tarn_shown_name(c.name));
    }
}

TEST(FolderRuleVerdict, SaysWhatFailedOnWhichPathAndTheTextFollows)
{
    tarn_test::TempDir dir("verdict");
    const std::string d = dir.str();
    ASSERT_EQ(0, mkdir((d + "/open").c_str(), 0777));
    ASSERT_EQ(0, chmod((d + "/open").c_str(), 0777));
    ASSERT_EQ(0, mkdir((d + "/sticky").c_str(), 0777));
    ASSERT_EQ(0, chmod((d + "/sticky").c_str(), 01777));
    dir.Write("open/f", "x");
    dir.Write("sticky/f", "x");
    dir.Write("loose", "x");
    ASSERT_EQ(0, chmod((d + "/loose").c_str(), 0666));
    ASSERT_EQ(0, mkfifo((d + "/fifo").c_str(), 0600));
    dir.Write("theirs", "x");
    ASSERT_EQ(0, symlink("loose", (d + "/their-link").c_str()));
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(0, chown((d + "/theirs").c_str(), tarn_test::kNobody, tarn_test::kNobody));
        ASSERT_EQ(0, lchown((d + "/their-link").c_str(), tarn_test::kNobody, tarn_test::kNobody));
    }

    struct Case {
        const char *name;
        bool needs_root;
        std::function<tarn_verdict()> judge;
        std::function<std::string()> refusal; /* the wrapper the verdict stands behind */
        tarn_fault fault;
        std::string path;
        bool itself, holder;
        std::string what;
    } const cases[] = {
        {"a folder missing", false, [&] { return tarn_folder_verdict(d + "/none"); },
         [&] { return tarn_folder_refusal(d + "/none"); }, tarn_fault::missing, d + "/none", false, false,
         d + "/none is missing"},
        {"the folder open to all", false, [&] { return tarn_folder_verdict(d + "/open"); },
         [&] { return tarn_folder_refusal(d + "/open"); }, tarn_fault::others_write, d + "/open", true, false,
         d + "/open is writable by group or others (mode 777)"},
        {"a sticky folder to write in", false, [&] { return tarn_folder_verdict(d + "/sticky"); },
         [&] { return tarn_folder_refusal(d + "/sticky"); }, tarn_fault::others_write, d + "/sticky", true, false,
         d + "/sticky is writable by group or others (mode 1777)"},
        {"a folder to make one in, on the way", false, [&] { return tarn_folder_path_verdict(d + "/open/x"); },
         [&] { return tarn_folder_path_refusal(d + "/open/x"); }, tarn_fault::others_write, d + "/open", false,
         false, d + "/open is writable by group or others (mode 777)"},
        {"a file below a folder open to all", false, [&] { return tarn_file_verdict(d + "/open/f"); },
         [&] { return tarn_file_refusal(d + "/open/f"); }, tarn_fault::others_write, d + "/open", false, false,
         d + "/open is writable by group or others (mode 777)"},
        {"a file in a sticky folder", false, [&] { return tarn_file_verdict(d + "/sticky/f"); },
         [&] { return tarn_file_refusal(d + "/sticky/f"); }, tarn_fault::others_write, d + "/sticky", false, true,
         d + "/sticky is writable by group or others (mode 1777)"},
        {"a file others may write", false, [&] { return tarn_file_verdict(d + "/loose"); },
         [&] { return tarn_file_refusal(d + "/loose"); }, tarn_fault::others_write, d + "/loose", true, false,
         d + "/loose is writable by group or others (mode 666)"},
        {"a FIFO", false, [&] { return tarn_file_verdict(d + "/fifo"); },
         [&] { return tarn_file_refusal(d + "/fifo"); }, tarn_fault::not_regular, d + "/fifo", true, false,
         d + "/fifo is not a regular file (a FIFO)"},
        {"a file missing", false, [&] { return tarn_file_verdict(d + "/gone"); },
         [&] { return tarn_file_refusal(d + "/gone"); }, tarn_fault::missing, d + "/gone", true, false,
         d + "/gone is missing"},
        {"another user's file", true, [&] { return tarn_file_verdict(d + "/theirs"); },
         [&] { return tarn_file_refusal(d + "/theirs"); }, tarn_fault::other_owner, d + "/theirs", true, false,
         d + "/theirs is owned by another user (uid 65534)"},
        {"another user's link", true, [&] { return tarn_file_verdict(d + "/their-link"); },
         [&] { return tarn_file_refusal(d + "/their-link"); }, tarn_fault::foreign_link, d + "/their-link", false,
         false, d + "/their-link is a symbolic link of another user (uid 65534)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root)
            continue;
        const tarn_verdict v = c.judge();
        EXPECT_EQ(c.fault, v.fault);
        EXPECT_EQ(c.path, v.path);
        EXPECT_EQ(c.itself, v.itself);
        EXPECT_EQ(c.holder, v.holder);
        EXPECT_EQ(c.what, v.what());
        EXPECT_EQ(c.refusal(), v.text());
        EXPECT_EQ(0u, v.text().rfind(c.path, 0)) << v.text();
    }
    EXPECT_TRUE(tarn_folder_verdict(d).ok());
    EXPECT_TRUE(tarn_folder_path_verdict(d + "/sticky").ok()) << "sticky, on the way";
    bool missing = false;
    EXPECT_EQ(d + "/gone is missing", tarn_file_refusal(d + "/gone", &missing));
    EXPECT_TRUE(missing);
}

/* A second name of root's own file is another user's doing only where the
 * kernel lets users link files they can not write. */
TEST(OwnFileVerdict, ASecondNameCountsOnlyWhereTheKernelAllowsSuchLinks)
{
    REQUIRE_SEAMS();
    tarn_test::TempDir dir("own-file-verdict");
    const std::string two = dir.Write("two", "x"), own = dir.Write("own", "x");
    ASSERT_EQ(0, link(two.c_str(), dir.str("second").c_str()));
    struct stat st;
    ASSERT_EQ(0, lstat(two.c_str(), &st));
    for (const bool is_protected : {false, true}) {
        SCOPED_TRACE(is_protected ? "protected" : "not protected");
        const ScopedEnv env("TARN_TEST_HARDLINKS", is_protected ? "1" : "0");
        EXPECT_EQ(is_protected, tarn_hardlinks_protected());
        const tarn_verdict v = tarn_own_file_verdict(st, two);
        EXPECT_EQ(is_protected ? tarn_fault::none : tarn_fault::several_names, v.fault);
        EXPECT_EQ(is_protected ? "" : "a file of 2 names", tarn_own_file_why(st));
        EXPECT_EQ(is_protected, tarn_file_verdict(two, true).ok());
        EXPECT_TRUE(tarn_file_verdict(two).ok()) << "what is run or loaded: names never counted";
        EXPECT_TRUE(tarn_file_verdict(own, true).ok());
    }
    std::ifstream proc("/proc/sys/fs/protected_hardlinks");
    std::string value;
    if (proc >> value) {
        EXPECT_EQ(value == "1", tarn_hardlinks_protected()) << "without the variable, the kernel's";
    }
}

/* Under a snapshot the databases are read once: a group changed under it
 * is not seen until the last snapshot (of any thread) ends; outside one
 * each judgement reads them anew. */
TEST(AccountsSnapshot, TheDatabasesAreReadOnceWhileOneLives)
{
    REQUIRE_SEAMS();
    tarn_test::TempDir dir("accounts");
    const std::string file = dir.Write("grp", "x");
    ASSERT_EQ(0, chmod(file.c_str(), 0664));
    struct stat st;
    ASSERT_EQ(0, lstat(file.c_str(), &st));
    const std::string uid = std::to_string(st.st_uid), gid = std::to_string(st.st_gid);
    ASSERT_EQ(0, mkdir(dir.str("db").c_str(), 0755));
    WriteText(dir.str("db/passwd"), "me:x:" + uid + ":" + gid + "::/:/bin/sh\nbob:x:4242:4242::/:/bin/sh\n");
    const auto members = [&](const std::string &who) {
        WriteText(dir.str("db/group"), "me:x:" + gid + ":" + who + "\n");
    };
    const ScopedEnv env("TARN_TEST_ACCOUNTS", dir.str("db"));
    const auto own = [&] { return tarn_file_verdict(file).ok(); };

    members("me");
    ASSERT_TRUE(own()) << "the owner's private group";
    members("me,bob");
    ASSERT_FALSE(own()) << "outside a snapshot: read anew";
    members("me");
    {
        const tarn_accounts_snapshot outer;
        EXPECT_TRUE(own());
        members("me,bob");
        EXPECT_TRUE(own()) << "the snapshot's answer";
        {
            const tarn_accounts_snapshot inner;
            EXPECT_TRUE(own());
        }
        EXPECT_TRUE(own()) << "the outer snapshot still lives";
        bool other_thread = false;
        std::thread([&] { other_thread = own(); }).join();
        EXPECT_TRUE(other_thread) << "any thread's judgement";
    }
    EXPECT_FALSE(own()) << "the snapshot ended: read anew";
}

} // namespace

/* At use, a folder of the daemon's own found open or another user's is
 * replaced by the next start, never closed in place: no line advises chmod
 * for it. A folder above the daemon's keeps the rule's own words. The path
 * table is read once per process: its root is set before its first use. */
TEST(FolderAtUse, TheDaemonsOwnFoldersAreReplacedNeverClosedInPlace)
{
    tarn_test::TempDir dir("at-use");
    const std::string d = std::filesystem::canonical(dir.path()).string();
    ScopedEnv root("QOA_ROOT", d);
    const std::string top = d + "/var/opt/qo_agent", work = top + "/am";
    for (const std::string &f : {work, work + "/zenta", top + "/guests/g1/quarantined", top + "/patterns", d + "/w/x"})
        std::filesystem::create_directories(f);
    ASSERT_EQ(0, chmod(d.c_str(), 0755));

    struct Where {
        std::string cwd, path;
        bool own;
    } const wheres[] = {
        {work, work, true},
        {work, work + "/zenta", true},
        {work, "zenta", true},
        {work, top, true}, /* the parent the path table fixes */
        {work, top + "/guests", true},
        {work, "../guests/g1/quarantined", true},
        {work, top + "/patterns", true},
        {work, top + "/other", false},
        {work, d + "/var/opt", false},
        {work, "/", false},
        {d + "/w/x", d + "/w", false}, /* the parent of a working folder given with -d */
        {d + "/w/x", d + "/w/guests", true},
        {d + "/w/x", work, true}, /* the path table's folder */
    };
    for (const Where &w : wheres) {
        SCOPED_TRACE(w.cwd + " : " + w.path);
        tarn_test::ScopedCwd cwd(w.cwd);
        EXPECT_EQ(w.own, tarn_daemon_folder(w.path));
    }

    auto verdict = [](tarn_fault fault, bool shared, bool itself) {
        tarn_verdict v;
        v.fault = fault;
        v.path = "/q/guests";
        v.shared = shared;
        v.sticky = shared;
        v.itself = itself;
        v.mode = S_IFDIR | (shared ? 01777 : 0777);
        v.uid = 65534;
        return v;
    };
    const std::string replaced = ": it is one of the daemon's own folders, and is replaced, never closed in place; "
                                 "stop the daemon and start it again: its refusal gives the command that replaces it "
                                 "and carries over what of it passes";
    struct Case {
        const char *name;
        tarn_verdict v;
        bool replace; /* for a folder of the daemon's own */
    } const cases[] = {
        {"open", verdict(tarn_fault::others_write, false, true), true},
        {"open, on the way", verdict(tarn_fault::others_write, false, false), true},
        {"sticky", verdict(tarn_fault::others_write, true, true), true},
        {"another user's", verdict(tarn_fault::other_owner, false, true), true},
        {"another user's, on the way", verdict(tarn_fault::other_owner, false, false), true},
        {"another user's link", verdict(tarn_fault::foreign_link, false, false), true},
        {"missing", verdict(tarn_fault::missing, false, true), false},
        {"not a folder", verdict(tarn_fault::not_folder, false, false), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string own = tarn_use_text(c.v, true);
        EXPECT_EQ(std::string::npos, own.find("chmod")) << own;
        EXPECT_EQ(std::string::npos, own.find("outside it")) << own;
        EXPECT_EQ(c.replace ? c.v.what() + replaced : c.v.text(), own);
        EXPECT_EQ(c.v.text(), tarn_use_text(c.v, false));
    }
    EXPECT_EQ("/q/guests is writable by group or others (mode 777): it is one of the daemon's own folders, which "
              "hold its quarantine, and is replaced, never closed in place; stop the daemon and start it again: its "
              "refusal gives the command that replaces it and carries over the quarantine entries that pass",
              tarn_use_text(verdict(tarn_fault::others_write, false, true), true, ", which hold its quarantine",
                            "the quarantine entries that pass"));

    /* As the modules judge: the folder open, or one above the daemon's. */
    tarn_test::ScopedCwd cwd(work);
    ASSERT_EQ(0, chmod((top + "/patterns").c_str(), 0777));
    EXPECT_EQ(top + "/patterns is writable by group or others (mode 777)" + replaced,
              tarn_folder_refusal_at_use("../patterns"));
    ASSERT_EQ(0, chmod((top + "/patterns").c_str(), 0755));
    ASSERT_EQ(0, chmod(top.c_str(), 0777));
    EXPECT_EQ(top + " is writable by group or others (mode 777)" + replaced,
              tarn_folder_refusal_at_use("../guests/g1"));
    ASSERT_EQ(0, chmod(top.c_str(), 0755));
    const std::string above = d + "/var/opt";
    ASSERT_EQ(0, chmod(above.c_str(), 0777));
    EXPECT_EQ(tarn_folder_refusal("../guests/g1"), tarn_folder_refusal_at_use("../guests/g1"));
    EXPECT_NE(std::string::npos, tarn_folder_refusal_at_use("../guests/g1").find("chmod go-w " + above));
    ASSERT_EQ(0, chmod(above.c_str(), 0755));
    /* A log folder given, open: the caller knows it is the daemon's. */
    ASSERT_EQ(0, chmod((d + "/w").c_str(), 0777));
    EXPECT_EQ(d + "/w is writable by group or others (mode 777)" + replaced,
              tarn_folder_refusal_at_use(d + "/w", true));
    EXPECT_EQ(tarn_folder_refusal(d + "/w"), tarn_folder_refusal_at_use(d + "/w"));
    ASSERT_EQ(0, chmod((d + "/w").c_str(), 01777));
    EXPECT_EQ(tarn_folder_refusal(d + "/w"), tarn_folder_refusal_at_use(d + "/w", true)) << "shared on purpose";
    ASSERT_EQ(0, chmod((d + "/w").c_str(), 0755));
}
