// The file set of the scan benchmarks: 10,000 files of 4 KiB of letters, 1%
// carrying one of four literals, with the engine stand-in's pattern text for
// those literals (action deny, so a detection writes nothing) and, when
// libclamav is present, an engine loaded with the same literals.
#ifndef SCAN_BENCH_FILES_H
#define SCAN_BENCH_FILES_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef TARN_BENCH_CLAMAV
#include <clamav.h>
#endif

namespace scanbench {

constexpr int kFiles = 10000;
constexpr size_t kSize = 4096;
inline const char *const kLiterals[] = {"BENCH-SIG-ALPHA-0001", "BENCH-SIG-BRAVO-0002", "BENCH-SIG-CHARLIE-03",
                                        "BENCH-SIG-DELTA-0004"};

// Writes the engine's pattern file into the current folder.
inline void WritePatterns()
{
    std::ofstream pat("mrv$ulk.001");
    pat << "zenta-pattern 1\n";
    for (const char *l : kLiterals)
        pat << "sig Bench_" << l[10] << " type=Trojan act=0/25 str:" << l << "\n";
    pat << "end\n";
}

inline std::vector<std::string> MakeContents()
{
    std::vector<std::string> files;
    files.reserve(kFiles);
    uint32_t seed = 12345;
    for (int i = 0; i < kFiles; ++i) {
        std::string f(kSize, '\0');
        for (auto &c : f) {
            seed = seed * 1103515245u + 12345u;
            c = char('a' + (seed >> 16) % 26);
        }
        if (i % 100 == 0) {
            const char *l = kLiterals[(i / 100) % 4];
            f.replace(1000, strlen(l), l);
        }
        files.push_back(std::move(f));
    }
    return files;
}

// Writes the contents as dir/files/f<i> and returns their paths.
inline std::vector<std::string> WriteFiles(const std::string &dir, const std::vector<std::string> &contents)
{
    std::filesystem::create_directories(dir + "/files");
    std::vector<std::string> paths;
    paths.reserve(contents.size());
    for (size_t i = 0; i < contents.size(); ++i) {
        paths.push_back(dir + "/files/f" + std::to_string(i));
        std::ofstream(paths.back(), std::ios::binary) << contents[i];
    }
    return paths;
}

#ifdef TARN_BENCH_CLAMAV
// One engine with the literals as body signatures, shared by the threads;
// its database file is written into the current folder.
struct ClamEngine {
    cl_engine *engine = nullptr;
    ClamEngine()
    {
        cl_init(CL_INIT_DEFAULT);
        engine = cl_engine_new();
        {
            std::ofstream db("bench.ndb");
            for (const char *l : kLiterals) {
                db << "Bench." << l[10] << ":0:*:";
                for (const char *c = l; *c; ++c) {
                    char hex[3];
                    snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(*c));
                    db << hex;
                }
                db << "\n";
            }
        }
        unsigned sigs = 0;
        if (cl_load("bench.ndb", engine, &sigs, CL_DB_STDOPT) != CL_SUCCESS || cl_engine_compile(engine) != CL_SUCCESS)
            abort();
    }
    ~ClamEngine() { cl_engine_free(engine); }
    ClamEngine(const ClamEngine &) = delete;
    ClamEngine &operator=(const ClamEngine &) = delete;
};
#endif

} // namespace scanbench

#endif
