// A name of its own for the relay's semaphore in each test run: see
// ekwrelay_test_semaphore.h. Only the exact machine-wide names are mapped.
#include "ekwrelay_test_semaphore.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kMachineName = "/ekwrelay";
constexpr const char* kMachineFile = "/dev/shm/sem.ekwrelay";
constexpr const char* kEnvironment = "EKWRELAY_TEST_SEMAPHORE";
constexpr const char* kRunPrefix = "/ekwrelay-";

// Plain buffers: drop_name runs after the process's static objects are gone.
struct RunName {
    char name[64];
    char file[64 + 16];
    pid_t owner;  // the process that made the name removes its semaphore at exit; 0: inherited
};

template <typename F>
F next_symbol(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) {
        std::fprintf(stderr, "ekwrelay_test_semaphore: no %s to wrap\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(symbol);
}

int real_unlink(const char* path) {
    static const auto next = next_symbol<int (*)(const char*)>("unlink");
    return next(path);
}

[[noreturn]] void refuse(const char* inherited) {
    std::fprintf(stderr, "ekwrelay_test_semaphore: %s=\"%s\" is not a run's name (%s...)\n", kEnvironment,
                 inherited, kRunPrefix);
    std::abort();
}

RunName make_name() {
    RunName run{};
    const char* inherited = std::getenv(kEnvironment);
    if (inherited && *inherited) {
        // Never the machine-wide name, nor one outside /dev/shm.
        const size_t length = std::strlen(inherited);
        if (std::strncmp(inherited, kRunPrefix, std::strlen(kRunPrefix)) != 0 || length == std::strlen(kRunPrefix) ||
            std::strchr(inherited + 1, '/') || length >= sizeof run.name)
            refuse(inherited);
        std::memcpy(run.name, inherited, length + 1);
    } else {
        std::snprintf(run.name, sizeof run.name, "%stest%ld", kRunPrefix, static_cast<long>(getpid()));
        run.owner = getpid();
        setenv(kEnvironment, run.name, 1);
    }
    std::snprintf(run.file, sizeof run.file, "/dev/shm/sem.%.*s", static_cast<int>(sizeof run.name), run.name + 1);
    // A process of the same id that crashed may have left it (held, at 0).
    if (run.owner) real_unlink(run.file);
    return run;
}

const RunName& run_name() {
    static const RunName run = make_name();
    return run;
}

// Taken before main, while the process has one thread (setenv).
__attribute__((constructor)) void take_name() { run_name(); }

// Not in a forked child that exits: its parent still uses the semaphore.
__attribute__((destructor)) void drop_name() {
    if (run_name().owner == getpid()) real_unlink(run_name().file);
}

}  // namespace

extern "C" {

const char* ekwrelay_test_semaphore_name(void) { return run_name().name; }

sem_t* sem_open(const char* name, int oflag, ...) noexcept {
    static const auto next = next_symbol<sem_t* (*)(const char*, int, ...)>("sem_open");
    if (std::strcmp(name, kMachineName) == 0) name = run_name().name;
    if (!(oflag & O_CREAT)) return next(name, oflag);
    va_list ap;
    va_start(ap, oflag);
    const mode_t mode = va_arg(ap, mode_t);
    const unsigned value = va_arg(ap, unsigned);
    va_end(ap);
    return next(name, oflag, mode, value);
}

int sem_unlink(const char* name) noexcept {
    static const auto next = next_symbol<int (*)(const char*)>("sem_unlink");
    if (std::strcmp(name, kMachineName) == 0) name = run_name().name;
    return next(name);
}

int unlink(const char* path) noexcept {
    if (std::strcmp(path, kMachineFile) == 0) path = run_name().file;
    return real_unlink(path);
}

}  // extern "C"
