// The scanner's entry points over fixture files, read through the engine's
// file plug-in as the engine binding hands them over.
#include <gtest/gtest.h>

#include <string>

#include "sapscan_test_util.h"

using namespace sapscan_test;

namespace {

// Deleter that closes fixture plug-ins through zenta_testio_file_close when their unique_ptr is
// destroyed.
struct FileIoClose {
    void operator()(XQIOPlugIn *io) const { zenta_testio_file_close(io); }
};

// A failed open is recorded as a non-fatal failure naming the path, and the null pointer is still
// returned to the caller.
std::unique_ptr<XQIOPlugIn, FileIoClose> fixture(const char *name)
{
    const std::string path = std::string(SAPSCAN_FIXTURES) + "/" + name;
    std::unique_ptr<XQIOPlugIn, FileIoClose> io(zenta_testio_file_open(path.c_str(), 0));
    EXPECT_NE(io, nullptr) << path;
    return io;
}

class Entries : public ScannerTest {};

TEST_F(Entries, ScansOfFixtureFiles)
{
    // Each fixture(...) temporary lives until the end of its full expression, so every scan gets a
    // freshly opened plug-in that is closed right after it.
    EXPECT_EQ(sapscan_scan_pdf(fixture("script.pdf").get(), "script.pdf", 0, 0), 1);
    EXPECT_EQ(sapscan_scan_pdf(fixture("clean.pdf").get(), "clean.pdf", 0, 0), 0);
    EXPECT_EQ(sapscan_scan_gifar(fixture("gifar.gif").get(), "gifar.gif", 0, 0), 1);
    EXPECT_EQ(sapscan_scan_gifar(fixture("plain.gif").get(), "plain.gif", 0, 0), 0);
    EXPECT_EQ(sapscan_scan_gifar_jar(fixture("gifar.gif").get(), "gifar.gif", 0), 1);
    EXPECT_EQ(sapscan_scan_gifar_jar(fixture("notgif.jar").get(), "notgif.jar", 0), 0);
}

TEST_F(Entries, EncodingAndTypeOfFixtureFiles)
{
    // enc starts at -1 so the test shows that sapscan_get_encoding writes it; the second call
    // overwrites the same variable with 0.
    int enc = -1;
    EXPECT_EQ(sapscan_get_encoding(fixture("utf16le.htm").get(), &enc), 1);
    EXPECT_EQ(enc, 1);
    EXPECT_EQ(sapscan_get_encoding(fixture("library.txt").get(), &enc), 0);
    EXPECT_EQ(enc, 0);

    struct Case {
        const char *file, *ext;
        int type, want_type, want_sub;
    } cases[] = {
        {"utf16le.htm", "htm", 28, 28, 1},
        {"statement.txt", "txt", -2, 28, -1},
        {"library.txt", "txt", 18, -1, 1},
        {"script.pdf", "pdf", 28, 28, -1},
    };
    for (const Case &c : cases) {
        // sub starts at 0 for every file; only type comes from the row.
        int type = c.type, sub = 0;
        EXPECT_EQ(sapscan_check_dtype(fixture(c.file).get(), c.ext, &type, &sub), 0);
        EXPECT_EQ(type, c.want_type) << c.file;
        EXPECT_EQ(sub, c.want_sub) << c.file;
    }
}

} // namespace
