// Temporary files that a crash left behind.
#include "scanctrl_leftovers.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tarn_log.h"

extern "C" void scanctrl_sweep_temporaries(const char *folder, const char *prefix)
{
    DIR *d = opendir(folder);
    if (!d)
        return;
    const size_t n = strlen(prefix);
    while (struct dirent *e = readdir(d)) {
        // mkstemp replaces "XXXXXX" with six characters, so a match is the prefix plus exactly
        // six. "engines.xml.part." (17) needs 23-character names.
        if (strlen(e->d_name) != n + 6 || strncmp(e->d_name, prefix, n) != 0)
            continue;
        const std::string path = std::string(folder) + "/" + e->d_name;
        struct stat st;
        // lstat does not follow links, so only regular files are removed; links, folders and FIFOs
        // stay.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (unlink(path.c_str()) == 0)
            TARN_LOG(4, "removed leftover %s", path.c_str());
        else
            TARN_LOG(3, "unlink(%s) failed: %s(%d)", path.c_str(), strerror(errno), errno);
    }
    closedir(d);
}
