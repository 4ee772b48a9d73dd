// Engine versions file "engines.xml": the installation provides it, this
// module fills in the versions of the engines it knows.
#include "scanctrl_engines_file.h"
#include "scanctrl_daemon_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include <tinyxml2.h>

#include "scanctrl_leftovers.h"
#include "tarn_daemon_files.h"
#include "tarn_log.h"
#include "tolvan_util.h"

namespace {

constexpr char kScanEngine[] = "libmiro.so";
constexpr char kRatingEngine[] = "libquble.so";

std::mutex g_mutex;
std::map<std::string, std::string> g_versions;

// The rewrite's temporary name: "engines.xml.part." and six mkstemp characters.
const std::string kPartPrefix = std::string(SCANCTRL_ENGINES_FILE) + ".part.";

// Writes doc to a temporary file beside path with path's mode and owner, then
// renames it over path, so a crash never leaves a truncated file.
bool save_replacing(tinyxml2::XMLDocument &doc, const char *path, const struct stat &st)
{
    std::string tmp = kPartPrefix + "XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        TARN_LOG(3, "Save engines.xml failed: mkstemp(%s): %s(%d)", tmp.c_str(), strerror(errno), errno);
        return false;
    }
    bool ok = fchmod(fd, st.st_mode & 07777) == 0;
    if (ok && fchown(fd, st.st_uid, st.st_gid) != 0 && (st.st_uid != geteuid() || errno != EPERM))
        ok = false;
    FILE *fp = ok ? fdopen(fd, "w") : nullptr;
    if (!fp) {
        close(fd);
        ok = false;
    } else {
        ok = doc.SaveFile(fp, false) == tinyxml2::XML_SUCCESS;
        ok = fflush(fp) == 0 && ok;
        ok = fsync(fileno(fp)) == 0 && ok;
        ok = fclose(fp) == 0 && ok;
    }
    if (ok && rename(tmp.c_str(), path) != 0)
        ok = false;
    if (!ok) {
        TARN_LOG(3, "Save engines.xml failed: %s(%d)", strerror(errno), errno);
        unlink(tmp.c_str());
    }
    return ok;
}

} // namespace

extern "C" {

const char *SetScanEngineVersion(const char *version)
{
    if (version) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_versions[kScanEngine] = version;
    }
    return version;
}

void WriteEngineVersions(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string rating;
    if (TolvanUtil::GetInstance()->GetVersion(rating))
        g_versions[kRatingEngine] = rating;

    const char *path = SCANCTRL_ENGINES_FILE;
    // A rewrite cut short by a crash left its temporary.
    scanctrl_sweep_temporaries(".", kPartPrefix.c_str());
    // Through the daemon's opener: another user's file, a FIFO or a device
    // at the name is neither read nor rewritten, and the read is bounded.
    const tarn_daemon_read file = tarn_read_daemon_file(tarn_file_id::engines, path);
    if (!file.read.ok) {
        if (file.read.missing())
            TARN_LOG(3, "Parse engines.xml failed, rc=%d", int(tinyxml2::XML_ERROR_FILE_NOT_FOUND));
        else
            TARN_LOG(3, "Parse engines.xml failed, not read: %s", scanctrl_refusal_naming(path, file.verdict).c_str());
        return;
    }
    struct stat st;
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLError rc = stat(path, &st) == 0 ? doc.Parse(file.read.content.data(), file.read.content.size())
                                                 : tinyxml2::XML_ERROR_FILE_NOT_FOUND;
    if (rc != tinyxml2::XML_SUCCESS) {
        TARN_LOG(3, "Parse engines.xml failed, rc=%d", int(rc));
        return;
    }
    tinyxml2::XMLElement *root = doc.FirstChildElement();
    if (!root || strcmp(root->Name(), "Engines") != 0) {
        TARN_LOG(3, "Invalid root element");
        return;
    }
    for (tinyxml2::XMLElement *e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const tinyxml2::XMLAttribute *so = e->FindAttribute("soname");
        if (!so)
            continue;
        auto it = g_versions.find(so->Value());
        if (it != g_versions.end())
            e->SetAttribute("version", it->second.c_str());
    }
    save_replacing(doc, path, st);
}

} // extern "C"
