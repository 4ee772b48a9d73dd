// Shared by the compiler benchmarks: reading a whole file, the peak resident
// size of a program run from a fresh launcher, and their main.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench_child {

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a program to its end and returns its peak resident size in KiB (-1 on
// failure). The program is started from a fresh launcher process (this
// binary, re-executed with "--launch"), since a child forked from the
// benchmark would count the benchmark's own pages into its peak.
inline long run_child(const std::string& rss_file, const std::vector<std::string>& args) {
    std::vector<std::string> store = {"/proc/self/exe", "--launch", rss_file};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
    std::ifstream in(rss_file);
    long kib = -1;
    in >> kib;
    return kib;
}

// The launcher: runs argv[3..] and writes the child's peak RSS to argv[2].
inline int launch(int argc, char** argv) {
    if (argc < 4) return 2;
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(127);
        execv(argv[3], argv + 3);
        _exit(127);
    }
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    std::ofstream(argv[2]) << ru.ru_maxrss << "\n";
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

// main of a benchmark program that runs children through the launcher.
inline int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--launch") return launch(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench_child
