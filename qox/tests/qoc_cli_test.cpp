// qoc end to end: the command line, output naming, encrypted and raw input,
// input and writer failures, preload, determinism and a large generated
// policy through the reader and the stand-in driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "qox/filter_file.h"
#include "qoc_crypt.h"
#include "qoc_test_util.h"
#include "tarn_test/files.h"
#include "tarn_test/process.h"
#include "tarn_test/temp_dir.h"
#include "test_util.h"

using namespace qoxtest;
using namespace qoctest;

namespace {

/* The interpreter the build found, unless this user may not run it (one
 * under root's home, as pyenv lays it): then the system's. */
std::string Python3()
{
    return access(PYTHON3, X_OK) == 0 ? PYTHON3 : "/usr/bin/python3";
}

const std::string kQoc = QOC_BIN;
const std::string kFixtures = QOC_FIXTURES;

// Runs qoc in a folder, optionally with a file size limit (SIGXFSZ ignored,
// so writes past it fail instead of killing the program) and with standard
// output on a descriptor of the caller (then `out` stays empty). Not
// tarn_test::RunProgram: the folder and the limit must be set between fork
// and exec, which posix_spawn cannot do.
tarn_test::ProgramResult run_qoc(const std::vector<std::string>& args, const std::string& cwd, rlim_t fsize = RLIM_INFINITY,
                                 int stdout_fd = -1) {
    tarn_test::ProgramResult r;
    tarn_test::TempDir d;
    const std::string out = d.str("out"), err = d.str("err");
    std::vector<std::string> store{kQoc};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || dup2(stdout_fd >= 0 ? stdout_fd : o, 1) < 0 || dup2(e, 2) < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        if (fsize != RLIM_INFINITY) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit rl{fsize, fsize};
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(127);
        }
        alarm(60);  // a run that hangs fails its test instead of holding the suite
        execv(kQoc.c_str(), argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = tarn_test::ReadFile(out);
    r.err = tarn_test::ReadFile(err);
    return r;
}

const std::string kUsage = kQoc + ": [-g] [-h] [-r] [-s] [-o <outfile>] -c <infile>\n";

class QocCli : public ::testing::Test {
protected:
    tarn_test::TempDir dir;
    std::string basic() { return tarn_test::ReadFile(kFixtures + "/basic.xml"); }
};

TEST_F(QocCli, CommandLineTable) {
    const std::string help =
        "\nOptions:\n  -h               print this help\n  -v               print version\n  -r               raw "
        "mode, no BIO (compression or encryption)\n  -s               dump statistics to qoc.stats\n  -g               "
        "guest mode\n  -o <outfile>     specify output file\n  -c <infile>      specify input file\n\nversion: "
        "12.6.0.5894\n";
    tarn_test::WriteFile(dir.str("p.xml"), basic());
    struct row {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } rows[] = {
        {{}, 1, "", kUsage},
        {{"-c"}, 1, "", kUsage},
        {{"-r", "-o", "x.wqf"}, 1, "", kUsage},
        {{"-c", "p.xml", "-o"}, 1, "", kUsage},
        {{"-x", "-c", "p.xml"}, 1, "", kQoc + ": invalid option '-x'\n\n" + kUsage},
        {{"-h"}, 0, help, kUsage},
        {{"-r", "-c", "p.xml", "-h"}, 0, help, kUsage},
        {{"-v"}, 0, "12.6.0.5894\n", ""},
        {{"-c", "missing.xml"}, 1, "", "can't open missing.xml\n"},
    };
    for (const row& r : rows) {
        std::string what;
        for (const auto& a : r.args) what += a + " ";
        const tarn_test::ProgramResult got = run_qoc(r.args, dir.str());
        EXPECT_EQ(got.status, r.status) << what;
        EXPECT_EQ(got.out, r.out) << what;
        EXPECT_EQ(got.err, r.err) << what;
    }
    EXPECT_FALSE(tarn_test::FileExists(dir.str("p.wqf")));  // "-h" ends before compiling
    EXPECT_FALSE(tarn_test::FileExists(dir.str("x.wqf")));
}

TEST_F(QocCli, OutputNaming) {
    ASSERT_EQ(mkdir(dir.str("dir.old").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.str("a").c_str(), 0700), 0);
    tarn_test::WriteFile(dir.str("dir.old/policy"), basic());
    tarn_test::WriteFile(dir.str("a/b.xml"), basic());
    tarn_test::WriteFile(dir.str("policy"), basic());
    struct row {
        std::vector<std::string> args;
        std::string output;
        std::string preload_dir;  // where the compile looked for preload.wqf
    } rows[] = {
        {{"-r", "-c", "dir.old/policy"}, "dir.wqf", "dir.old/preload.wqf"},
        {{"-r", "-c", "a/b.xml"}, "a/b.wqf", "a/preload.wqf"},
        {{"-r", "-c", "policy"}, "policy.wqf", "preload.wqf"},
        {{"-r", "-s", "-c", "a/b.xml", "-o", "named.out"}, "named.out", "a/preload.wqf"},
    };
    for (const row& r : rows) {
        const tarn_test::ProgramResult got = run_qoc(r.args, dir.str());
        EXPECT_EQ(got.status, 0) << r.output << got.err;
        EXPECT_TRUE(tarn_test::FileExists(dir.str(r.output))) << r.output;
        EXPECT_NE(got.out.find("can't open preload file - ignored " + r.preload_dir + "\n"), std::string::npos)
            << got.out;
    }
    EXPECT_TRUE(tarn_test::FileExists(dir.str("qoc.stats")));
    // The same input always gives the same bytes.
    EXPECT_EQ(tarn_test::ReadFile(dir.str("a/b.wqf")), tarn_test::ReadFile(dir.str("named.out")));

    // An output path that does not fit is refused, not cut.
    const std::string longname(1100, 'o');
    tarn_test::ProgramResult got = run_qoc({"-r", "-c", "policy", "-o", longname}, dir.str());
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.err.find("output path too long"), std::string::npos);
    got = run_qoc({"-r", "-c", "policy", "-o", "nodir/x.wqf"}, dir.str());
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.err.find("can't open nodir/x.wqf for writing: No such file or directory\n"), std::string::npos);
}

TEST_F(QocCli, StatisticsOnlyIntoARegularFile) {
    // A link planted as "qoc.stats" is not followed and a pipe there is not
    // waited on: the compile runs with statistics off.
    tarn_test::WriteFile(dir.str("p.xml"), basic());
    tarn_test::WriteFile(dir.str("victim"), "keep me");
    const std::string stats = dir.str("qoc.stats");
    for (const std::string kind : {"link", "pipe"}) {
        std::remove(stats.c_str());
        ASSERT_EQ(kind == "link" ? symlink("victim", stats.c_str()) : mkfifo(stats.c_str(), 0600), 0);
        const tarn_test::ProgramResult got = run_qoc({"-r", "-s", "-c", "p.xml"}, dir.str());
        EXPECT_EQ(got.status, 0) << kind << got.err;
        EXPECT_TRUE(tarn_test::FileExists(dir.str("p.wqf"))) << kind;
        std::remove(dir.str("p.wqf").c_str());
    }
    EXPECT_EQ(tarn_test::ReadFile(dir.str("victim")), "keep me");
}

TEST_F(QocCli, EncryptedAndRawGiveTheSameBytes) {
    tarn_test::WriteFile(dir.str("plain.xml"), basic());
    tarn_test::WriteFile(dir.str("enc1.xml"), encrypt_policy(basic(), 1));
    tarn_test::WriteFile(dir.str("enc2.xml"), encrypt_policy(basic(), 2));
    ASSERT_EQ(run_qoc({"-r", "-c", "plain.xml"}, dir.str()).status, 0);
    tarn_test::ProgramResult got = run_qoc({"-c", "enc1.xml"}, dir.str());
    ASSERT_EQ(got.status, 0) << got.err;
    ASSERT_EQ(run_qoc({"-c", "enc2.xml"}, dir.str()).status, 0);
    const std::string plain = tarn_test::ReadFile(dir.str("plain.wqf"));
    ASSERT_GT(plain.size(), 4352u);
    EXPECT_EQ(plain, tarn_test::ReadFile(dir.str("enc1.wqf")));
    EXPECT_EQ(plain, tarn_test::ReadFile(dir.str("enc2.wqf")));
    // The hash line is printed with the digest's first bytes.
    EXPECT_NE(got.out.find("hash: "), std::string::npos);

    // The encipherer with a seed makes the same file as the library call.
    const tarn_test::ProgramResult tool = tarn_test::RunProgram(QOC_ENCRYPT_BIN, {dir.str("plain.xml"), dir.str("enc3.xml"), "1"});
    ASSERT_EQ(tool.status, 0) << tool.err;
    EXPECT_EQ(tarn_test::ReadFile(dir.str("enc3.xml")), tarn_test::ReadFile(dir.str("enc1.xml")));
}

// The encipherer is a program of the build: without a seed each run takes a
// fresh salt, and what it writes compiles to the plain policy's file.
TEST_F(QocCli, EncipherToolSaltsEachRunAndFailsCleanly) {
    tarn_test::WriteFile(dir.str("plain.xml"), basic());
    ASSERT_EQ(run_qoc({"-r", "-c", "plain.xml"}, dir.str()).status, 0);
    for (const char* name : {"a.enc", "b.enc"}) {
        const tarn_test::ProgramResult r = tarn_test::RunProgram(QOC_ENCRYPT_BIN, {dir.str("plain.xml"), dir.str(name)});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(run_qoc({"-c", name, "-o", std::string(name) + ".wqf"}, dir.str()).status, 0) << name;
        EXPECT_EQ(tarn_test::ReadFile(dir.str(std::string(name) + ".wqf")), tarn_test::ReadFile(dir.str("plain.wqf")));
    }
    EXPECT_TRUE(tarn_test::ReadFile(dir.str("a.enc")) != tarn_test::ReadFile(dir.str("b.enc"))) << "each run takes a fresh salt";
    EXPECT_FALSE(tarn_test::FileExists(dir.str("a.enc.part")));

    struct row {
        std::vector<std::string> args;
        int status;
        const char* text;
    } rows[] = {
        {{"-h"}, 0, "usage:"},
        {{}, 2, "usage:"},
        {{dir.str("missing.xml"), dir.str("m.enc")}, 1, "can't open"},
        {{dir.str("plain.xml"), dir.str("s.enc"), "12x"}, 2, "invalid seed"},
        {{dir.str("plain.xml"), dir.str("no/such/dir/x.enc")}, 1, "can't write"},
    };
    for (const row& r : rows) {
        const tarn_test::ProgramResult got = tarn_test::RunProgram(QOC_ENCRYPT_BIN, r.args);
        EXPECT_EQ(got.status, r.status) << r.text;
        EXPECT_NE((got.out + got.err).find(r.text), std::string::npos) << got.out << got.err;
    }
    EXPECT_FALSE(tarn_test::FileExists(dir.str("m.enc")));
    EXPECT_FALSE(tarn_test::FileExists(dir.str("s.enc")));
}

TEST_F(QocCli, BadEncryptedInput) {
    const std::vector<uint8_t> good = encrypt_policy(basic(), 3);
    std::vector<uint8_t> magic = good;
    magic[0] = 'X';
    std::vector<uint8_t> padding = good;
    padding[padding.size() - 17] ^= 0xFF;  // last byte of the second to last block: the pad byte goes bad
    std::vector<uint8_t> cut(good.begin(), good.end() - 5);
    struct row {
        std::string name;
        std::vector<uint8_t> bytes;
        std::vector<std::string> extra;
        std::string err;  // the whole standard error, or a part of it (prefix "~")
    } rows[] = {
        {"magic", magic, {}, "Error reading salt from encrypted input file - invalid magic number" + kQoc + ": error setting up bio\n"},
        {"short", std::vector<uint8_t>(good.begin(), good.begin() + 23), {},
         "Error reading salt from encrypted input file" + kQoc + ": error setting up bio\n"},
        {"empty", {}, {}, "Error reading salt from encrypted input file" + kQoc + ": error setting up bio\n"},
        {"padding", padding, {}, "~Error reading input data:\n"},
        {"cut", cut, {}, "~Error reading input data:\n"},
        {"raw", good, {"-r"}, "~XML syntax error"},
    };
    for (const row& r : rows) {
        tarn_test::WriteFile(dir.str(r.name + ".xml"), r.bytes);
        std::vector<std::string> args = r.extra;
        args.insert(args.end(), {"-c", r.name + ".xml"});
        const tarn_test::ProgramResult got = run_qoc(args, dir.str());
        EXPECT_EQ(got.status, 1) << r.name;
        if (r.err[0] == '~') {
            EXPECT_NE(got.err.find(r.err.substr(1)), std::string::npos) << r.name << ": " << got.err;
        } else {
            EXPECT_EQ(got.err, r.err) << r.name;
        }
        EXPECT_FALSE(tarn_test::FileExists(dir.str(r.name + ".wqf"))) << r.name;
    }
}

TEST_F(QocCli, PolicyFromAPipeInPieces) {
    // The same policy, plain and encrypted, written into a pipe 1, 7 and 4096
    // bytes at a time, compiles to the bytes of the whole file.
    tarn_test::WriteFile(dir.str("p.xml"), basic());
    ASSERT_EQ(run_qoc({"-r", "-c", "p.xml"}, dir.str()).status, 0);
    const std::string whole = tarn_test::ReadFile(dir.str("p.wqf"));
    ASSERT_FALSE(whole.empty());
    const std::string plain = basic();
    const std::vector<uint8_t> enc = encrypt_policy(plain, 5);
    for (const bool raw : {true, false}) {
        const std::string data = raw ? plain : std::string(enc.begin(), enc.end());
        for (const size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            ASSERT_EQ(fcntl(fds[1], F_SETFD, FD_CLOEXEC), 0);  // qoc must see the end of the input
            const pid_t writer = fork();
            if (writer == 0) {
                close(fds[0]);
                for (size_t at = 0; at < data.size(); at += piece)
                    if (write(fds[1], data.data() + at, std::min(piece, data.size() - at)) < 0) _exit(1);
                _exit(0);
            }
            close(fds[1]);
            std::vector<std::string> args{"-c", "/dev/fd/" + std::to_string(fds[0]), "-o", "piped.wqf"};
            if (raw) args.insert(args.begin(), "-r");
            const tarn_test::ProgramResult got = run_qoc(args, dir.str());
            close(fds[0]);
            int st = 0;
            waitpid(writer, &st, 0);
            EXPECT_EQ(got.status, 0) << raw << " " << piece << got.err;
            EXPECT_EQ(tarn_test::ReadFile(dir.str("piped.wqf")), whole) << raw << " " << piece;
            std::remove(dir.str("piped.wqf").c_str());
        }
    }
}

TEST_F(QocCli, RawInputIsReadAsItIs) {
    // A NUL byte is an XML error whether the policy is plain or encrypted;
    // nothing after it on its line may be skipped, nor the rest of the input.
    const std::string head = "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>";
    const std::string nul(1, '\0');
    struct row {
        std::string name, text;
    } rows[] = {
        {"after_end", head + "</fset>" + nul + "<bogus>\n"},
        {"mid_line", head + nul + "<SystemSetting name=\"agentPort\" value=\"4118\"/\n</fset>\n"},
        {"line_start", head + "\n" + nul + "</fset>\n"},
    };
    for (const row& r : rows) {
        tarn_test::WriteFile(dir.str(r.name + ".xml"), r.text);
        tarn_test::WriteFile(dir.str(r.name + ".enc"), encrypt_policy(r.text, 4));
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-r", "-c", r.name + ".xml"}, std::vector<std::string>{"-c", r.name + ".enc"}}) {
            const tarn_test::ProgramResult got = run_qoc(args, dir.str());
            EXPECT_EQ(got.status, 1) << args.back() << ": " << got.err;
            EXPECT_NE(got.err.find("XML syntax error: not well-formed"), std::string::npos) << r.name << ": " << got.err;
        }
        EXPECT_FALSE(tarn_test::FileExists(dir.str(r.name + ".wqf"))) << r.name;
    }
    // A read error is reported as one, not taken for the end of the input.
    ASSERT_EQ(mkdir(dir.str("folder").c_str(), 0700), 0);
    const tarn_test::ProgramResult got = run_qoc({"-r", "-c", "folder"}, dir.str());
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.err.find("Error reading input data:\n"), std::string::npos) << got.err;
}

TEST_F(QocCli, CompileErrorsWriteNothing) {
    // The finishing step's own error (no agent port) fails the compile too.
    tarn_test::WriteFile(dir.str("noagent.xml"), "<fset><PacketEngine><PacketFilter id=\"1\"/></PacketEngine></fset>");
    tarn_test::ProgramResult got = run_qoc({"-r", "-c", "noagent.xml"}, dir.str());
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.err.find("error: agent port not defined\n1 errors during parsing\n"), std::string::npos) << got.err;
    EXPECT_FALSE(tarn_test::FileExists(dir.str("noagent.wqf")));

    std::string many = "<fset>";
    for (int i = 0; i < 12; ++i) many += "<Bogus/>";
    many += "</fset>";
    tarn_test::WriteFile(dir.str("many.xml"), many);
    got = run_qoc({"-r", "-c", "many.xml"}, dir.str());
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(tarn_test::CountOf(got.err, "error: unrecognised element"), 11u);
    EXPECT_NE(got.err.find("exit after 11 errs\n"), std::string::npos);
    EXPECT_FALSE(tarn_test::FileExists(dir.str("many.wqf")));
}

TEST_F(QocCli, WriterFailureKeepsTheEarlierOutput) {
    tarn_test::WriteFile(dir.str("p.xml"), basic());
    tarn_test::ProgramResult got = run_qoc({"-r", "-c", "p.xml"}, dir.str(), 20000);
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.err.find("qox_write_filters failed, deleting p.wqf.part\n"), std::string::npos) << got.err;
    EXPECT_FALSE(tarn_test::FileExists(dir.str("p.wqf")));
    EXPECT_FALSE(tarn_test::FileExists(dir.str("p.wqf.part")));

    // A compiled file is replaced only by a whole one: a write that fails,
    // or a run that dies while writing, leaves it as it was.
    got = run_qoc({"-r", "-c", "p.xml"}, dir.str());
    ASSERT_EQ(got.status, 0) << got.err;
    const std::string good = tarn_test::ReadFile(dir.str("p.wqf"));
    ASSERT_GT(good.size(), 20000u);
    got = run_qoc({"-r", "-c", "p.xml"}, dir.str(), 20000);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(tarn_test::ReadFile(dir.str("p.wqf")), good);
    EXPECT_FALSE(tarn_test::FileExists(dir.str("p.wqf.part")));
    // What a run that died left behind is taken over by the next one.
    tarn_test::WriteFile(dir.str("p.wqf.part"), "left by a run that died");
    got = run_qoc({"-r", "-c", "p.xml"}, dir.str());
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(tarn_test::ReadFile(dir.str("p.wqf")), good);
    EXPECT_FALSE(tarn_test::FileExists(dir.str("p.wqf.part")));
}

// Everything that arrives on a pipe (or FIFO) read end until every writer
// has closed it, read on a thread of its own.
class Drain {
public:
    explicit Drain(int fd) : fd_(fd), reader_([this] {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0) got_.append(buf, size_t(n));
            else if (n == 0 || errno != EINTR) break;
        }
    }) {}
    ~Drain() {
        if (reader_.joinable()) reader_.join();
        close(fd_);
    }
    std::string bytes() {
        reader_.join();
        return got_;
    }

private:
    int fd_;
    std::string got_;
    std::thread reader_;
};

// A link, a FIFO or a device named as the output is written through or into,
// never replaced by a regular file.
TEST_F(QocCli, OutputThatIsNoRegularFileIsWrittenInto) {
    tarn_test::WriteFile(dir.str("p.xml"), basic());
    const tarn_test::ProgramResult ref = run_qoc({"-r", "-c", "p.xml", "-o", "ref.wqf"}, dir.str());
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::string want = tarn_test::ReadFile(dir.str("ref.wqf"));
    ASSERT_GT(want.size(), 20000u);
    auto is = [](const std::string& path, mode_t type) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
    };

    // A link to a compiled file: the file gets the new bytes, the link stays.
    // One that points nowhere yet: the file is made where it points.
    tarn_test::WriteFile(dir.str("target.wqf"), "earlier");
    ASSERT_EQ(symlink("target.wqf", dir.str("link.wqf").c_str()), 0);
    ASSERT_EQ(symlink("made.wqf", dir.str("dangling.wqf").c_str()), 0);
    for (const std::string name : {"link.wqf", "dangling.wqf"}) {
        const tarn_test::ProgramResult got = run_qoc({"-r", "-c", "p.xml", "-o", name}, dir.str());
        EXPECT_EQ(got.status, 0) << name << got.err;
        EXPECT_TRUE(is(dir.str(name), S_IFLNK)) << name << " was replaced";
        EXPECT_FALSE(tarn_test::FileExists(dir.str(name + ".part"))) << name;
    }
    EXPECT_TRUE(tarn_test::ReadFile(dir.str("target.wqf")) == want) << "the linked file is not the compiled file";
    EXPECT_TRUE(tarn_test::ReadFile(dir.str("made.wqf")) == want) << "no compiled file where the link points";
    // A compile whose writing fails leaves the linked file as it was.
    tarn_test::ProgramResult got = run_qoc({"-r", "-c", "p.xml", "-o", "link.wqf"}, dir.str(), 20000);
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.err.find("qox_write_filters failed, deleting link.wqf\n"), std::string::npos) << got.err;
    EXPECT_TRUE(is(dir.str("link.wqf"), S_IFLNK));
    EXPECT_TRUE(tarn_test::ReadFile(dir.str("target.wqf")) == want) << "a failed compile changed the linked file";
    // A device that takes no bytes: the failure is reported, the name stays.
    ASSERT_EQ(symlink("/dev/full", dir.str("full.wqf").c_str()), 0);
    got = run_qoc({"-r", "-c", "p.xml", "-o", "full.wqf"}, dir.str());
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.err.find("can't write full.wqf: No space left on device\n"), std::string::npos) << got.err;
    EXPECT_NE(got.err.find("qox_write_filters failed, deleting full.wqf\n"), std::string::npos) << got.err;
    EXPECT_TRUE(is(dir.str("full.wqf"), S_IFLNK));

    // A FIFO: its reader gets the whole file. A writer of the test's own
    // keeps the reader from seeing the end before qoc has opened it.
    const std::string fifo = dir.str("fifo.wqf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    const int hold = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(hold, 0);
    ASSERT_EQ(fcntl(rd, F_SETFL, 0), 0);
    {
        Drain drain(rd);
        got = run_qoc({"-r", "-c", "p.xml", "-o", "fifo.wqf"}, dir.str());
        close(hold);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_TRUE(drain.bytes() == want) << "the FIFO's reader did not get the compiled file";
    }
    EXPECT_TRUE(is(fifo, S_IFIFO)) << "the FIFO was replaced";
    EXPECT_FALSE(tarn_test::FileExists(fifo + ".part"));

    // Standard output on a pipe, named through a link of the test's own and
    // through /proc; the diagnostics come before the file. /dev/stdout itself
    // only once those have shown that nothing is renamed over the name (an
    // older qoc run as root replaced the system's /dev/stdout).
    auto through_pipe = [&](const std::string& out) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        Drain drain(fds[0]);
        const tarn_test::ProgramResult r = run_qoc({"-r", "-c", "p.xml", "-o", out}, dir.str(), RLIM_INFINITY, fds[1]);
        close(fds[1]);
        const std::string arrived = drain.bytes();
        EXPECT_EQ(r.status, 0) << out << r.err;
        EXPECT_TRUE(arrived == ref.out + want) << out << ": " << arrived.size() << " bytes arrived";
        return r.status == 0 && arrived == ref.out + want;
    };
    ASSERT_EQ(symlink("/proc/self/fd/1", dir.str("stdout.wqf").c_str()), 0);
    bool safe = through_pipe("stdout.wqf") && is(dir.str("stdout.wqf"), S_IFLNK);
    safe = through_pipe("/proc/self/fd/1") && safe;
    if (safe && is("/dev/stdout", S_IFLNK)) {
        through_pipe("/dev/stdout");
        EXPECT_TRUE(is("/dev/stdout", S_IFLNK));
    }
}

// True when /proc/locks shows a process waiting for a flock on the file.
bool flock_waiter_on(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    const std::string id = ":" + std::to_string(st.st_ino) + " ";
    for (const std::string& line : tarn_test::ReadLines("/proc/locks"))
        if (line.find("-> FLOCK") != std::string::npos && line.find(id) != std::string::npos) return true;
    return false;
}

TEST_F(QocCli, ConcurrentRunsTakeTurnsOnTheTemporaryFile) {
    tarn_test::WriteFile(dir.str("p.xml"), basic());
    ASSERT_EQ(run_qoc({"-r", "-c", "p.xml", "-o", "alone.wqf"}, dir.str()).status, 0);
    const std::string alone = tarn_test::ReadFile(dir.str("alone.wqf"));

    // Another run is writing p.wqf.part (it holds the file's lock).
    const std::string part = dir.str("p.wqf.part");
    const int other = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    ASSERT_EQ(write(other, "first half", 10), 10);

    std::promise<tarn_test::ProgramResult> done;
    auto result = done.get_future();
    std::thread run([&] { done.set_value(run_qoc({"-r", "-c", "p.xml"}, dir.str())); });
    bool waits = false;
    for (int i = 0; i < 6000 && !waits; ++i) {
        if (result.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
        waits = flock_waiter_on(part);
    }
    EXPECT_TRUE(waits) << "the second run did not wait for the first";
    EXPECT_EQ(tarn_test::ReadFile(part), "first half");
    // The other run ends: its whole file goes into place, then its lock.
    EXPECT_EQ(write(other, ", second half", 13), 13);
    EXPECT_EQ(rename(part.c_str(), dir.str("p.wqf").c_str()), 0);
    close(other);
    run.join();
    const tarn_test::ProgramResult got = result.get();
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(tarn_test::ReadFile(dir.str("p.wqf")) == alone) << "the output is not this run's whole file";
    EXPECT_FALSE(tarn_test::FileExists(part));
}

TEST_F(QocCli, PreloadBesideTheInput) {
    // A: compiled alone; its output becomes B's preload.
    ASSERT_EQ(mkdir(dir.str("b").c_str(), 0700), 0);
    tarn_test::WriteFile(dir.str("a.xml"), basic());
    ASSERT_EQ(run_qoc({"-r", "-c", "a.xml"}, dir.str()).status, 0);
    const std::string a = tarn_test::ReadFile(dir.str("a.wqf"));
    tarn_test::WriteFile(dir.str("b/preload.wqf"), a);
    tarn_test::WriteFile(dir.str("b/b.xml"), basic());
    tarn_test::ProgramResult got = run_qoc({"-r", "-c", "b/b.xml"}, dir.str());
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.out.find("config size " + std::to_string(a.size()) + " mini size "), std::string::npos) << got.out;
    EXPECT_EQ(tarn_test::ReadFile(dir.str("b/b.wqf")), a);

    // A preload with program content: B's program starts from it.
    qox_config_header h = sample_config(0, 1);
    qox_program& p = *h.program;
    p.instrs = {qox_instr{1, 0, 0, 0}, qox_instr{21, 0x1000, 7, 0}, qox_instr{64, 0, 3, 0}};
    p.strpool = {28, 'h', 'i', 0};
    p.contypes.assign(2, qox_contype{});
    p.contypes[1].port_low = 80;
    p.ct_first_filter.assign(3, 0);
    p.ct_nfilters.assign(3, 0);
    p.ct_nvars = {0, 2, 5};
    p.ct_first_record[2] = 1;
    const std::vector<uint8_t> pre = write_bytes(h);
    tarn_test::WriteFile(dir.str("b/preload.wqf"), pre);
    got = run_qoc({"-r", "-c", "b/b.xml"}, dir.str());
    ASSERT_EQ(got.status, 0) << got.err;
    std::string out = tarn_test::ReadFile(dir.str("b/b.wqf"));
    std::vector<uint8_t> buf(out.begin(), out.end());
    qox_config_header back;
    ASSERT_EQ(qox_read_filters_into(buf.size(), buf.data(), 0, &back), 0);
    ASSERT_EQ(back.program->instrs.size(), 3u);
    EXPECT_EQ(back.program->instrs[1].a, 7);
    EXPECT_EQ(back.program->strpool, (std::vector<uint8_t>{28, 'h', 'i', 0}));
    ASSERT_EQ(back.program->contypes.size(), 2u);
    EXPECT_EQ(back.program->contypes[1].port_low, 80u);
    EXPECT_EQ(back.program->ct_nvars, (std::vector<uint32_t>{0, 2, 5}));
    EXPECT_EQ(back.program->ct_first_record[2], 1u);
    EXPECT_EQ(back.settings[90], 1u);  // B's own settings and rules
    EXPECT_EQ(back.settings[91], 1u);  // connection types (preloaded) turn DPI on

    // Damaged preloads are ignored; the compile goes on as without one.
    std::vector<uint8_t> flipped = pre;
    flipped[flipped.size() - 40] ^= 1;
    std::vector<uint8_t> trailer = pre;
    trailer.back() ^= 1;
    std::vector<uint8_t> build = pre;
    build[23] ^= 1;  // another build: noted, then refused by the digest over the header
    std::vector<uint8_t> release = pre;
    release[15] ^= 1;  // another release: ignored
    struct row {
        std::vector<uint8_t> bytes;
        std::string out, err;
        size_t instrs;
    } rows[] = {
        {flipped, "", "corrupted preload file - ignored\n", 1},
        {trailer, "", "bad trailing magic acfeedad, corrupt blob\n", 1},
        {std::vector<uint8_t>(pre.begin(), pre.begin() + 100), "", "error reading preload file - ignored\n", 1},
        {build, "revision missmatch info=12.6.0.5895:rev=5063 expecting=12.6.0.5894:rev=5063\n",
         "corrupted preload file - ignored\n", 1},
        {release, "revision missmatch info=12.7.0.5894:rev=5063 expecting=12.6.0.5894:rev=5063\n", "", 1},
    };
    for (const row& r : rows) {
        tarn_test::WriteFile(dir.str("b/preload.wqf"), r.bytes);
        got = run_qoc({"-r", "-c", "b/b.xml"}, dir.str());
        ASSERT_EQ(got.status, 0) << got.err;
        if (!r.out.empty()) {
            EXPECT_NE(got.out.find(r.out), std::string::npos) << got.out;
        }
        if (!r.err.empty()) {
            EXPECT_NE(got.err.find(r.err), std::string::npos) << got.err;
        }
        out = tarn_test::ReadFile(dir.str("b/b.wqf"));
        buf.assign(out.begin(), out.end());
        ASSERT_EQ(qox_read_filters_into(buf.size(), buf.data(), 0, &back), 0);
        EXPECT_EQ(back.program->instrs.size(), r.instrs) << r.err << r.out;
    }
}

TEST_F(QocCli, PreloadThatIsNoFilterFile) {
    // A pipe, a device or a file too large for the format in the place of
    // the preload is ignored without reading it; the compile goes on.
    ASSERT_EQ(mkdir(dir.str("b").c_str(), 0700), 0);
    tarn_test::WriteFile(dir.str("b/b.xml"), basic());
    ASSERT_EQ(run_qoc({"-r", "-c", "b/b.xml", "-o", "alone.wqf"}, dir.str()).status, 0);
    const std::string alone = tarn_test::ReadFile(dir.str("alone.wqf"));
    const std::string pre = dir.str("b/preload.wqf");
    for (const std::string kind : {"pipe", "device", "oversized"}) {
        std::remove(pre.c_str());
        if (kind == "pipe") {
            ASSERT_EQ(mkfifo(pre.c_str(), 0600), 0);
        } else if (kind == "device") {
            ASSERT_EQ(symlink("/dev/zero", pre.c_str()), 0);
        } else {
            // Sparse: 4 GiB of zeros without taking the disk space.
            const int fd = open(pre.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, off_t(0x100000000LL)), 0);
            close(fd);
        }
        const tarn_test::ProgramResult got = run_qoc({"-r", "-c", "b/b.xml"}, dir.str());
        EXPECT_EQ(got.status, 0) << kind << got.err;
        EXPECT_NE(got.err.find("error reading preload file - ignored\n"), std::string::npos) << kind << got.err;
        EXPECT_EQ(tarn_test::ReadFile(dir.str("b/b.wqf")), alone) << kind;
    }
}

TEST_F(QocCli, LargeGeneratedPolicy) {
    const std::string xml = dir.str("large.xml");
    const tarn_test::ProgramResult gen = tarn_test::RunProgram(Python3(), {QOC_GEN_POLICY, "--rules", "600", xml});
    ASSERT_EQ(gen.status, 0) << gen.err;
    tarn_test::WriteFile(dir.str("large.enc"), encrypt_policy(tarn_test::ReadFile(xml), 9));
    tarn_test::ProgramResult got = run_qoc({"-c", "large.enc", "-o", "large.wqf"}, dir.str());
    ASSERT_EQ(got.status, 0) << got.err;
    const std::string out = tarn_test::ReadFile(dir.str("large.wqf"));
    got = run_qoc({"-r", "-c", "large.xml", "-o", "again.wqf"}, dir.str());
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(out, tarn_test::ReadFile(dir.str("again.wqf")));

    std::vector<uint8_t> buf(out.begin(), out.end());
    qox_config_header back;
    ASSERT_EQ(qox_read_filters_into(buf.size(), buf.data(), 0, &back), 0);
    EXPECT_GT(back.rules->packet_rules.size(), 600u);
    EXPECT_EQ(back.rules->users.size(), 16u);
    EXPECT_EQ(back.rules->processes.size(), 16u);
    EXPECT_EQ(back.rules->schedules.size(), 4u);
    EXPECT_EQ(back.rules->interfaces.size(), 4u);
    EXPECT_GE(back.log_policies.size(), 2u + 7 + 1);
    EXPECT_FALSE(back.rules->ip_masks.empty());
    EXPECT_FALSE(back.rules->ip_ranges.empty());
    EXPECT_FALSE(back.rules->macs.empty());
    EXPECT_EQ(back.settings[9], 15000u);

    tarn_test::TempDir fake;
    const tarn_test::ProgramResult load = tarn_test::RunProgram(QOFC_FAKE_BIN, {"-l", dir.str("large.wqf")}, {"QOFC_FAKE_DIR=" + fake.str()});
    EXPECT_EQ(load.status, 0) << load.err;
    EXPECT_EQ(tarn_test::ReadFile(fake.str("load.rc")), "0\n");
}

TEST_F(QocCli, FixturesCompileReadBackAndLoad) {
    tarn_test::TempDir fake;
    for (const char* name : {"basic", "agent_only", "bypass_logging"}) {
        tarn_test::WriteFile(dir.str(std::string(name) + ".enc"), encrypt_policy(tarn_test::ReadFile(kFixtures + "/" + name + ".xml"), 4));
        const tarn_test::ProgramResult got = run_qoc({"-c", std::string(name) + ".enc"}, dir.str());
        ASSERT_EQ(got.status, 0) << name << got.err;
        const std::string out = tarn_test::ReadFile(dir.str(std::string(name) + ".wqf"));
        std::vector<uint8_t> buf(out.begin(), out.end());
        qox_config_header back;
        ASSERT_EQ(qox_read_filters_into(buf.size(), buf.data(), 0, &back), 0) << name;
        const tarn_test::ProgramResult load = tarn_test::RunProgram(QOFC_FAKE_BIN, {"-l", dir.str(std::string(name) + ".wqf")},
                                            {"QOFC_FAKE_DIR=" + fake.str()});
        EXPECT_EQ(load.status, 0) << name << load.err;
        EXPECT_EQ(tarn_test::ReadFile(fake.str("load.rc")), "0\n") << name;

        const std::string n = name;
        if (n == "agent_only") {
            EXPECT_EQ(back.ut_count, 1u);
            EXPECT_EQ(back.inbound[0].proto[7], 0xFFFFFFFFu);
            EXPECT_EQ(back.outbound[0].tcp[2047], 0xFFFFFFFFu);
            EXPECT_EQ(back.settings[90], 0u);
            EXPECT_EQ(back.rules->packet_rules.size(), 3u);  // ARP pair and ICMP
        } else if (n == "bypass_logging") {
            // Interfaces 2 and 3 got blocks 1 and 2; block 0 is merged into both.
            EXPECT_EQ(back.ut_count, 3u);
            EXPECT_EQ(back.ut_index[2], 1u);
            EXPECT_EQ(back.ut_index[3], 2u);
            EXPECT_TRUE(bit(back.outbound[1].udp, 1005));
            EXPECT_FALSE(bit(back.outbound[2].udp, 1005));
            EXPECT_TRUE(bit(back.outbound[2].proto, 50));
            EXPECT_TRUE(bit(back.inbound[2].tcp, 21));
            EXPECT_TRUE(bit(back.inbound[1].tcp, 20));
            ASSERT_EQ(back.rules->interfaces.size(), 3u);
            EXPECT_EQ(back.rules->interfaces[1].w[3], 1u);  // copy of the global entry
            EXPECT_EQ(back.rules->interfaces[2].w[7], 500u);
            EXPECT_EQ(back.log_policies.size(), 1u + 3);
            EXPECT_EQ(back.log_policies[0].id, 116);  // presets 16 to 18 have priority 10
        }
    }
}

}  // namespace
