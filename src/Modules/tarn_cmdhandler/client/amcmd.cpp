// amcmd: sends one command to a running daemon's command socket and prints
// the reply, or listens on an agent event socket and prints each event.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "amcmd_client.h"

namespace {

// Printed on stderr; every caller then exits with status 2, the status for a wrong command line.
void Usage()
{
    fprintf(stderr,
            "usage: amcmd [-s SOCKET] send CODE [-v VMID] [-g] [-t TEXT | -f FILE | -u NUMBER]\n"
            "       amcmd listen [SOCKET]\n"
            "  send    sends command CODE (1-49) with an optional body: a text (-t), a file's bytes (-f)\n"
            "          or one 32-bit number (-u); -v sets the guest (default: the host), -g marks the\n"
            "          request global. Prints \"result=R length=L\" and the reply body.\n"
            "  listen  binds an agent event socket and prints each event until Ctrl-C.\n"
            "The command socket defaults to $QOA_ROOT/var/opt/qo_agent/am/am_cmd_socket, the event\n"
            "socket to $QOA_ROOT/var/opt/qo_agent/event_socket_am.\n");
}

/* A whole decimal or 0x-hexadecimal number within [lo, hi]. */
bool ParseNumber(const char *text, long long lo, long long hi, long long &out)
{
    char *end = nullptr;
    errno = 0;
    out = strtoll(text, &end, 0);
    // Base 0 lets strtoll take decimal, 0x hexadecimal and, with a leading 0, octal; an empty
    // text, trailing characters ("12x") or an overflow (errno) fail, e.g. "0x10" gives 16.
    return *text && !*end && errno == 0 && out >= lo && out <= hi;
}

// Written only by the signal handler, so it is a volatile sig_atomic_t that the waiting loop in
// Listen reads.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int)
{
    g_stop = 1;
}

// Exit status: 0 when the daemon answers result 0, 3 for any other result, 1 when the socket,
// transfer or a file fails, 2 for a wrong command line.
int Send(const std::string &socket_path, int argc, char **argv)
{
    if (argc < 1) {
        Usage();
        return 2;
    }
    long long code = 0;
    // Only the int32 range is checked here, not the code range the usage names.
    if (!ParseNumber(argv[0], INT32_MIN, INT32_MAX, code)) {
        fprintf(stderr, "amcmd: invalid code '%s'\n", argv[0]);
        return 2;
    }
    std::string vm, body;
    uint32_t flags = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that needs a value but is the last word falls through to the usage branch.
        bool has_value = i + 1 < argc;
        if (a == "-g") {
            flags |= QOAM_RQ_FLAG_GLOBAL;
        } else if (a == "-v" && has_value) {
            vm = argv[++i];
        } else if (a == "-t" && has_value) {
            body = argv[++i];
        } else if (a == "-f" && has_value) {
            /* A file that fails while it is read (a folder, an I/O error)
             * must not go out as a shorter or empty body. */
            FILE *f = fopen(argv[++i], "rb");
            char buf[65536];
            size_t n = 0;
            while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
                body.append(buf, n);
            const bool failed = !f || ferror(f);
            // Kept before fclose, which may change errno; it holds fopen's or fread's error.
            const int err = errno;
            if (f)
                fclose(f);
            if (failed) {
                fprintf(stderr, "amcmd: cannot read %s: %s\n", argv[i], strerror(err));
                return 1;
            }
        } else if (a == "-u" && has_value) {
            /* A word that is not a number must not go out as 0 (0 switches a feature off). */
            long long n = 0;
            if (!ParseNumber(argv[++i], 0, UINT32_MAX, n)) {
                fprintf(stderr, "amcmd: invalid number '%s'\n", argv[i]);
                return 2;
            }
            uint32_t v = static_cast<uint32_t>(n);
            // The four bytes of the number in this machine's byte order.
            body.assign(reinterpret_cast<const char *>(&v), sizeof(v));
        } else {
            Usage();
            return 2;
        }
    }
    amcmd::Client c;
    if (!c.Connect(socket_path)) {
        fprintf(stderr, "amcmd: %s\n", c.Error().c_str());
        return 1;
    }
    // 30 * 60 * 1000 = 1,800,000 ms; a reply slower than that fails the request with a read error.
    c.SetTimeoutMs(30 * 60 * 1000);
    amcmd::Reply r;
    if (!c.Request(static_cast<int32_t>(code), vm, body, r, flags)) {
        fprintf(stderr, "amcmd: %s\n", c.Error().c_str());
        return 1;
    }
    printf("result=%d length=%u\n", r.result, r.length);
    if (!r.body.empty()) {
        bool text = true;
        // Any byte below 0x20 other than newline, tab or CR makes the body binary; bytes from 0x80
        // up still count as text, so UTF-8 prints as it is.
        for (unsigned char ch : r.body)
            if (ch < 0x20 && ch != '\n' && ch != '\t' && ch != '\r')
                text = false;
        if (text) {
            fwrite(r.body.data(), 1, r.body.size(), stdout);
            // So the output always ends with a newline.
            if (r.body.back() != '\n')
                fputc('\n', stdout);
        } else {
            /* A binary record: 16 bytes per line in hexadecimal. */
            for (size_t i = 0; i < r.body.size(); ++i)
                printf("%02x%s", static_cast<unsigned char>(r.body[i]),
                       (i % 16 == 15 || i + 1 == r.body.size()) ? "\n" : " ");
        }
    }
    return r.result == 0 ? 0 : 3;
}

int Listen(int argc, char **argv)
{
    const char *root = getenv("QOA_ROOT");
    // An argument overrides the path; with QOA_ROOT unset the path starts at "/var".
    std::string path = argc > 0 ? argv[0] : std::string(root ? root : "") + "/var/opt/qo_agent/event_socket_am";
    // Set before the listener starts, so a Ctrl-C at any later point reaches OnSignal rather than
    // killing the process.
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    amcmd::EventListener l;
    bool ok = l.Start(path, [](const amcmd::Event &ev) {
        // Runs on the listener's own thread; the flush makes each line appear at once when stdout
        // is a pipe.
        printf("%s\n", amcmd::EventLine(ev).c_str());
        fflush(stdout);
    });
    if (!ok) {
        fprintf(stderr, "amcmd: %s\n", l.Error().c_str());
        return 1;
    }
    fprintf(stderr, "amcmd: listening on %s; Ctrl-C stops.\n", path.c_str());
    // pause returns after any caught signal, so the flag is checked again each time.
    while (!g_stop)
        pause();
    // Joins the serving thread, closes the socket and removes its file.
    l.Stop();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string socket_path = amcmd::DefaultSocketPath();
    int i = 1;
    // "-s SOCKET" is taken only as the first two words, before send or listen.
    if (i + 1 < argc && strcmp(argv[i], "-s") == 0) {
        socket_path = argv[i + 1];
        i += 2;
    }
    if (i >= argc) {
        Usage();
        return 2;
    }
    std::string cmd = argv[i];
    if (cmd == "send")
        return Send(socket_path, argc - i - 1, argv + i + 1);
    if (cmd == "listen")
        return Listen(argc - i - 1, argv + i + 1);
    Usage();
    return 2;
}
