// qofc end to end: the command line, the file checks and both driver requests,
// against the real device node (absent here) and against the stand-in driver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "qox/filter_file.h"
#include "qox/globals.h"
#include "tarn_test/files.h"
#include "tarn_test/process.h"
#include "tarn_test/temp_dir.h"
#include "test_util.h"

using namespace qoxtest;

namespace {

// Paths of the real tool and of the build that talks to a fake driver, both supplied as build
// macros.
const std::string kTool = QOFC_BIN;
const std::string kFake = QOFC_FAKE_BIN;

// The expected usage text, with the program name put in three places.
std::string help_text(const std::string& prog) {
    return prog + " - Korvane Filter Control\n\n" + prog +
           " [-h | -c | -l <file.bin>]\n\n  -h               print this help\n  -c               clear configuration\n"
           "  -l               load configuration file\n\nExample:\n  " +
           prog + " -l  /var/opt/qo_agent/config.bin\n";
}

struct cli_case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// Runs the real tool where /dev/qoa does not exist. A missing or malformed option prints the usage
// to stderr with status 1. -h prints it to stdout with status 0 and ignores what follows. Errors
// end with status 255.
TEST(Qofc, CommandLineTable) {
    const std::string help = help_text("qofc");
    const std::vector<cli_case> cases = {
        {{}, 1, "", help},
        {{"-h"}, 0, help, ""},
        {{"-h", "ignored"}, 0, help, ""},
        {{"-x"}, 255, "", "ERROR: unknown option -x; try -h\n"},
        {{"-cl"}, 1, "", help},
        {{"c"}, 1, "", help},
        {{"-"}, 1, "", help},
        {{"-l"}, 255, "", "ERROR: need to specify a file to load\n"},
        {{"-c"}, 255, "", "ERROR: open /dev/qoa failed\nERROR: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        const tarn_test::ProgramResult r = tarn_test::RunProgram(kTool, c.args);
        std::string what;
        for (auto& a : c.args) what += a + " ";
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
    }
}

// Each test gets its own temporary directory, passed to the fake tool through QOFC_FAKE_DIR. The
// fake leaves load.rc, image.wqf and the loaded marker there for the tests to read back.
// qoc_stdout is 0 during each test and 1 after it.
class QofcFake : public ::testing::Test {
protected:
    void SetUp() override { qoc_stdout = 0; }
    void TearDown() override { qoc_stdout = 1; }
    std::vector<std::string> env(std::vector<std::string> extra = {}) {
        extra.push_back("QOFC_FAKE_DIR=" + dir.str());
        return extra;
    }
    // Serializes sample_config into config.wqf in the temporary directory and returns its path.
    std::string good_file() {
        qox_config_header h = sample_config();
        const auto bytes = write_bytes(h);
        const std::string p = dir.str("config.wqf");
        tarn_test::WriteFile(p, bytes);
        return p;
    }
    bool loaded() { return access(dir.str("loaded").c_str(), F_OK) == 0; }
    tarn_test::TempDir dir;
};

TEST_F(QofcFake, LoadsAWrittenFileAndClearsIt) {
    const std::string path = good_file();
    tarn_test::ProgramResult r = tarn_test::RunProgram(kFake, {"-l", path}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    // The version line is built from the first six header words, 5063, 0, 12, 6, 0 and 5894, as
    // FileChecks spells out.
    EXPECT_EQ(r.out, "R12.6.0.5894 (5063)\n");
    EXPECT_EQ(r.err, "");
    // load.rc holds the load request's return code and image.wqf the bytes the driver received,
    // which must equal the file.
    EXPECT_EQ(tarn_test::ReadFile(dir.str("load.rc")), "0\n");
    EXPECT_EQ(tarn_test::ReadFile(dir.str("image.wqf")), tarn_test::ReadFile(path));
    EXPECT_TRUE(loaded());

    r = tarn_test::RunProgram(kFake, {"-c"}, env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "success.\n");
    EXPECT_FALSE(loaded());
    // Nothing loaded any more: the driver answers -10017, which is success too.
    r = tarn_test::RunProgram(kFake, {"-c"}, env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "success.\n");
}

// QOFC_FAKE_CLEAR_RC forces the clear request's result. 0 and -10017 count as success, -3 is
// reported as it is, and -1 is reported with errno (here 5) and its system text.
TEST_F(QofcFake, ClearResults) {
    struct {
        const char* forced;
        int status;
        std::string out, err;
    } cases[] = {
        {"0", 0, "success.\n", ""},
        {"-10017", 0, "success.\n", ""},
        {"-3", 255, "", "ERROR: ioctl QOA_IOCTL_CLR_FILTER_CONFIG, rc=-3\n"},
        {"-1", 255, "", "ERROR: ioctl QOA_IOCTL_CLR_FILTER_CONFIG, rc=5\nERROR: Input/output error\n"},
    };
    for (const auto& c : cases) {
        const tarn_test::ProgramResult r = tarn_test::RunProgram(kFake, {"-c"}, env({std::string("QOFC_FAKE_CLEAR_RC=") + c.forced}));
        EXPECT_EQ(r.status, c.status) << c.forced;
        EXPECT_EQ(r.out, c.out) << c.forced;
        EXPECT_EQ(r.err, c.err) << c.forced;
    }
    // An open that fails with errno 13 is reported with the device path and the system message for
    // that number.
    const tarn_test::ProgramResult r = tarn_test::RunProgram(kFake, {"-c"}, env({"QOFC_FAKE_OPEN_ERRNO=13"}));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: open /dev/qoa failed\nERROR: Permission denied\n");
}

TEST_F(QofcFake, FileChecks) {
    // Too small by one byte.
    std::vector<uint8_t> small(4343, 0);
    tarn_test::WriteFile(dir.str("small"), small);
    tarn_test::ProgramResult r = tarn_test::RunProgram(kFake, {"-l", dir.str("small")}, env());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: " + dir.str("small") + " seems too small, 4343 bytes\n");
    EXPECT_FALSE(loaded());

    // Missing file.
    r = tarn_test::RunProgram(kFake, {"-l", dir.str("missing")}, env());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: open " + dir.str("missing") + " failed\nERROR: No such file or directory\n");

    // Exactly a header with the right words: passed to the driver, which refuses it.
    std::vector<uint8_t> hdr(4344, 0);
    // Six words are written big-endian at offset 0. Byte b of word i holds its bits from 24-8b
    // down, so 5063 becomes 00 00 13 C7.
    const uint32_t words[] = {5063, 0, 12, 6, 0, 5894};
    for (int i = 0; i < 6; ++i)
        for (int b = 0; b < 4; ++b) hdr[size_t(4 * i + b)] = uint8_t(words[i] >> (24 - 8 * b));
    tarn_test::WriteFile(dir.str("hdr"), hdr);
    r = tarn_test::RunProgram(kFake, {"-l", dir.str("hdr")}, env());
    // A bare header passes the size check and reaches the driver, which refuses it. The tool
    // prints the version, the refusal text and the system message, and exits with 255.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "R12.6.0.5894 (5063)\n");
    EXPECT_EQ(tarn_test::ReadFile(dir.str("load.rc")), "-28\n");
    EXPECT_EQ(r.err, "ERROR: ioctl(QOA_IOCTL_SET_FILTER_CONFIG) returned error 22.\n"
                     "ERROR: driver R12.6.0.5894 didn't accept configuration.\n"
                     "       The file " + dir.str("hdr") + " could be corrupt.\n"
                     "       Please reactivate your DE Vazur.\n\nERROR: Invalid argument\n");
}

TEST_F(QofcFake, HeaderMismatchOnlyWarnsWhenRefused) {
    const std::string path = good_file();
    const std::string text = tarn_test::ReadFile(path);
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes[23] = 0x05;  // build 5894 (0x1706) -> 5893 (0x1705)
    tarn_test::WriteFile(path, bytes);
    tarn_test::ProgramResult r = tarn_test::RunProgram(kFake, {"-l", path}, env());
    // A refused load whose header differs from the driver's version is only a warning: status 0,
    // with a revision line on stdout.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "config revision 5063 (expected 5063)\n");
    EXPECT_EQ(r.err, "WARNING: driver R12.6.0.5894 didn't accept R12.6.0.5893 configuration.\n"
                     "         It's normal to see this when upgrading QOA.  The DE Vazur will\n"
                     "         start shortly and configure the driver.\n");
    EXPECT_EQ(tarn_test::ReadFile(dir.str("load.rc")), "-1\n");  // the digest covers the header words

    // A matching header that the driver refuses is an error.
    const std::string good = good_file();
    // QOFC_FAKE_LOAD_RC forces a refusal of a matching header. The message must carry -5 and no
    // system text for errno 0.
    r = tarn_test::RunProgram(kFake, {"-l", good}, env({"QOFC_FAKE_LOAD_RC=-5"}));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("returned error -5.\nERROR: driver R12.6.0.5894 didn't accept configuration."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("ERROR: Success"), std::string::npos);
}

TEST_F(QofcFake, FileCutAfterItsSizeWasTakenStillLoadsWhatWasRead) {
    // The stand-in driver truncates the file when the tool opens the device,
    // after the tool read the header and before the driver copies the image.
    const std::string path = good_file();
    const std::string before = tarn_test::ReadFile(path);
    const tarn_test::ProgramResult r = tarn_test::RunProgram(kFake, {"-l", path}, env({"QOFC_FAKE_CUT=" + path}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "R12.6.0.5894 (5063)\n");
    EXPECT_EQ(tarn_test::ReadFile(path), "");
    // The image must equal the bytes from before the cut, so the tool sends what it read rather
    // than reading the file again after opening the device.
    EXPECT_TRUE(tarn_test::ReadFile(dir.str("image.wqf")) == before) << "the driver got other bytes";
    EXPECT_EQ(tarn_test::ReadFile(dir.str("load.rc")), "0\n");
}

TEST_F(QofcFake, PipeInPlaceOfTheFileDoesNotHold) {
    const std::string path = dir.str("pipe");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    tarn_test::ChildProcess p({kFake, "-l", path}, dir.str("pipe.log"), env());
    // A FIFO reports size 0, so the tool must refuse it by size without waiting for a writer; the
    // 20 second wait bounds a hang.
    EXPECT_EQ(p.Wait(std::chrono::seconds(20)), 255);
    EXPECT_EQ(tarn_test::ReadFile(dir.str("pipe.log")), "ERROR: " + path + " seems too small, 0 bytes\n");
    EXPECT_FALSE(loaded());
}

TEST_F(QofcFake, FourGigabyteFileIsRefused) {
    const std::string path = dir.str("huge");
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // 1 << 32 bytes is one more than a 32-bit count holds, and the message must print the full
    // 4294967296.
    const bool sized = ::ftruncate(fd, off_t(1) << 32) == 0;  // sparse: no disk used
    ::close(fd);
    // Skips where the filesystem cannot make a file that large.
    if (!sized) GTEST_SKIP() << "no sparse 4 GiB file here";
    const tarn_test::ProgramResult r = tarn_test::RunProgram(kFake, {"-l", path}, env());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERROR: " + path + " is too large, 4294967296 bytes\n");
    EXPECT_FALSE(loaded());
}

}  // namespace
