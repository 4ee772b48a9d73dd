// Files that can be read but not opened for writing: a running program
// (ETXTBSY) and a folder on a read-only mount (EROFS).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tarn_test/files.h"
#include "tarn_test/process.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/wait.h"

namespace tarn_test {

// A copy of a program with bytes appended (an ELF file runs all the same),
// started with the given arguments and kept running until scope end: while
// it runs, an open of the copy for writing fails with ETXTBSY (busy()) on a
// kernel that keeps running programs from being written. error() says why
// when the copy could not be started.
class RunningCopy {
public:
    RunningCopy(const std::string &program, const std::string &copy, const std::string &appended,
                const std::vector<std::string> &args)
    {
        std::string bytes = ReadFile(program);
        if (bytes.empty()) {
            error_ = "cannot read " + program;
            return;
        }
        WriteFile(copy, bytes + appended);
        chmod(copy.c_str(), 0755);
        std::vector<std::string> argv{copy};
        argv.insert(argv.end(), args.begin(), args.end());
        // The program's output goes elsewhere: the copy's folder may be one a test scans.
        child_ = std::make_unique<ChildProcess>(argv, logs_.str("log"));
        // Running once the child's program is the copy (the exec holds the
        // file busy from there); a probe open for writing would make the
        // exec itself fail.
        const std::string exe = "/proc/" + std::to_string(child_->Pid()) + "/exe";
        const bool started = WaitFor(
            [&] {
                char target[4096];
                const ssize_t n = readlink(exe.c_str(), target, sizeof(target));
                return n > 0 && std::string(target, size_t(n)) == copy;
            },
            std::chrono::seconds(30));
        if (!started) {
            error_ = "the copy did not start: " + ReadFile(logs_.str("log"));
            return;
        }
        const int fd = open(copy.c_str(), O_RDWR | O_CLOEXEC);
        busy_ = fd < 0 && errno == ETXTBSY;
        if (fd >= 0)
            close(fd);
    }
    const std::string &error() const { return error_; }
    bool busy() const { return busy_; }
    // Whether the program still runs.
    bool Running() { return child_ && child_->Wait(std::chrono::milliseconds(0)) == -1; }

private:
    TempDir logs_{"tarn-running"};
    std::unique_ptr<ChildProcess> child_;
    std::string error_;
    bool busy_ = false;
};

// The folder bound read-only over itself, seen so by the calling thread and
// the threads it starts from here on, in a mount namespace of their own (no
// other process sees the mount, and none is left behind should the test
// end abruptly); undone at scope end. error() says why when it could not be
// made (no right to mount: the test skips).
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::string &dir) : dir_(dir) { Make(); }
    ~ReadOnlyFolder()
    {
        if (bound_)
            umount2(dir_.c_str(), MNT_DETACH);
        if (entered_)
            setns(own_, CLONE_NEWNS);
        if (own_ >= 0)
            close(own_);
    }
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;
    const std::string &error() const { return error_; }

private:
    void Make()
    {
        own_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (own_ < 0)
            return Fail("open /proc/thread-self/ns/mnt");
        if (unshare(CLONE_NEWNS) != 0)
            return Fail("unshare(CLONE_NEWNS)");
        entered_ = true;
        // Mounts made here must not reach the namespace left.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return Fail("making the mounts private");
        if (mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return Fail("bind mount");
        bound_ = true;
        if (mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return Fail("read-only remount");
    }
    void Fail(const char *step) { error_ = std::string(step) + ": " + strerror(errno); }

    std::string dir_, error_;
    int own_ = -1;
    bool entered_ = false, bound_ = false;
};

} // namespace tarn_test
