// Helpers of the active-content scanner tests: the memory plug-in as an
// owned object, text widened to UTF-16, and the read unit set for one test.
#ifndef SAPSCAN_TEST_UTIL_H
#define SAPSCAN_TEST_UTIL_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sapscan_scan.h"
#include "zenta_testio.h"

namespace sapscan_test {

struct MemIoFree {
    void operator()(XQIOPlugIn *io) const { zenta_testio_mem_free(io); }
};
using MemIo = std::unique_ptr<XQIOPlugIn, MemIoFree>;

inline MemIo mem(const std::string &bytes, uint32_t max_read = 0)
{
    MemIo io(zenta_testio_mem_new(bytes.data(), bytes.size()));
    zenta_testio_mem_set_max_read(io.get(), max_read);
    return io;
}

// ASCII text in encoding 0, 1 (UTF-16LE) or 2 (UTF-16BE).
inline std::string W(const std::string &ascii, int enc)
{
    if (enc == 0) return ascii;
    std::string s;
    for (char c : ascii) {
        s.push_back(enc == 1 ? c : '\0');
        s.push_back(enc == 1 ? '\0' : c);
    }
    return s;
}

// Sets the largest read of scan_file for the lifetime of the object.
class ReadUnit {
public:
    explicit ReadUnit(int unit) : saved_(sctrl_debug_read_unit) { sctrl_debug_read_unit = unit; }
    ~ReadUnit() { sctrl_debug_read_unit = saved_; }
    ReadUnit(const ReadUnit &) = delete;
    ReadUnit &operator=(const ReadUnit &) = delete;

private:
    int saved_;
};

// The read units every fixture is run with: byte by byte, an odd size that
// splits every pattern somewhere, and whole buffers.
constexpr int kReadUnits[] = {1, 7, 4096};

// Scanner tables for every test of a suite.
class ScannerTest : public testing::Test {
protected:
    static void SetUpTestSuite() { sapscan_scan_init(); }
    static void TearDownTestSuite() { sapscan_scan_fini(); }
};

} // namespace sapscan_test

#endif
