/* The folder rule: the path is resolved here, one component at a time with
 * lstat, links expanded in place, so that every folder and link the system
 * would pass through on the way is seen and judged, and the first one that
 * fails is named. */
#include "tarn_folder_rule.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

/* As the system allows (ELOOP). */
constexpr int kMaxLinks = 40;

std::deque<std::string> Components(const std::string &path)
{
    std::deque<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > start)
            out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

std::string Join(const std::string &folder, const std::string &name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

/* The parent of a resolved path (one without links, "." or ".."). */
std::string Parent(const std::string &resolved)
{
    const size_t slash = resolved.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : resolved.substr(0, slash);
}

std::string Mode(const struct stat &st)
{
    char text[16];
    snprintf(text, sizeof text, "%o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

std::string Uid(uid_t uid)
{
    return std::to_string(static_cast<unsigned long>(uid));
}

/* A name as a refusal shows it: one holding a control character (a
 * newline would split the line) in bash's $'...' form, so that the line
 * stays one and a command in it can be pasted; any other as it is. */
std::string Shown(const std::string &name)
{
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    if (std::none_of(name.begin(), name.end(), control))
        return name;
    std::string out = "$'";
    for (const char c : name) {
        if (c == '\\' || c == '\'')
            out += std::string("\\") + c;
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (control(c)) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += hex;
        } else
            out += c;
    }
    return out + "'";
}

/* The account databases: the system's, or in test builds the files
 * passwd and group of $TARN_TEST_ACCOUNTS, so that tests can lay groups
 * without adding accounts to the machine. Walked under one lock: the walk
 * of the password database is process-wide state, and the modules judge
 * folders from pool threads. */
std::mutex g_accounts;

struct Account {
    std::string name;
    uid_t uid;
    gid_t gid;
};

const char *TestAccounts()
{
#ifdef TARN_TEST_ACCOUNTS_SEAM
    const char *dir = getenv("TARN_TEST_ACCOUNTS");
    return dir && *dir ? dir : nullptr;
#else
    return nullptr;
#endif
}

std::vector<Account> Users()
{
    std::vector<Account> out;
    std::vector<char> buf(16384);
    struct passwd pw, *got = nullptr;
    if (const char *dir = TestAccounts()) {
        FILE *f = fopen((std::string(dir) + "/passwd").c_str(), "re");
        if (!f)
            return out;
        while (fgetpwent_r(f, &pw, buf.data(), buf.size(), &got) == 0 && got)
            out.push_back({got->pw_name, got->pw_uid, got->pw_gid});
        fclose(f);
        return out;
    }
    setpwent();
    while (getpwent_r(&pw, buf.data(), buf.size(), &got) == 0 && got)
        out.push_back({got->pw_name, got->pw_uid, got->pw_gid});
    endpwent();
    return out;
}

/* The group's member list, or false when there is no such group. */
bool GroupMembers(gid_t gid, std::vector<std::string> *members)
{
    std::vector<char> buf(16384);
    struct group gr, *got = nullptr;
    if (const char *dir = TestAccounts()) {
        FILE *f = fopen((std::string(dir) + "/group").c_str(), "re");
        if (!f)
            return false;
        while (fgetgrent_r(f, &gr, buf.data(), buf.size(), &got) == 0 && got && got->gr_gid != gid)
            got = nullptr;
        fclose(f);
    } else {
        int rc;
        while ((rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &got)) == ERANGE && buf.size() < (1u << 24))
            buf.resize(buf.size() * 2);
    }
    if (!got)
        return false;
    for (char **m = got->gr_mem; *m; m++)
        members->push_back(*m);
    return true;
}

/* Whether the group's one member is the owner (a user's private group, as
 * useradd makes them, or root's group 0 with root alone in it): its write
 * is then the owner's alone. No user but the owner has it as primary group,
 * and its member list is empty or just the owner's name; a group of no
 * member, or of any other, is shared. */
bool PrivateGroup(gid_t gid, uid_t owner)
{
    std::lock_guard<std::mutex> hold(g_accounts);
    std::string name;
    bool member = false;
    for (const Account &u : Users()) {
        if (u.uid == owner && name.empty())
            name = u.name;
        if (u.gid == gid) {
            if (u.uid != owner)
                return false;
            member = true;
        }
    }
    std::vector<std::string> members;
    if (name.empty() || !GroupMembers(gid, &members))
        return false;
    for (const std::string &m : members) {
        if (m != name)
            return false;
        member = true;
    }
    return member;
}

/* Whether group or others may write it, but for a group that is the
 * owner's own. */
bool OthersWrite(const struct stat &st)
{
    if (st.st_mode & S_IWOTH)
        return true;
    return (st.st_mode & S_IWGRP) && !PrivateGroup(st.st_gid, st.st_uid);
}

bool OwnersOwn(const struct stat &st, uid_t euid)
{
    return st.st_uid == 0 || st.st_uid == euid;
}

/* Who may own it: root, or (for a daemon of another user) that user. */
std::string OwnerName(uid_t euid)
{
    return euid == 0 ? "root" : Uid(euid);
}

/* Why a folder on the way (folder: the one the path names) fails; empty
 * when it passes. The advice never changes a folder others share (a
 * sticky one, or one above that another user owns). */
std::string Judge(const std::string &path, const struct stat &st, uid_t euid, bool folder)
{
    if (!OwnersOwn(st, euid))
        return Shown(path) + " is owned by another user (uid " + Uid(st.st_uid) + "): " +
               (folder ? "what it holds is that user's choice; use one of " + OwnerName(euid) + "'s own instead"
                       : std::string("its owner can replace anything below it; choose a folder outside it"));
    const bool others_write = OthersWrite(st);
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    /* Shared by design (sticky as /tmp, or set-group-id as /var/local and
     * /var/mail): never to be closed for the daemon's sake. */
    const bool shared = sticky || (st.st_mode & S_ISGID) != 0;
    if (others_write && folder && shared)
        return Shown(path) + " is writable by group or others (mode " + Mode(st) +
               "): others may put names in it; use a folder of its own in it (mkdir -m 755 " + Shown(Join(path, "<name>")) +
               ")";
    if (others_write && !folder && shared && !sticky)
        return Shown(path) + " is writable by group or others (mode " + Mode(st) +
               "): they can replace anything below it; choose a folder outside it";
    if (others_write && (folder || !sticky))
        return Shown(path) + " is writable by group or others (mode " + Mode(st) + "): " +
               (folder ? "" : "they can replace anything below it; ") +
               "make it writable only by its owner (chmod go-w " + Shown(path) + ")";
    return "";
}

std::string LookFailed(const std::string &path, int err)
{
    if (err == ENOENT)
        return Shown(path) + " is missing: make it (mkdir -m 755 " + Shown(path) + ")";
    if (err == ENOTDIR)
        return Shown(path) + " is not a folder";
    return Shown(path) + " can not be looked at: " + strerror(err);
}

/* The folder holding a file, judged as one written in. */
std::string JudgeHolder(const std::string &folder, uid_t euid)
{
    struct stat in;
    if (lstat(folder.c_str(), &in) != 0)
        return LookFailed(folder, errno);
    return Judge(folder, in, euid, true);
}

/* A file found where the walk ended: the folder holding it, then the file
 * itself. Its advice never fixes it in place: content another user chose,
 * or wrote while they could (through a descriptor they may still hold), is
 * in it whatever its owner or mode becomes. */
std::string JudgeFile(const std::string &folder, const std::string &path, const struct stat &st, uid_t euid,
                      bool one_name)
{
    const std::string why = JudgeHolder(folder, euid);
    if (!why.empty())
        return why;
    if (!S_ISREG(st.st_mode))
        return Shown(path) + " is not a regular file";
    if (!OwnersOwn(st, euid))
        return Shown(path) + " is owned by another user (uid " + Uid(st.st_uid) +
               "): what it holds is that user's choice; replace it with a trusted copy of " + OwnerName(euid) + "'s";
    if (OthersWrite(st))
        return Shown(path) + " is writable by group or others (mode " + Mode(st) +
               "): it may have been changed, and anyone who opened it may still write it; replace it with a trusted "
               "copy only its owner may write";
    if (one_name && st.st_nlink != 1)
        return Shown(path) + " is a file of " + std::to_string(static_cast<unsigned long>(st.st_nlink)) +
               " names: another name may be another user's link to it; replace it with a trusted copy of " +
               OwnerName(euid) + "'s";
    return "";
}

/* strict: the folder the path names is judged as a folder written in, not
 * only as one on the way. file: the path names a file, judged by
 * JudgeFile once its links are walked. */
std::string Walk(const std::string &folder, bool strict, bool file = false, bool *missing = nullptr,
                 bool one_name = false)
{
    std::string path = folder.empty() ? "." : folder;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return Shown(path) + " can not be looked at: " + strerror(errno);
        path = Join(cwd, path);
    }
    const uid_t euid = geteuid();
    std::deque<std::string> todo = Components(path);
    std::string at = "/"; /* resolved: no link, ".", or ".." in it */
    struct stat st;
    if (lstat("/", &st) != 0)
        return LookFailed("/", errno);
    std::string why = Judge("/", st, euid, false);
    int links = 0;
    while (why.empty() && !todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            at = Parent(at); /* judged already, as an ancestor of at */
            continue;
        }
        const std::string next = Join(at, name);
        if (lstat(next.c_str(), &st) != 0) {
            if (file && todo.empty() && errno == ENOENT) {
                /* Missing, in a folder no one else could put it in: it
                 * may be looked for by its name. */
                const std::string holder = JudgeHolder(at, euid);
                if (!holder.empty())
                    return holder;
                if (missing)
                    *missing = true;
                return Shown(next) + " is missing";
            }
            return LookFailed(next, errno);
        }
        if (S_ISLNK(st.st_mode)) {
            if (!OwnersOwn(st, euid))
                return Shown(next) + " is a symbolic link of another user (uid " + Uid(st.st_uid) + "): give the " +
                       (file ? "file" : "folder") + " by a path without it";
            if (++links > kMaxLinks)
                return Shown(next) + " leads through too many symbolic links";
            char target[PATH_MAX];
            const ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
            if (n < 0)
                return LookFailed(next, errno);
            if (n == 0 || n >= static_cast<ssize_t>(sizeof target) - 1)
                return Shown(next) + " is a symbolic link that can not be followed";
            target[n] = '\0';
            const std::deque<std::string> parts = Components(target);
            todo.insert(todo.begin(), parts.begin(), parts.end());
            if (target[0] == '/')
                at = "/";
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (file && todo.empty())
                return JudgeFile(at, next, st, euid, one_name);
            return Shown(next) + " is not a folder";
        }
        /* Judged as the folder itself when nothing but "." follows, so
         * that its refusal gives the folder's advice. */
        const bool last = std::all_of(todo.begin(), todo.end(), [](const std::string &n) { return n == "."; });
        why = Judge(next, st, euid, strict && last);
        at = next;
    }
    if (!why.empty())
        return why;
    if (file)
        return Shown(at) + " is not a regular file";
    /* The folder itself: as the ancestors, but sticky is no excuse. */
    if (lstat(at.c_str(), &st) != 0)
        return LookFailed(at, errno);
    return Judge(at, st, euid, strict);
}

} // namespace

std::string tarn_folder_refusal(const std::string &folder)
{
    return Walk(folder, true);
}

std::string tarn_folder_path_refusal(const std::string &folder)
{
    return Walk(folder, false);
}

std::string tarn_file_refusal(const std::string &file, bool *missing, bool one_name)
{
    if (missing)
        *missing = false;
    return Walk(file, false, true, missing, one_name);
}

std::string tarn_own_file_why(const struct stat &st)
{
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (!OwnersOwn(st, geteuid()))
        return "owned by another user (uid " + Uid(st.st_uid) + ")";
    if (OthersWrite(st))
        return "writable by group or others (mode " + Mode(st) + ")";
    if (st.st_nlink != 1)
        return "a file of " + std::to_string(static_cast<unsigned long>(st.st_nlink)) + " names";
    return "";
}

std::string tarn_shown_name(const std::string &name)
{
    return Shown(name);
}
