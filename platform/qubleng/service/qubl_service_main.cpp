// qubl_service: the rating service stand-in as a program.
//   qubl_service [-p PORT] [-t TABLE] [-r DEFAULT_RATING] [-n THREADS]
//                [--delay MS | --error STATUS | --close | --refuse]
// Prints "qubl_service listening on 127.0.0.1:PORT" once it serves in the
// chosen mode (with --refuse, once connections to the port are refused, and
// a second line says so), and runs until SIGINT or SIGTERM; then prints the
// number of requests served.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qubl_service.h"

namespace {

void Usage()
{
    fprintf(stderr,
            "usage: qubl_service [-p PORT] [-t TABLE] [-r DEFAULT_RATING] [-n THREADS]\n"
            "                    [--delay MS | --error STATUS | --close | --refuse]\n"
            "TABLE: lines \"HASH RATING\" (SHA-1 or MD5 in hex); other hashes get DEFAULT_RATING.\n");
}

bool ToInt(const char *text, long lo, long hi, long &out)
{
    char *end = nullptr;
    errno = 0;
    out = strtol(text, &end, 10);
    return errno == 0 && end && *end == '\0' && end != text && out >= lo && out <= hi;
}

} // namespace

int main(int argc, char **argv)
{
    QublService::Options opts;
    std::string table, mode = "answer";
    long value = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool hasNext = i + 1 < argc;
        if (a == "-h" || a == "--help") {
            Usage();
            return 0;
        } else if (a == "-p" && hasNext && ToInt(argv[i + 1], 0, 65535, value)) {
            opts.port = static_cast<int>(value);
            ++i;
        } else if (a == "-n" && hasNext && ToInt(argv[i + 1], 1, 4096, value)) {
            opts.threads = static_cast<int>(value);
            ++i;
        } else if (a == "-t" && hasNext) {
            table = argv[++i];
        } else if (a == "-r" && hasNext) {
            opts.default_rating = argv[++i];
        } else if ((a == "--delay" && hasNext && ToInt(argv[i + 1], 0, 86400000, value)) ||
                   (a == "--error" && hasNext && ToInt(argv[i + 1], 100, 599, value))) {
            mode = a.substr(2);
            ++i;
        } else if (a == "--close" || a == "--refuse") {
            mode = a.substr(2);
        } else {
            fprintf(stderr, "qubl_service: bad argument \"%s\"\n", a.c_str());
            Usage();
            return 2;
        }
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    QublService svc(opts);
    std::string error;
    if (!table.empty() && !svc.LoadTable(table, &error)) {
        fprintf(stderr, "qubl_service: %s\n", error.c_str());
        return 1;
    }
    if (!svc.Start()) {
        fprintf(stderr, "qubl_service: can not listen on 127.0.0.1:%d\n", opts.port);
        return 1;
    }
    if (mode == "delay")
        svc.Delay(static_cast<uint32_t>(value));
    else if (mode == "error")
        svc.Error(static_cast<int>(value));
    else if (mode == "close")
        svc.Close();
    else if (mode == "refuse")
        svc.Refuse();
    printf("qubl_service listening on 127.0.0.1:%d\n", svc.Port());
    if (mode == "refuse")
        printf("qubl_service: refusing connections\n");
    fflush(stdout);

    int sig = 0;
    sigwait(&set, &sig);
    svc.Stop();
    printf("qubl_service: %llu requests\n", static_cast<unsigned long long>(svc.Requests()));
    return 0;
}
