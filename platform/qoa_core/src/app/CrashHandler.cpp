/*
 * Installs a handler for fatal signals that writes a short text report to a file chosen at set-up.
 * InitCrashHandler copies the report path, its folder and the application name into static
 * buffers, so the handler only reads prepared memory and makes plain system calls. The handler
 * runs on a dedicated alternate stack, so a crash from stack overflow still gets a report. After
 * writing, it restores the default action and raises the signal again, so the process ends as the
 * signal dictates.
 */
#include "QoaCore/CrashHandler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

namespace QoaCore {

namespace {

// Everything the handler reads is prepared here, because a crashed process
// may only use async-signal-safe calls.
char g_reportPath[PATH_MAX];
char g_reportDir[PATH_MAX];
char g_appName[256];
bool g_fullDump = false;
alignas(16) char g_altStack[64 * 1024];

const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

void Put(int fd, const char* s)
{
    ssize_t ignored = ::write(fd, s, std::strlen(s));
    (void)ignored;
}

// Digits are filled in from the end of the buffer backwards. For example, 255 in base 16 gives
// "ff". Thirty-two bytes hold any 64-bit value in base 10 (20 digits) or base 16 (16 digits).
void PutNumber(int fd, unsigned long long v, int base)
{
    char buf[32];
    int i = sizeof buf;
    buf[--i] = '\0';
    do {
        buf[--i] = "0123456789abcdef"[v % static_cast<unsigned>(base)];
        v /= static_cast<unsigned>(base);
    } while (v && i > 0);
    Put(fd, buf + i);
}

void CopyFile(int fd, const char* path)
{
    int in = ::open(path, O_RDONLY);
    if (in < 0)
        return;
    char buf[4096];
    ssize_t got;
    while ((got = ::read(in, buf, sizeof buf)) > 0) {
        ssize_t ignored = ::write(fd, buf, static_cast<size_t>(got));
        (void)ignored;
    }
    ::close(in);
}

// The report replaces any earlier one (O_TRUNC). O_NOFOLLOW refuses to open it when the last path
// component is a symbolic link. A null info prints code 0 and address 0x0.
void OnCrash(int sig, siginfo_t* info, void*)
{
    // Any failure here, such as the folder already existing, is ignored; the open below decides
    // whether a report is written.
    if (g_reportDir[0])
        ::mkdir(g_reportDir, 0700);
    int fd = ::open(g_reportPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        Put(fd, "crash report\napplication: ");
        Put(fd, g_appName);
        Put(fd, "\npid: ");
        PutNumber(fd, static_cast<unsigned long long>(::getpid()), 10);
        Put(fd, "\nsignal: ");
        PutNumber(fd, static_cast<unsigned long long>(sig), 10);
        Put(fd, "\ncode: ");
        PutNumber(fd, static_cast<unsigned long long>(static_cast<unsigned>(info ? info->si_code : 0)), 10);
        Put(fd, "\naddress: 0x");
        PutNumber(fd, reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), 16);
        Put(fd, "\n");
        if (g_fullDump) {
            Put(fd, "memory map:\n");
            CopyFile(fd, "/proc/self/maps");
        }
        ::close(fd);
    }
    // Let the signal end the process as it would have without us.
    struct sigaction dfl {};
    // Without SA_NODEFER the signal stays blocked while the handler runs. The raised signal
    // therefore waits and takes the default action once the handler returns.
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

// Refuses text that does not fit together with its terminator; a 256-byte buffer takes at most 255
// characters.
bool CopyText(char* dst, size_t size, const std::string& src)
{
    if (src.size() >= size)
        return false;
    std::memcpy(dst, src.c_str(), src.size() + 1);
    return true;
}

} // namespace

bool InitCrashHandler(const wxString& dumpFile, const wxString& appName, bool fullDump)
{
    const std::string path(dumpFile.utf8_str());
    const std::string::size_type slash = path.rfind('/');
    // No slash, or a path such as "/crash.txt", gives an empty folder, and the handler then skips
    // mkdir.
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (!CopyText(g_reportPath, sizeof g_reportPath, path) || !CopyText(g_reportDir, sizeof g_reportDir, dir))
        return false;
    std::string name(appName.utf8_str());
    // An over-long application name is cut to fit instead of failing set-up.
    if (name.size() >= sizeof g_appName)
        name.resize(sizeof g_appName - 1);
    CopyText(g_appName, sizeof g_appName, name);
    g_fullDump = fullDump;

    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof g_altStack;
    ::sigaltstack(&ss, nullptr);

    struct sigaction sa {};
    sa.sa_sigaction = OnCrash;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    bool ok = true;
    for (int sig : kSignals)
        ok = ::sigaction(sig, &sa, nullptr) == 0 && ok;
    return ok;
}

} // namespace QoaCore
