// libFuzzer: the engine stand-in's pattern-file parser, its archive walker
// (content scanned with a small pattern set) and backup restore.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "zenta.h"
#include "zenta_internal.h"
#include "zenta_testio.h"

namespace {
// Scratch folder made by LLVMFuzzerInitialize. It holds the pattern file, each written input and
// the restored output.
std::string g_dir;

// Kept here rather than taken from tests/support: the libFuzzer targets are
// built by hand in a clang tree and link only what they fuzz.
void WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    // The stream is a temporary, so it is closed and flushed at the end of the statement, before
    // the caller opens the path.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(size));
}

// Process-file callback that ignores every argument and returns 0.
int Cb(XQC, XQPFCB*, int, int*) { return 0; }

XQC Master()
{
    // Built once, on the first mode-1 input. It writes a two-signature pattern file into g_dir,
    // initialises an engine context pointed at that folder and loads the patterns. Any failure
    // aborts, since every later scan relies on this context.
    static XQC master = [] {
        std::string p = g_dir + "/mrv$ulk.100";
        std::ofstream(p) << "zenta-pattern 1\nversion 18 1\nsig Fuzz_A str:EVIL-MARK\nsig Fuzz_B hex:DEADBEEF\nend\n";
        XQC m = 0;
        if (XQInit(0, "QXV", 0, &m) != 0 || XQSetPatternPath(m, g_dir.c_str()) != 0)
            std::abort();
        uint32_t word = 0;
        if (XQReadVirusPattern(m, 0, "mrv$ulk.", &word) != 0)
            std::abort();
        XQSetProcessFileCallBackFunc(m, Cb);
        return m;
    }();
    return master;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char tmpl[] = "/tmp/zenta_fuzz.XXXXXX";
    if (!mkdtemp(tmpl))
        std::abort();
    g_dir = tmpl;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte only chooses the mode (value mod 3) and is then dropped from the data.
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0) {
        const std::string path = g_dir + "/input.pat";
        WriteFile(path, data, size);
        std::vector<zenta::Signature> sigs;
        int major = 0, build = 0;
        std::string err;
        // Only a pattern file that parses without error is built into the automaton.
        if (zenta::parse_pattern_file(path, "x.", &sigs, &major, &build, &err) == 0) {
            zenta::Automaton ac;
            ac.build(sigs);
        }
    } else if (mode == 1) {
        XQC m = Master();
        // The input is wrapped as an in-memory I/O plugin, so the archive walker reads it through
        // the plugin rather than from a file.
        XQIOPlugIn* io = zenta_testio_mem_new(data, size);
        RESOURCE* res = nullptr;
        if (XQOpenResource(io, XQRT_IOPLUGIN, XQ_OPEN_READ, 0, 0, &res) == 0) {
            XQSCANTARGET t{"target", "target", res, XQRT_IOPLUGIN};
            XQScanResource(m, &t, nullptr);
            XQCloseResource(res);
        }
        zenta_testio_mem_free(io);
    } else {
        const std::string bk = g_dir + "/input.bak";
        const std::string out = g_dir + "/restored";
        WriteFile(bk, data, size);
        XQBACKUPINFO info;
        const int irc = XQGetBackupFileInfo(bk.c_str(), &info);
        ::unlink(out.c_str());
        // The earlier restored file is removed first, so the stat below only sees what this run's
        // restore wrote.
        const int rrc = XQRestoreFile(bk.c_str(), out.c_str());
        if (rrc == 0) {
            struct stat st;
            // A successful restore must follow a successful header read. It must also produce a
            // file of exactly the size that header gave.
            if (irc != 0 || ::stat(out.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != info.bi_Size)
                std::abort();
        }
        if (irc == 0 && info.bi_Size > size)
            std::abort();  // a header cannot announce more content than the file holds
    }
    return 0;
}
