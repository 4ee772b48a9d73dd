/* The folder rule: the path is resolved here, one component at a time with
 * lstat, links expanded in place, so that every folder and link the system
 * would pass through on the way is seen and judged, and the first one that
 * fails is named. */
#include "tarn_folder_rule.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <grp.h>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "tarn_prefix.h"
#include "tarn_read_file.h"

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

/* The parent of a resolved path (one without links, "." or ".."). */
std::string Parent(const std::string &resolved)
{
    const size_t slash = resolved.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : resolved.substr(0, slash);
}

std::string Uid(uid_t uid)
{
    return std::to_string(static_cast<unsigned long>(uid));
}

/* What each byte of a name is to a terminal and a reader: part of a
 * character that shows as itself, part of a control character (C0, DEL,
 * and C1, U+0080 to U+009F, as UTF-8), or a stray byte, no part of a valid
 * UTF-8 sequence. A byte of the C1 range inside a valid sequence for
 * another character ("\xc3\xa9", an e acute) is that character's. */
enum class ByteKind : unsigned char { plain, control, stray };

std::vector<ByteKind> ByteKinds(const std::string &name)
{
    std::vector<ByteKind> kinds(name.size(), ByteKind::plain);
    const auto at = [&](size_t i) { return i < name.size() ? static_cast<unsigned char>(name[i]) : 0u; };
    for (size_t i = 0; i < name.size();) {
        const unsigned b = at(i);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7f)
                kinds[i] = ByteKind::control;
            i++;
            continue;
        }
        /* The valid sequence's length, its second byte's bounds (no
         * overlong form, no surrogate, nothing past U+10FFFF). */
        size_t len = 0;
        unsigned lo = 0x80, hi = 0xbf;
        if (b >= 0xc2 && b <= 0xdf)
            len = 2;
        else if (b >= 0xe0 && b <= 0xef) {
            len = 3;
            lo = b == 0xe0 ? 0xa0 : 0x80;
            hi = b == 0xed ? 0x9f : 0xbf;
        } else if (b >= 0xf0 && b <= 0xf4) {
            len = 4;
            lo = b == 0xf0 ? 0x90 : 0x80;
            hi = b == 0xf4 ? 0x8f : 0xbf;
        }
        bool valid = len > 0 && at(i + 1) >= lo && at(i + 1) <= hi;
        for (size_t k = 2; valid && k < len; k++)
            valid = at(i + k) >= 0x80 && at(i + k) <= 0xbf;
        if (!valid) {
            kinds[i] = ByteKind::stray;
            i++;
            continue;
        }
        /* C1 controls, and the format characters that hide or reorder
         * what a terminal shows (zero-width spaces and joiners, bidi
         * marks, embeddings, overrides and isolates, the BOM): a name
         * holding one reads as another. */
        unsigned cp = b & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
        for (size_t k = 1; k < len; k++)
            cp = (cp << 6) | (at(i + k) & 0x3f);
        if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x61c || (cp >= 0x200b && cp <= 0x200f) ||
            (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2069) || cp == 0xfeff)
            for (size_t k = 0; k < len; k++)
                kinds[i + k] = ByteKind::control;
        i += len;
    }
    return kinds;
}

/* Which bytes of a name are control characters: C0, DEL and C1, whether
 * written as UTF-8 (C2 80 to C2 9F) or as a stray byte 0x80 to 0x9f; a
 * terminal may act on either. */
std::vector<bool> ControlBytes(const std::string &name)
{
    const std::vector<ByteKind> kinds = ByteKinds(name);
    std::vector<bool> control(name.size(), false);
    for (size_t i = 0; i < name.size(); i++)
        control[i] = kinds[i] == ByteKind::control ||
                     (kinds[i] == ByteKind::stray && static_cast<unsigned char>(name[i]) <= 0x9f);
    return control;
}

/* A name as a refusal shows it: one holding a control character (a
 * newline would split the line, a C1 byte may move a terminal's cursor) or
 * a stray byte (no text at all: a line holding it is no longer plain
 * text) in bash's $'...' form, so that the line stays one line of text and
 * a command in it can be pasted; any other as it is. A stray byte is
 * written by its octal value, always three digits (\377), which bash reads
 * back as that byte whatever follows; a control character by its hex code. */
std::string Shown(const std::string &name)
{
    const std::vector<ByteKind> kinds = ByteKinds(name);
    if (std::all_of(kinds.begin(), kinds.end(), [](ByteKind k) { return k == ByteKind::plain; }))
        return name;
    std::string out = "$'";
    for (size_t i = 0; i < name.size(); i++) {
        const char c = name[i];
        const unsigned b = static_cast<unsigned char>(c);
        char code[8];
        if (c == '\\' || c == '\'')
            out += std::string("\\") + c;
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (kinds[i] == ByteKind::stray) {
            snprintf(code, sizeof code, "\\%03o", b);
            out += code;
        } else if (kinds[i] == ByteKind::control) {
            snprintf(code, sizeof code, "\\x%02x", b);
            out += code;
        } else
            out += c;
    }
    return out + "'";
}

/* The account databases: the system's, or in test builds the files
 * passwd and group of $TARN_TEST_ACCOUNTS, so that tests can lay groups
 * without adding accounts to the machine. Walked under one lock: the walk
 * of the password database is process-wide state, and the modules judge
 * folders from pool threads. While a tarn_accounts_snapshot lives the
 * users are read once and each group asked once, and the answers kept: a
 * start judges dozens of folders and files, and a walk of a large password
 * database takes long. */
std::mutex g_accounts;

const char *TestAccounts()
{
#ifdef TARN_TEST_SEAMS
    const char *dir = getenv("TARN_TEST_ACCOUNTS");
    return dir && *dir ? dir : nullptr;
#else
    return nullptr;
#endif
}

/* What PrivateGroup needs of the users: each uid's first name, and for
 * each primary group the one user who has it (mixed: more than one). */
struct Users {
    std::unordered_map<uid_t, std::string> name;
    struct Primary {
        uid_t uid;
        bool mixed;
    };
    std::unordered_map<gid_t, Primary> primary;

    void Add(const struct passwd &pw)
    {
        name.try_emplace(pw.pw_uid, pw.pw_name);
        const auto [at, added] = primary.try_emplace(pw.pw_gid, Primary{pw.pw_uid, false});
        if (!added && at->second.uid != pw.pw_uid)
            at->second.mixed = true;
    }
};

Users ReadUsers()
{
    Users out;
    std::vector<char> buf(16384);
    struct passwd pw, *got = nullptr;
    if (const char *dir = TestAccounts()) {
        FILE *f = fopen((std::string(dir) + "/passwd").c_str(), "re");
        if (!f)
            return out;
        while (fgetpwent_r(f, &pw, buf.data(), buf.size(), &got) == 0 && got)
            out.Add(*got);
        fclose(f);
        return out;
    }
    setpwent();
    while (getpwent_r(&pw, buf.data(), buf.size(), &got) == 0 && got)
        out.Add(*got);
    endpwent();
    return out;
}

/* The group's member list, or nothing when there is no such group. */
std::optional<std::vector<std::string>> ReadGroup(gid_t gid)
{
    std::vector<char> buf(16384);
    struct group gr, *got = nullptr;
    if (const char *dir = TestAccounts()) {
        FILE *f = fopen((std::string(dir) + "/group").c_str(), "re");
        if (!f)
            return std::nullopt;
        while (fgetgrent_r(f, &gr, buf.data(), buf.size(), &got) == 0 && got && got->gr_gid != gid)
            got = nullptr;
        fclose(f);
    } else {
        int rc;
        while ((rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &got)) == ERANGE && buf.size() < (1u << 24))
            buf.resize(buf.size() * 2);
    }
    if (!got)
        return std::nullopt;
    std::vector<std::string> members;
    for (char **m = got->gr_mem; *m; m++)
        members.push_back(*m);
    return members;
}

/* The snapshot's answers (under g_accounts); kept while depth > 0. */
struct Snapshot {
    unsigned depth = 0;
    std::optional<Users> users;
    std::unordered_map<gid_t, std::optional<std::vector<std::string>>> groups;
};

/* Never destroyed: a pool thread may judge a folder while the process ends. */
Snapshot &TheSnapshot()
{
    static Snapshot *snapshot = new Snapshot;
    return *snapshot;
}

/* Whether the group's one member is the owner (a user's private group, as
 * useradd makes them, or root's group 0 with root alone in it): its write
 * is then the owner's alone. No user but the owner has it as primary group,
 * and its member list is empty or just the owner's name; a group of no
 * member, or of any other, is shared. */
bool PrivateGroup(gid_t gid, uid_t owner)
{
    std::lock_guard<std::mutex> hold(g_accounts);
    Snapshot &snap = TheSnapshot();
    std::optional<Users> fresh;
    const Users &users =
        snap.depth ? (snap.users ? *snap.users : snap.users.emplace(ReadUsers())) : fresh.emplace(ReadUsers());
    const auto named = users.name.find(owner);
    if (named == users.name.end())
        return false;
    const auto primary = users.primary.find(gid);
    if (primary != users.primary.end() && (primary->second.mixed || primary->second.uid != owner))
        return false;
    bool member = primary != users.primary.end();
    std::optional<std::vector<std::string>> read;
    const std::optional<std::vector<std::string>> *members = &read;
    if (snap.depth) {
        auto at = snap.groups.find(gid);
        if (at == snap.groups.end())
            at = snap.groups.emplace(gid, ReadGroup(gid)).first;
        members = &at->second;
    } else
        read = ReadGroup(gid);
    if (!*members)
        return false;
    for (const std::string &m : **members) {
        if (m != named->second)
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

tarn_verdict Fault(tarn_fault fault, const std::string &path, const struct stat *st = nullptr)
{
    tarn_verdict v;
    v.fault = fault;
    v.path = path;
    if (st) {
        v.uid = st->st_uid;
        v.mode = st->st_mode;
        v.names = static_cast<unsigned long>(st->st_nlink);
    }
    return v;
}

/* Whether a folder on the way (folder: the one the path names) fails. The
 * advice never changes a folder others share (a sticky one, or one above
 * that another user owns). */
tarn_verdict Judge(const std::string &path, const struct stat &st, uid_t euid, bool folder)
{
    tarn_verdict v;
    if (!OwnersOwn(st, euid))
        v = Fault(tarn_fault::other_owner, path, &st);
    else if (OthersWrite(st)) {
        const bool sticky = (st.st_mode & S_ISVTX) != 0;
        /* Sticky as /tmp: no one may rename or remove what another put
         * there, so it passes on the way. */
        if (!folder && sticky)
            return v;
        v = Fault(tarn_fault::others_write, path, &st);
        v.sticky = sticky;
        /* Shared by design (sticky as /tmp, or set-group-id as /var/local
         * and /var/mail): never to be closed for the daemon's sake. */
        v.shared = sticky || (st.st_mode & S_ISGID) != 0;
    }
    v.itself = folder;
    return v;
}

tarn_verdict LookFailed(const std::string &path, int err)
{
    tarn_verdict v = Fault(err == ENOENT ? tarn_fault::missing : err == ENOTDIR ? tarn_fault::not_folder
                                                                                 : tarn_fault::unreadable,
                           path);
    v.err = err;
    return v;
}

/* The folder holding a file, judged as one written in. */
tarn_verdict JudgeHolder(const std::string &folder, uid_t euid)
{
    struct stat in;
    if (lstat(folder.c_str(), &in) != 0)
        return LookFailed(folder, errno);
    tarn_verdict v = Judge(folder, in, euid, true);
    v.itself = false;
    v.holder = !v.ok();
    return v;
}

/* The file itself, as looked at: a regular file of root or the effective
 * user that neither group (the owner's private group excused) nor others
 * may write; with one_name, of one name where the kernel lets other users
 * link files they can not write. */
tarn_verdict OwnFile(const struct stat &st, const std::string &path, bool one_name)
{
    tarn_verdict v;
    if (!S_ISREG(st.st_mode))
        v = Fault(tarn_fault::not_regular, path, &st);
    else if (!OwnersOwn(st, geteuid()))
        v = Fault(tarn_fault::other_owner, path, &st);
    else if (OthersWrite(st))
        v = Fault(tarn_fault::others_write, path, &st);
    else if (one_name && tarn_names_shared(st))
        v = Fault(tarn_fault::several_names, path, &st);
    v.itself = v.file = true;
    return v;
}

/* A file found where the walk ended: the folder holding it, then the file
 * itself. Its advice never fixes it in place: content another user chose,
 * or wrote while they could (through a descriptor they may still hold), is
 * in it whatever its owner or mode becomes. */
tarn_verdict JudgeFile(const std::string &folder, const std::string &path, const struct stat &st, uid_t euid,
                       bool one_name)
{
    tarn_verdict v = JudgeHolder(folder, euid);
    return v.ok() ? OwnFile(st, path, one_name) : v;
}

/* strict: the folder the path names is judged as a folder written in, not
 * only as one on the way. file: the path names a file, judged by
 * JudgeFile once its links are walked. */
tarn_verdict WalkPath(const std::string &folder, bool strict, bool file, bool one_name)
{
    std::string path = folder.empty() ? "." : folder;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) {
            tarn_verdict v = Fault(tarn_fault::unreadable, path);
            v.err = errno;
            return v;
        }
        path = tarn_path_join(cwd, path);
    }
    const uid_t euid = geteuid();
    std::deque<std::string> todo = Components(path);
    std::string at = "/"; /* resolved: no link, ".", or ".." in it */
    struct stat st;
    if (lstat("/", &st) != 0)
        return LookFailed("/", errno);
    tarn_verdict v = Judge("/", st, euid, false);
    int links = 0;
    while (v.ok() && !todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            at = Parent(at); /* judged already, as an ancestor of at */
            continue;
        }
        const std::string next = tarn_path_join(at, name);
        if (lstat(next.c_str(), &st) != 0) {
            const int err = errno;
            if (file && todo.empty() && err == ENOENT) {
                /* Missing, in a folder no one else could put it in: it
                 * may be looked for by its name. */
                v = JudgeHolder(at, euid);
                if (!v.ok())
                    return v;
                v = LookFailed(next, err);
                v.itself = true;
                return v;
            }
            return LookFailed(next, err);
        }
        if (S_ISLNK(st.st_mode)) {
            if (!OwnersOwn(st, euid))
                return Fault(tarn_fault::foreign_link, next, &st);
            if (++links > kMaxLinks)
                return Fault(tarn_fault::link_loop, next, &st);
            char target[PATH_MAX];
            const ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
            if (n < 0)
                return LookFailed(next, errno);
            if (n == 0 || n >= static_cast<ssize_t>(sizeof target) - 1)
                return Fault(tarn_fault::bad_link, next, &st);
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
            return Fault(tarn_fault::not_folder, next, &st);
        }
        /* Judged as the folder itself when nothing but "." follows, so
         * that its refusal gives the folder's advice. */
        const bool last = std::all_of(todo.begin(), todo.end(), [](const std::string &n) { return n == "."; });
        v = Judge(next, st, euid, strict && last);
        at = next;
    }
    if (!v.ok())
        return v;
    if (file) {
        v = Fault(tarn_fault::not_regular, at, lstat(at.c_str(), &st) == 0 ? &st : nullptr);
        v.itself = true;
        return v;
    }
    /* The folder itself: as the ancestors, but sticky is no excuse. */
    if (lstat(at.c_str(), &st) != 0)
        return LookFailed(at, errno);
    return Judge(at, st, euid, strict);
}

tarn_verdict Walk(const std::string &path, bool strict, bool file = false, bool one_name = false)
{
    tarn_verdict v = WalkPath(path, strict, file, one_name);
    v.file = file;
    return v;
}

} // namespace

std::string tarn_verdict::phrase() const
{
    switch (fault) {
    case tarn_fault::none:
        return "";
    case tarn_fault::missing:
        return "missing";
    case tarn_fault::not_folder:
        return "not a folder";
    case tarn_fault::not_regular:
        return "not a regular file";
    case tarn_fault::unreadable:
        return std::string("not to be looked at (") + strerror(err) + ")";
    case tarn_fault::other_owner:
        return "owned by another user (uid " + Uid(uid) + ")";
    case tarn_fault::others_write: {
        char text[16];
        snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode & 07777));
        return std::string("writable by group or others (mode ") + text + ")";
    }
    case tarn_fault::foreign_link:
        return "a symbolic link of another user (uid " + Uid(uid) + ")";
    case tarn_fault::link_loop:
        return "a path through too many symbolic links";
    case tarn_fault::bad_link:
        return "a symbolic link that can not be followed";
    case tarn_fault::several_names:
        return "a file of " + std::to_string(names) + " names";
    case tarn_fault::too_large:
        return "larger than " + std::to_string(bound) + " bytes";
    }
    return "";
}

std::string tarn_verdict::what() const
{
    const std::string shown = Shown(path);
    switch (fault) {
    case tarn_fault::none:
        return "";
    case tarn_fault::unreadable:
        return shown + " can not be looked at: " + strerror(err);
    case tarn_fault::link_loop:
        return shown + " leads through too many symbolic links";
    case tarn_fault::not_regular:
        return shown + " is not a regular file" + (mode & S_IFMT ? " (" + tarn_file_kind(mode) + ")" : "");
    default:
        return shown + " is " + phrase();
    }
}

std::string tarn_verdict::text() const
{
    const std::string shown = Shown(path);
    const std::string owner = OwnerName(geteuid());
    /* Judged as a folder written in: the folder itself, or the one holding
     * the file. */
    const bool folder = holder || (itself && !file);
    const bool the_file = itself && file;
    switch (fault) {
    case tarn_fault::none:
        return "";
    case tarn_fault::missing:
        return the_file ? what() : what() + ": make it (mkdir -m 755 " + tarn_shell_word(path) + ")";
    case tarn_fault::not_regular:
        return shown + " is not a regular file";
    case tarn_fault::other_owner:
        if (the_file)
            return what() + ": what it holds is that user's choice; replace it with a trusted copy of " + owner + "'s";
        return what() + ": " +
               (folder ? "what it holds is that user's choice; use one of " + owner + "'s own instead"
                       : std::string("its owner can replace anything below it; choose a folder outside it"));
    case tarn_fault::others_write:
        if (the_file)
            return what() + ": it may have been changed, and anyone who opened it may still write it; replace it with "
                            "a trusted copy only its owner may write";
        if (folder && shared)
            return what() + ": others may put names in it; use a folder of its own in it (mkdir -m 755 " +
                   tarn_path_join(tarn_shell_word(path), "<name>") + ")";
        if (!folder && shared && !sticky)
            return what() + ": they can replace anything below it; choose a folder outside it";
        return what() + ": " + (folder ? "" : "they can replace anything below it; ") +
               "make it writable only by its owner (chmod go-w " + tarn_shell_word(path) + ")";
    case tarn_fault::foreign_link:
        return what() + ": give the " + (file ? "file" : "folder") + " by a path without it";
    case tarn_fault::several_names:
        return what() + ": another name may be another user's link to it; replace it with a trusted copy of " + owner +
               "'s";
    default:
        return what();
    }
}

tarn_verdict tarn_folder_verdict(const std::string &folder)
{
    return Walk(folder, true);
}

tarn_verdict tarn_folder_path_verdict(const std::string &folder)
{
    return Walk(folder, false);
}

tarn_verdict tarn_file_verdict(const std::string &file, bool one_name)
{
    return Walk(file, false, true, one_name);
}

tarn_verdict tarn_own_file_verdict(const struct stat &st, const std::string &path)
{
    return OwnFile(st, path, true);
}

bool tarn_hardlinks_protected(void)
{
#ifdef TARN_TEST_SEAMS
    if (const char *forced = getenv("TARN_TEST_HARDLINKS"); forced && (forced[0] == '0' || forced[0] == '1'))
        return forced[0] == '1';
#endif
    /* Unknown (no /proc): as if not, keeping the one-name rule. */
    char value = '0';
    const int fd = open("/proc/sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool got = read(fd, &value, 1) == 1;
    close(fd);
    return got && value == '1';
}

tarn_accounts_snapshot::tarn_accounts_snapshot()
{
    std::lock_guard<std::mutex> hold(g_accounts);
    TheSnapshot().depth++;
}

tarn_accounts_snapshot::~tarn_accounts_snapshot()
{
    std::lock_guard<std::mutex> hold(g_accounts);
    Snapshot &snapshot = TheSnapshot();
    if (--snapshot.depth == 0) {
        snapshot.users.reset();
        snapshot.groups.clear();
    }
}

bool tarn_names_shared(const struct stat &st)
{
    return st.st_nlink != 1 && !tarn_hardlinks_protected();
}

int tarn_open_judged_folder(const std::string &folder, std::string *why, bool at_use)
{
    /* Opened first, judged by name, then the name must still lead to what
     * was opened: the descriptor is then the folder that passed. */
    const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (why)
            *why = tarn_shown_name(folder) + ": " + strerror(err);
        errno = err;
        return -1;
    }
    std::string refusal = at_use ? tarn_folder_refusal_at_use(folder, true) : tarn_folder_refusal(folder);
    struct stat named, held;
    if (refusal.empty() && (stat(folder.c_str(), &named) != 0 || fstat(fd, &held) != 0 ||
                            named.st_dev != held.st_dev || named.st_ino != held.st_ino))
        refusal = tarn_shown_name(folder) + " changed while it was judged";
    if (refusal.empty())
        return fd;
    close(fd);
    if (why)
        *why = refusal;
    errno = EPERM;
    return -1;
}

std::string tarn_folder_refusal(const std::string &folder)
{
    return tarn_folder_verdict(folder).text();
}

namespace {

/* The resolved name of a folder, empty when it can not be resolved. */
std::string Resolved(const std::string &path)
{
    char at[PATH_MAX];
    return realpath(path.c_str(), at) ? std::string(at) : std::string();
}

} // namespace

bool tarn_daemon_folder(const std::string &path)
{
    std::string at = path;
    if (at.empty() || at[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return false;
        at = tarn_path_join(cwd, at.empty() ? "." : at);
    }
    /* The folder holding it resolved, the name itself not followed: a
     * verdict may name a link (another user's, at a folder's name). */
    const size_t slash = at.find_last_of('/');
    const std::string name = at.substr(slash + 1);
    if (name != "" && name != "." && name != "..") {
        const std::string up = Resolved(slash == 0 ? "/" : at.substr(0, slash));
        if (!up.empty())
            at = tarn_path_join(up, name);
    } else if (const std::string whole = Resolved(at); !whole.empty()) {
        at = whole;
    }
    const std::string work = Resolved(".");
    if (work.empty())
        return false;
    const std::string shm = TARNPrefix::GetInstance()->GetUnixSHMPath();
    const size_t cut = shm.find_last_of('/');
    const std::string table = cut == std::string::npos ? work : Resolved(cut == 0 ? "/" : shm.substr(0, cut));
    const std::string parent = Resolved("..");
    if (tarn_path_within(at, work) || at == table ||
        (!parent.empty() && (tarn_path_within(at, tarn_path_join(parent, "guests")) || tarn_path_within(at, tarn_path_join(parent, "patterns")))))
        return true;
    /* The parent is the daemon's own where the path table fixes it. */
    return at == parent && work == table;
}

std::string tarn_use_text(const tarn_verdict &v, bool own, const std::string &holds, const std::string &carried)
{
    const bool replaced = v.fault == tarn_fault::others_write || v.fault == tarn_fault::other_owner ||
                          v.fault == tarn_fault::foreign_link;
    if (!own || !replaced || (v.file && v.itself))
        return v.text();
    return v.what() + ": it is one of the daemon's own folders" + holds +
           ", and is replaced, never closed in place; stop the daemon and start it again: its refusal gives the "
           "command that replaces it and carries over " +
           carried;
}

std::string tarn_folder_refusal_at_use(const std::string &folder, bool own)
{
    const tarn_verdict v = tarn_folder_verdict(folder);
    if (v.ok())
        return "";
    /* The folder given itself, where the caller knows it is the daemon's
     * (a log folder given); shared on purpose, as -g /tmp, it keeps the
     * rule's answer: a folder of its own in it. */
    return tarn_use_text(v, tarn_daemon_folder(v.path) || (own && v.itself && !v.shared));
}

std::string tarn_folder_path_refusal(const std::string &folder)
{
    return tarn_folder_path_verdict(folder).text();
}

std::string tarn_file_refusal(const std::string &file, bool *missing, bool one_name)
{
    const tarn_verdict v = tarn_file_verdict(file, one_name);
    if (missing)
        *missing = v.fault == tarn_fault::missing && v.itself;
    return v.text();
}

std::string tarn_own_file_why(const struct stat &st)
{
    return tarn_own_file_verdict(st, "").phrase();
}

std::string tarn_path_join(const std::string &folder, const std::string &name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool tarn_path_within(const std::string &path, const std::string &folder)
{
    return !folder.empty() &&
           (path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                               (folder == "/" || path[folder.size()] == '/')));
}

std::string tarn_shell_word(const std::string &name)
{
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               (c != '\0' && strchr("_./+,:@%=-", c) != nullptr);
    };
    if (!name.empty() && std::all_of(name.begin(), name.end(), plain))
        return name;
    const std::string shown = Shown(name);
    if (shown != name)
        return shown; /* $'...': nothing in it but its escapes has a meaning */
    std::string out = "'";
    for (const char c : name)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string tarn_shown_name(const std::string &name)
{
    return Shown(name);
}

std::vector<bool> tarn_control_bytes(const std::string &text)
{
    return ControlBytes(text);
}
