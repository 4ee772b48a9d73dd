/* The file judgement at the start, from the daemon's table of files: the
 * rows the opens use, so that no name the daemon opens is left off. */
#include "tarn_start_judge.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <unordered_set>

#include "tarn_log.h"
#include "tarn_work_lock.h"

namespace {

bool own_uid(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

/* The folders of a place, as the daemon uses them at this start (`up`:
 * the working folder's parent, by default the one it resolves to). */
std::vector<std::string> place_folders(tarn_place place, std::string up = "")
{
    const std::vector<std::string> work = tarn_work_folders();
    if (up.empty())
        up = tarn_folder_of(work[0]);
    switch (place) {
    case tarn_place::given:
        return {};
    case tarn_place::work:
        return {work[0]};
    case tarn_place::table:
        return {work[1]};
    case tarn_place::logs: {
        /* The worker's log in the log folder given, else in the working
         * folder; the monitor's in the log folder given, else in the path
         * table's folder. */
        if (tarn_log_path)
            return {tarn_without_trailing_slashes(tarn_log_path)};
        if (tarn_resolved_name(work[1]) != tarn_resolved_name(work[0]))
            return {work[0], work[1]};
        return {work[0]};
    }
    case tarn_place::patterns:
        return {tarn_path_join(up, "patterns")};
    case tarn_place::guest:
    case tarn_place::store: {
        std::vector<std::string> guests;
        const std::string all = tarn_path_join(up, "guests");
        if (DIR *d = opendir(all.c_str())) {
            while (struct dirent *e = readdir(d)) {
                /* A guest's folder, or a link to one, as the reload takes
                 * it (its files through another user's link are refused). */
                struct stat st;
                const std::string f = tarn_path_join(all, e->d_name);
                if (e->d_name[0] != '.' && stat(f.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    guests.push_back(place == tarn_place::guest ? f : tarn_path_join(f, "quarantined"));
            }
            closedir(d);
        }
        std::sort(guests.begin(), guests.end());
        return guests;
    }
    }
    return {};
}

bool pattern_name(const char *name)
{
    return std::string(name).find_first_of("*?[") != std::string::npos;
}

/* The names in the folder whose row, as the opens find it, is `row`. */
std::vector<std::string> fitting(const std::string &folder, const tarn_daemon_file &row)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            if (tarn_daemon_file_find(row.place, e->d_name) == &row)
                names.push_back(tarn_path_join(folder, e->d_name));
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

/* A missing file is looked for by its name later (the settings file at
 * each worker's start): it passes only where no one else could put it
 * there, that is when the nearest folder on its path that exists passes as
 * a folder written in (-f /tmp/qo_am.ini does not). */
void judge_missing(const std::string &file, bool given, tarn_start_refusal *r)
{
    std::string up = tarn_folder_of(file);
    struct stat st;
    while (lstat(up.c_str(), &st) != 0 && errno == ENOENT && up != tarn_folder_of(up))
        up = tarn_folder_of(up);
    const tarn_verdict v = tarn_folder_verdict(up);
    tarn_start_item item;
    if (!v.ok())
        r->add(given && tarn_missing_given_file_item(file, v, &item) ? item : tarn_missing_file_item(file, v));
}

/* Read whole by what reads it: what is not a regular file there is refused
 * even when it is root's own. Elsewhere the one opener skips it with its
 * line, or the daemon lays a new file in its place. */
bool read_whole(tarn_use use)
{
    return use == tarn_use::document || use == tarn_use::list || use == tarn_use::mapping;
}

/* What stands at the name of a file the daemon makes and is not its own
 * regular file (a FIFO, a device, a link of anyone's to anything, another
 * user's file): the start removes the name before the fork (unlink takes
 * the link itself, never what it leads to), and the daemon lays its own
 * file there as it always does: nothing is laid through a link. A folder at
 * the name itself can not be removed so: it is refused. A regular file of
 * root's own that fails (a second name, a mode others may write, over its
 * bound) may be a running daemon's: its writer lays it anew at use, or the
 * refusal says what to do. */
bool removed_before_fork(const tarn_daemon_file &row, const std::string &path, const tarn_verdict &v)
{
    struct stat st;
    if (row.use != tarn_use::made || lstat(path.c_str(), &st) != 0)
        return false;
    if (S_ISLNK(st.st_mode))
        return true;
    if (v.ok() || v.fault == tarn_fault::missing)
        return false;
    return !S_ISDIR(st.st_mode) && !(S_ISREG(st.st_mode) && own_uid(st.st_uid));
}

/* The names of the rows judged at the start, as they are at this start
 * (only the rows of the files the daemon makes, fixed names, where
 * `made_only`: no folder listed again). */
template <class F> void each_name(const std::string &settings_file, bool made_only, F f)
{
    /* A set: a listing may hold tens of thousands of pattern files. */
    std::unordered_set<std::string> judged;
    for (const tarn_daemon_file &row : tarn_daemon_files()) {
        if (!row.at_start || (made_only && row.use != tarn_use::made))
            continue;
        std::vector<std::string> paths;
        if (row.place == tarn_place::given) {
            if (!settings_file.empty())
                paths.push_back(settings_file);
        } else {
            for (const std::string &folder : place_folders(row.place)) {
                if (!pattern_name(row.name)) {
                    paths.push_back(tarn_path_join(folder, row.name));
                    continue;
                }
                for (const std::string &p : fitting(folder, row))
                    paths.push_back(p);
            }
        }
        for (const std::string &p : paths) {
            /* A name two rows or two places share is judged once. */
            if (!judged.insert(p).second)
                continue;
            f(row, p);
        }
    }
}

/* An older file of a log (qo_am-01.log, qo_am-guest-<id>-01.log): never
 * opened by the logger, only moved along by rotation. */
bool older_log_name(const std::string &path)
{
    const std::string name = path.substr(path.rfind('/') + 1), ext = ".log";
    if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
        return false;
    const size_t end = name.size() - ext.size();
    size_t at = end;
    while (at > 0 && name[at - 1] >= '0' && name[at - 1] <= '9')
        --at;
    return at < end && at > 0 && name[at - 1] == '-';
}

void judge_file(const tarn_daemon_file &row, const std::string &path, tarn_start_refusal *r)
{
    std::string at = path;
    /* A log is reached as the logger reaches it, through the links it
     * follows; one it does not follow at a log it opens it settles itself.
     * Another user's link at an older file's name (one a paste carried
     * into a new folder), which no logger opens and rotation would move
     * along as history, is named. */
    if (row.use == tarn_use::log && (at = tarn_log_file_behind(path, nullptr)).empty()) {
        struct stat st;
        if (older_log_name(path) && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !own_uid(st.st_uid))
            r->add(tarn_file_item(tarn_judge_daemon_file(row.id, path), path, row.use));
        return;
    }
    /* Behind root's own link the logger writes only into a regular file of
     * the daemon's own of one name and acts on nothing else there: it says
     * so itself, naming the link. What the link leads to is no name of the
     * daemon's folders: never refused here, never advised to be moved. */
    if (row.use == tarn_use::log && at != path)
        return;
    struct stat st;
    if (lstat(at.c_str(), &st) != 0) {
        if (errno == ENOENT)
            judge_missing(at, row.place == tarn_place::given, r);
        return;
    }
    if (row.use == tarn_use::log) {
        /* The logger lays anew, before the fork, what of root's is not a
         * regular file at a log's name and rotates aside a log of several
         * names (its lines kept under the older name the other name
         * shares): neither stops the start. A folder can not be laid anew;
         * another user's FIFO or device, which a paste may carry in, is
         * removed by its name rather than kept beside the log. */
        const tarn_verdict v = tarn_judge_daemon_file(row.id, at);
        if (v.ok() || v.fault == tarn_fault::missing || v.fault == tarn_fault::several_names ||
            (v.fault == tarn_fault::not_regular && !S_ISDIR(st.st_mode) && own_uid(st.st_uid)))
            return;
        r->add(tarn_file_item(v, at, row.use));
        return;
    }
    const tarn_verdict v = tarn_judge_daemon_file(row.id, at);
    if (v.ok() || v.fault == tarn_fault::missing || removed_before_fork(row, at, v))
        return;
    if (v.fault == tarn_fault::not_regular && row.use != tarn_use::made) {
        /* What the name leads to: a link of root's or the daemon's own is
         * judged by what it leads to. */
        struct stat to;
        const bool theirs = stat(at.c_str(), &to) == 0 ? !own_uid(to.st_uid) : !own_uid(st.st_uid);
        if (!theirs && !read_whole(row.use))
            return;
    }
    r->add(tarn_file_item(v, at, row.use));
}

/* Each guest store's entries (*.qtn, *.inf) by the rows the store takes
 * them with, from one lstat each: a store may hold thousands. A paste that
 * made a store anew carried whatever stood at an entry's name then, and
 * another user's record names where a restore writes as root: what fails
 * is never adopted (chown, chmod), it is removed by its name. A folder goes
 * with rm -r --one-file-system, which walks it by descriptor and removes a
 * link it meets, never what it leads to. A link at an entry's name is no
 * entry of the store's either: it never lays one. */
void judge_store_entries(tarn_start_refusal *r)
{
    for (const std::string &store : place_folders(tarn_place::store)) {
        std::vector<std::pair<std::string, const tarn_daemon_file *>> entries;
        if (DIR *d = opendir(store.c_str())) {
            while (struct dirent *e = readdir(d))
                if (const tarn_daemon_file *row = tarn_daemon_file_find(tarn_place::store, e->d_name))
                    entries.emplace_back(tarn_path_join(store, e->d_name), row);
            closedir(d);
        }
        std::sort(entries.begin(), entries.end());
        for (const auto &[path, row] : entries) {
            struct stat st;
            if (lstat(path.c_str(), &st) != 0)
                continue;
            tarn_verdict v = tarn_own_file_verdict(st, path);
            const bool too_large = v.ok() && row->bound && static_cast<unsigned long long>(st.st_size) > row->bound;
            if (too_large) {
                /* A verdict that passed names nothing: the entry is named here. */
                v.fault = tarn_fault::too_large;
                v.path = path;
                v.itself = v.file = true;
                v.bound = row->bound;
            }
            if (v.ok())
                continue;
            tarn_start_item item;
            item.file = true;
            item.path = path;
            item.what = v.what();
            item.command = (S_ISDIR(st.st_mode) ? "rm -r --one-file-system " : "rm ") + tarn_shell_word(path);
            item.advice = too_large ? "it is too large for the store to read, and no restore takes it: remove it (" +
                                          item.command + "); the entry then restores to the name its backup keeps"
                                    : "it is not the store's own, and no restore takes it: remove it (" +
                                          item.command + ")";
            r->add(item);
        }
    }
}

} // namespace

tarn_start_refusal tarn_start_files_refusal(const std::string &settings_file)
{
    tarn_start_refusal r;
    each_name(settings_file, false,
              [&r](const tarn_daemon_file &row, const std::string &p) { judge_file(row, p, &r); });
    return r;
}

std::vector<std::string> tarn_start_lay_made_files(void)
{
    std::vector<std::string> lines;
    each_name("", true, [&lines](const tarn_daemon_file &row, const std::string &p) {
        const tarn_verdict v = tarn_judge_daemon_file(row.id, p);
        if (!removed_before_fork(row, p, v))
            return;
        /* A link to a file that would pass is still no file of the
         * daemon's own: its writers never write through one. */
        const std::string why =
            v.ok() ? tarn_shown_name(p) + " is a symbolic link, not a file of the daemon's own" : tarn_daemon_file_why(p, v);
        /* The folder passed the rule: no one else can put anything there
         * again before the daemon lays its own file. */
        if (unlink(p.c_str()) == 0)
            lines.push_back(why + (row.id == tarn_file_id::agent_version
                                       ? ": removed; the agent writes it anew with its global settings (command 1)"
                                       : ": removed; the daemon lays its own file there"));
        else
            lines.push_back(why + ", and it can not be removed: " + strerror(errno));
    });
    return lines;
}

std::string tarn_start_pattern_note(void)
{
    const std::string work = place_folders(tarn_place::work)[0], patterns = place_folders(tarn_place::patterns)[0];
    /* The engine takes the newest name of a prefix among those it sees in
     * the working folder, where patterns/ is linked in by name (a name the
     * working folder holds itself stays its own): that one is judged. */
    struct Newest {
        std::string name, path;
        tarn_file_id id;
    };
    std::map<std::string, Newest> newest;
    bool any = false;
    for (const std::string &folder : {work, patterns}) {
        DIR *d = opendir(folder.c_str());
        if (!d)
            continue;
        while (struct dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (!tarn_engine_pattern_name(name))
                continue;
            any = true;
            /* A link of a run before into patterns/ is made anew from
             * patterns/ before the engine loads: that listing tells. */
            char to[PATH_MAX];
            const ssize_t n = folder == work ? readlink(tarn_path_join(folder, name).c_str(), to, sizeof to) : -1;
            if (n > 0 && std::string(to, static_cast<size_t>(n)).rfind("../patterns", 0) == 0)
                continue;
            for (const char *prefix : {"mrv$ulk.", "pelk$oth."}) {
                if (!tarn_engine_pattern_name(name, prefix))
                    continue;
                /* The working folder is read first: its own name wins. */
                const tarn_file_id id = folder == work ? tarn_file_id::engine_pattern : tarn_file_id::pattern;
                if (auto at = newest.find(prefix); at == newest.end() || name > at->second.name)
                    newest[prefix] = {name, tarn_path_join(folder, name), id};
            }
        }
        closedir(d);
    }
    /* No pattern names at all: a root laid without scanning. */
    if (!any)
        return "";
    std::string refused;
    for (const auto &[prefix, file] : newest) {
        const tarn_verdict v = tarn_judge_daemon_file(file.id, file.path);
        if (v.ok())
            return "";
        refused += (refused.empty() ? "" : "; ") + v.what();
    }
    const std::string none = "no pattern file mrv$ulk.NNN or pelk$oth.NNN the engine can load is in " +
                             tarn_shown_name(work) + " or " + tarn_shown_name(patterns);
    return (refused.empty() ? none : none + " (the engine takes the newest: " + refused + ")") +
           ": the scan module loads no engine and scans nothing until one is laid there";
}

namespace {

bool empty_folder(const std::string &folder)
{
    DIR *d = opendir(folder.c_str());
    if (!d)
        return false;
    bool empty = true;
    while (struct dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    closedir(d);
    return empty;
}

/* What is carried over from a folder being replaced: only what the daemon
 * would take from it now, by name. */
struct Carry {
    std::string settings_file;
    /* Every folder a place of the table lies in at this start, resolved,
     * with its place. */
    std::vector<std::pair<std::string, tarn_place>> places;

    explicit Carry(const std::string &settings)
    {
        /* Its folder resolved, not the file: a link there is not followed. */
        if (const std::string up = settings.empty() ? "" : tarn_resolved_name(tarn_folder_of(settings)); !up.empty())
            settings_file = tarn_path_join(up, settings.substr(settings.rfind('/') + 1));
        /* Where another user's link at the path table's folder leads is
         * theirs to name (their link am -> am.root in an open parent):
         * never taken as the daemon's folder, and so left behind, named. */
        std::string theirs;
        if (struct stat st; lstat(tarn_work_folders()[1].c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
                            !own_uid(st.st_uid))
            theirs = tarn_resolved_name(tarn_work_folders()[1]);
        /* A folder the daemon knows by name inside one replaced is carried
         * by that name: a link left there by another user (quarantined ->
         * elsewhere) would carry the name it leads to. Root's own link is
         * root's choice of where the folder is (-d, QOA_ROOT, a store on
         * another disk): what passes where it leads is carried. */
        auto take = [&](const std::string &f, tarn_place p) {
            struct stat st;
            if (lstat(f.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !own_uid(st.st_uid))
                return;
            if (const std::string at = tarn_resolved_name(f); !at.empty() && at != theirs)
                places.emplace_back(at, p);
        };
        for (tarn_place p : {tarn_place::work, tarn_place::table, tarn_place::logs, tarn_place::guest,
                             tarn_place::store, tarn_place::patterns})
            for (const std::string &f : place_folders(p))
                take(f, p);
        /* The path table's working folder swapped for a link that leads
         * elsewhere: the daemon takes guests/ and patterns/ from its fixed
         * parent again once the folder is made anew there, so those are
         * carried from that parent by name. */
        const std::string fixed = tarn_folder_of(tarn_work_folders()[1]);
        if (const std::string at = tarn_resolved_name(fixed);
            !at.empty() && at != tarn_resolved_name(tarn_folder_of(tarn_work_folders()[0])))
            for (tarn_place p : {tarn_place::guest, tarn_place::store, tarn_place::patterns})
                for (const std::string &f : place_folders(p, at))
                    take(f, p);
    }

    /* The file the daemon would take: a regular file of its own, within
     * its row's bound (a link is not carried: it stays with the folder). */
    static bool passes(const tarn_daemon_file &row, const std::string &path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && tarn_judge_daemon_file(row.id, path).ok();
    }

    /* A quarantine entry goes as a pair or not at all: its copy the
     * daemon's own, its record too or missing (restore then reads the
     * copy's own name, as it does in the store). `qtn`: the copy's path. */
    static bool entry_passes(const std::string &qtn)
    {
        const std::string inf = qtn.substr(0, qtn.size() - 4) + ".inf";
        struct stat st;
        return passes(tarn_daemon_file_row(tarn_file_id::qtn_copy), qtn) &&
               ((lstat(inf.c_str(), &st) != 0 && errno == ENOENT) ||
                passes(tarn_daemon_file_row(tarn_file_id::qtn_record), inf));
    }

    /* The table's files in `folder` that pass, by name. */
    std::vector<std::string> files(const std::string &folder) const
    {
        std::vector<std::string> names;
        std::unordered_set<std::string> taken;
        auto take = [&](const tarn_daemon_file &row, const std::string &path) {
            const std::string name = path.substr(path.rfind('/') + 1);
            if (row.id == tarn_file_id::qtn_copy || row.id == tarn_file_id::qtn_record) {
                if (!taken.count(name) && entry_passes(path.substr(0, path.size() - 4) + ".qtn")) {
                    taken.insert(name);
                    names.push_back(name);
                }
                return;
            }
            if (!taken.count(name) && passes(row, path)) {
                taken.insert(name);
                names.push_back(name);
            }
        };
        if (!settings_file.empty() && tarn_folder_of(settings_file) == folder)
            take(tarn_daemon_file_row(tarn_file_id::settings), settings_file);
        for (const auto &[at, place] : places) {
            if (at != folder)
                continue;
            for (const tarn_daemon_file &row : tarn_daemon_files()) {
                /* What the daemon lays anew at its start is not carried:
                 * gone meanwhile, it would only stop the command. */
                if (row.place != place || (row.use == tarn_use::made && row.id != tarn_file_id::agent_version))
                    continue;
                if (!pattern_name(row.name))
                    take(row, tarn_path_join(folder, row.name));
                else
                    for (const std::string &p : fitting(folder, row))
                        take(row, p);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    /* The folders in `folder` that hold a place of the table (the working
     * folder, guests/, a guest's folder, its store, patterns/). */
    std::vector<std::string> subfolders(const std::string &folder) const
    {
        std::vector<std::string> names;
        for (const auto &entry : places) {
            const std::string &at = entry.first;
            if (at == folder || !tarn_path_within(at, folder))
                continue;
            const std::string rest = at.substr(folder == "/" ? 1 : folder.size() + 1);
            const std::string name = rest.substr(0, rest.find('/'));
            struct stat st;
            if (lstat(tarn_path_join(folder, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    /* A folder that goes along whole: its own (root's or the daemon's
     * user's, writable by no one else; a group's write is not weighed
     * here: such a folder is made anew instead), and everything the start
     * judges in it passes. */
    bool whole(const std::string &folder) const
    {
        struct stat st;
        if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !own_uid(st.st_uid) ||
            (st.st_mode & (S_IWGRP | S_IWOTH)))
            return false;
        for (const auto &[at, place] : places) {
            if (at != folder)
                continue;
            for (const tarn_daemon_file &row : tarn_daemon_files()) {
                if (row.place != place || !row.at_start)
                    continue;
                const std::vector<std::string> paths =
                    pattern_name(row.name) ? fitting(at, row) : std::vector<std::string>{tarn_path_join(at, row.name)};
                for (const std::string &p : paths) {
                    struct stat f;
                    if (lstat(p.c_str(), &f) == 0 && !tarn_judge_daemon_file(row.id, p).ok())
                        return false;
                }
            }
        }
        for (const std::string &name : subfolders(folder))
            if (!whole(tarn_path_join(folder, name)))
                return false;
        return true;
    }

    /* The quarantine entries (.qtn) below `folder` that are not carried
     * over: in a store not carried whole, those whose copy or record fails
     * the judgement. */
    size_t entries_left(const std::string &folder) const
    {
        size_t n = 0;
        for (const auto &[at, place] : places) {
            if (place != tarn_place::store || !tarn_path_within(at, folder) || whole(at))
                continue;
            /* A store inside that goes along takes its entries with it: the
             * next start judges them there. */
            if (at != folder && goes_along(at))
                continue;
            for (const std::string &p : fitting(at, tarn_daemon_file_row(tarn_file_id::qtn_copy)))
                n += !entry_passes(p);
        }
        return n;
    }

    /* The folders the replacement of `folder` moves that a daemon may
     * hold the lock of: the folder itself and, below it, the folders a
     * daemon works in (the working folder and the path table's, in their
     * parent). */
    std::vector<std::string> moved(const std::string &folder) const
    {
        std::vector<std::string> out{folder};
        for (const auto &[at, place] : places)
            if ((place == tarn_place::work || place == tarn_place::table) && tarn_path_within(at, folder) &&
                std::find(out.begin(), out.end(), at) == out.end())
                out.push_back(at);
        return out;
    }

    /* The names in `folder` its replacement leaves in the old one: neither
     * a file carried nor a subfolder carried (whole, or made anew with
     * what of it passes). */
    std::vector<std::string> left(const std::string &folder) const
    {
        std::unordered_set<std::string> carried;
        for (const std::string &name : files(folder))
            carried.insert(name);
        for (const std::string &name : subfolders(folder))
            if (goes_along(tarn_path_join(folder, name)))
                carried.insert(name);
        std::vector<std::string> names;
        if (DIR *d = opendir(folder.c_str())) {
            while (struct dirent *e = readdir(d)) {
                const std::string name = e->d_name;
                struct stat st;
                if (name == "." || name == ".." || carried.count(name))
                    continue;
                const bool dir = lstat(tarn_path_join(folder, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                /* An empty guests/ or patterns/ holds nothing to miss. */
                if (dir && (name == "guests" || name == "patterns") && empty_folder(tarn_path_join(folder, name)))
                    continue;
                names.push_back(dir ? name + "/" : name);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    /* The commands that carry `folder`'s files (now at `from`) into its new
     * self `to`: files by name, folders that pass whole, others made anew
     * with what of them passes. */
    void commands(const std::string &folder, const std::string &from, const std::string &to,
                  std::vector<std::string> *out) const
    {
        /* One mv for the files: one gone meanwhile (the old folder was
         * open) leaves the others to be carried, and the rest of the
         * command to run. */
        std::string move;
        for (const std::string &name : files(folder))
            move.append(" ").append(tarn_shell_word(tarn_path_join(from, name)));
        if (!move.empty())
            out->push_back(std::string("{ mv -t ").append(tarn_shell_word(to)).append(move).append(" || :; }"));
        /* Each on its own: one gone meanwhile (another user renamed it in
         * the old folder) leaves the rest of the command to run; it stays
         * behind, as the advice says. */
        for (const std::string &name : subfolders(folder))
            if (goes_along(tarn_path_join(folder, name)))
                out->push_back(std::string("{ mv -T ")
                                   .append(tarn_shell_word(tarn_path_join(from, name)))
                                   .append(" ")
                                   .append(tarn_shell_word(tarn_path_join(to, name)))
                                   .append(" || :; }"));
    }

    /* Whether a subfolder goes along, as it is and by its name: where it
     * passes whole, or where anything of it passes (else it stays behind,
     * as another user's guest id does). Nothing is carried from inside
     * one: the way there leads through a name in the old folder that
     * others may change until the paste (their link there would lead the
     * mv to root's files elsewhere); the next start replaces it on its
     * own, carrying from an aside in ground only root writes. */
    bool goes_along(const std::string &at) const
    {
        if (whole(at))
            return true;
        std::vector<std::string> inner;
        commands(at, at, at, &inner);
        return !inner.empty();
    }
};

} // namespace

tarn_start_refusal tarn_start_refusal_of(const std::string &given, const std::string &settings_file)
{
    tarn_start_refusal refusal = tarn_start_folders_refusal(given);
    /* A folder whose advice changes the start (-d, -g), or that can not
     * serve, is said alone: what is in the others waits for it. One whose
     * aside names are all taken is said alone too, but with its command
     * complete (NAME in it): what it carries is found below. */
    if (std::any_of(refusal.items.begin(), refusal.items.end(),
                    [](const tarn_start_item &i) { return i.alone && i.asides_taken.empty(); }))
        return refusal;
    std::vector<tarn_start_item> replaced;
    for (const tarn_start_item &i : refusal.items)
        if (!i.replaced.empty())
            replaced.push_back(i);
    /* The folder replaced that holds `path` below it (nullptr: none). */
    auto holding = [&](std::string path) -> const tarn_start_item * {
        /* By its name first: below a folder replaced through another
         * user's link, where the name resolves to is theirs. */
        const std::string named = path;
        if (const std::string up = tarn_resolved_name(tarn_folder_of(path)); !up.empty())
            path = tarn_path_join(up, path.substr(path.rfind('/') + 1));
        for (const tarn_start_item &r : replaced)
            if (named != r.replaced && tarn_path_within(named, r.replaced))
                return &r;
        for (const tarn_start_item &r : replaced) {
            /* A folder replaced through root's link holds what it leads to. */
            const std::string at = tarn_resolved_name(r.replaced), folder = at.empty() ? r.replaced : at;
            if ((path != r.replaced && tarn_path_within(path, r.replaced)) ||
                (path != folder && tarn_path_within(path, folder)))
                return &r;
        }
        return nullptr;
    };
    /* A folder a daemon works in, and so holds the lock of. */
    auto worked_in = [](const std::string &folder) {
        const std::string at = tarn_resolved_name(folder);
        for (const std::string &f : tarn_work_folders())
            if (!at.empty() && tarn_resolved_name(f) == at)
                return true;
        return false;
    };
    if (!replaced.empty()) {
        const Carry carry(settings_file);
        const std::string parent = tarn_resolved_name(tarn_folder_of(tarn_work_folders()[0])),
                          fixed = tarn_resolved_name(tarn_folder_of(tarn_work_folders()[1]));
        for (tarn_start_item &item : refusal.items) {
            /* Inside another folder replaced: it goes aside with that one,
             * and what of it the daemon takes is carried with it. */
            if (const tarn_start_item *by = holding(item.path)) {
                tarn_left_behind(&item, *by);
                continue;
            }
            if (item.replaced.empty())
                continue;
            /* Moved aside under a running daemon, the folder would be made
             * anew for a second one: that one is stopped first. So with a
             * daemon's folder below it that the move takes along. Only a
             * folder a daemon locks (the working folder, the path table's)
             * has one; a lock file anywhere else stays behind with the rest. */
            for (const std::string &folder : carry.moved(item.replaced)) {
                std::string who;
                if (!worked_in(folder) || !tarn_lock_held_elsewhere(folder, &who))
                    continue;
                item.command.clear();
                item.alone = true;
                const std::string lock = tarn_shown_name(tarn_path_join(folder, tarn_work_lock_name));
                const std::string holder = "(" + lock + (who.empty() ? "" : ", " + who) + ")";
                item.advice = item.role_words +
                              (folder == item.replaced ? "a process holds its lock " + holder +
                                                             ", as a daemon working in it does"
                                                       : "a process holds the lock of " + tarn_shown_name(folder) +
                                                             " in it " + holder + ", as a daemon working there does") +
                              ": stop it (not by its pid file, which others could write there), then start again "
                              "for what to do";
                tarn_start_refusal held;
                held.items.push_back(item);
                return held;
            }
            const std::string where = tarn_resolved_name(item.replaced);
            const std::string from = where.empty() ? item.replaced : where;
            /* Root's link at the name is moved aside, maybe to another
             * folder, where a relative link leads elsewhere: what passes is
             * carried from where it leads now, by that name. */
            struct stat named;
            const bool linked = lstat(item.replaced.c_str(), &named) == 0 && S_ISLNK(named.st_mode);
            std::vector<std::string> carried;
            if (item.carries)
                carry.commands(from, linked ? from : item.aside, item.replaced, &carried);
            /* The path table's working folder there was another user's
             * link: nothing of where it led is carried, the folder is made
             * anew in the new parent. */
            if (const std::string table = tarn_work_folders()[1]; item.carries && item.replaced == fixed) {
                struct stat st;
                if (lstat(table.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !own_uid(st.st_uid))
                    carried.push_back("mkdir -m 755 " + tarn_shell_word(tarn_path_join(fixed, table.substr(table.rfind('/') + 1))));
            }
            tarn_carry_over(&item, carried);
            /* The working folder's parent holds more than the daemon's
             * folders (the agent's event sockets, the user's files beside
             * them): what stays in the old one is said. */
            if (item.replaced == parent || item.replaced == fixed)
                if (const std::vector<std::string> names = carry.left(item.replaced); !names.empty()) {
                    /* As shell words: names others chose, with spaces or
                     * brackets, would otherwise read as part of the line. */
                    std::string said;
                    const size_t shown = names.size() > 4 ? 3 : names.size();
                    for (size_t i = 0; i < shown; i++)
                        said += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + tarn_shell_word(names[i]);
                    if (shown < names.size())
                        said += " and " + std::to_string(names.size() - shown) + " more names";
                    item.advice += "; " + said + ", which the daemon does not take, stay" +
                                   (names.size() == 1 ? "s" : "") + " in the old folder, " +
                                   tarn_shown_name(item.aside);
                }
            if (const size_t n = carry.entries_left(from); n > 0)
                item.advice += "; " + std::to_string(n) + " quarantine " + (n == 1 ? "entry" : "entries") +
                               " of its store, not " + tarn_own_words() + ", stay" + (n == 1 ? "s" : "") +
                               " behind in " + tarn_shown_name(item.aside) +
                               ": restore and delete answer them as missing (404) from then on";
        }
    }
    for (tarn_start_item item : tarn_start_files_refusal(settings_file).items) {
        /* What a folder's replacement mends: its files are left behind. */
        if (!refusal.empty() && item.alone)
            continue;
        if (const tarn_start_item *by = holding(item.path))
            tarn_left_behind(&item, *by);
        refusal.add(item);
    }
    tarn_start_refusal entries;
    judge_store_entries(&entries);
    for (const tarn_start_item &item : entries.items)
        /* A store replaced counts those it leaves behind. */
        if (!holding(item.path))
            refusal.add(item);
    return refusal;
}
