/* What the start says when it refuses: made from the rule's structured
 * verdicts (tarn_verdict) and what the folder or file is to the daemon,
 * never from a refusal's text.
 *
 * Every advice leads to a start when followed as written, or says plainly
 * that the folder can not serve: never one that ends in the same refusal.
 * Where several folders or files fail and their advice is a command each,
 * one refusal names them all with one command for them all. */
#ifndef TARN_START_ADVICE_H
#define TARN_START_ADVICE_H

#include <string>
#include <vector>

#include "tarn_daemon_files.h"
#include "tarn_folder_rule.h"

/* What a folder of the start is to the daemon: where the folder itself
 * fails, its advice says what serves in its place. */
enum class tarn_start_role {
    work,     /* the working folder (-d) */
    table,    /* the path table's folder: state file, pid file, monitor's log */
    parent,   /* the working folder's parent: event sockets, guests/, patterns/ */
    guests,   /* guests/ beside the working folder */
    guest,    /* a guest's folder, guests/<id>/ */
    store,    /* a guest's quarantine store, guests/<id>/quarantined */
    patterns, /* patterns/ beside the working folder */
    scanner,  /* the scanner's folders in the working folder */
    logs,     /* the log folder given (-g) */
    program,  /* what the daemon runs and loads (opt/qo_agent, its lib/) */
};

/* The role's word on the command line of tarn_folder_check, and back. */
const char *tarn_start_role_name(tarn_start_role role);
bool tarn_start_role_from_name(const std::string &name, tarn_start_role *role);

/* One thing the start refuses. */
struct tarn_start_item {
    bool file = false;   /* a file, else a folder */
    bool link = false;   /* a link of the daemon's own that leads through what fails */
    std::string path;    /* the folder or file refused, as judged */
    std::string what;    /* "/x is writable by group or others (mode 777)" */
    std::string advice;  /* what to do, as the refusal of this one alone says it */
    std::string command; /* the shell command that mends it, when one does */
    std::string then;    /* what is left to do once the command ran */
    bool alone = false;  /* its advice changes the start (-d, -g), or nothing serves: said on its own */
    /* A folder to be replaced: moved aside to `aside`, made anew, and
     * (carries) the daemon's files that pass carried over by name. */
    std::string replaced, aside, role_words;
    bool carries = false;
    bool private_mode = false; /* made 700, as the module makes it (a guest's folder, the scanner's) */
    /* Every aside name beside this path is taken: `aside` is NAME, one of
     * the operator's choosing, and the item is said alone. */
    std::string asides_taken;
};

/* Everything the start refuses, in the order found. */
struct tarn_start_refusal {
    std::vector<tarn_start_item> items;

    bool empty() const { return items.empty(); }
    void add(tarn_start_item item);
    /* The lines to say, each to follow "tarn: ": one for one thing ("the
     * folder F is ...: <advice>; not starting."); for several, a first
     * line that names the first and gives the command for them all, then
     * one line for each. */
    std::vector<std::string> lines() const;
    /* The lines joined by newlines (each after "tarn: "), no newline at the end. */
    std::string text() const;
};

/* The refusal of a folder of the start, `folder` as judged, with advice for
 * what it is to the daemon. `work`: the working folder as resolved. */
tarn_start_item tarn_folder_item(const tarn_verdict &v, tarn_start_role role, const std::string &folder,
                                 const std::string &work);

/* The replacement of a folder (item.replaced) with what is carried over
 * from the old one, each a command run once the new one is made. */
void tarn_carry_over(tarn_start_item *item, const std::vector<std::string> &carried);

/* A file refused in a folder being replaced (`by`): left behind with the
 * old folder, no command of its own; a folder refused in it goes aside
 * with it. */
void tarn_left_behind(tarn_start_item *item, const tarn_start_item &by);

/* A free name to move `path` aside to: path.untrusted, else
 * path.untrusted.1, ... (never one that exists, whatever it is); "" when
 * every one the bounded search tries is taken. */
std::string tarn_aside_name(const std::string &path);

/* Said where tarn_aside_name has none: the names are taken, remove those
 * not needed or `what` (a command with NAME to fill in). */
std::string tarn_asides_taken(const std::string &path, const std::string &what);

/* What stands at the name of a folder of the daemon's and is no folder:
 * another user's (`theirs`) goes by its name, root's own is moved aside to
 * a free name beside `aside_from`. The advice, its command in *command;
 * that stays empty where every aside name is taken (the advice says so). */
std::string tarn_not_folder_advice(const std::string &name, const std::string &aside_from, bool theirs,
                                   std::string *command);

/* The rule's own words on a folder on the way, with its command where it
 * has one. */
tarn_start_item tarn_rule_item(const tarn_verdict &v);

/* A working folder one level below `below`, a folder of the daemon's user
 * that passes as the working folder's parent (made first when missing, as
 * `made` says it is not): two folders made, the second only once the first
 * was, so that one another user put at the name meanwhile is never made in. */
std::string tarn_deeper_work_folder(const std::string &below, bool made);

/* The refusal of a file the daemon uses, by what it is to the daemon. */
tarn_start_item tarn_file_item(const tarn_verdict &v, const std::string &file, tarn_use use);

/* A missing file looked for by its name later, that another user could
 * make first: `why` is the verdict on the nearest folder that exists. */
tarn_start_item tarn_missing_file_item(const std::string &file, const tarn_verdict &why);

/* "root's own", or "uid N's own" for a daemon of another user. */
std::string tarn_own_words(void);

/* The path with no slash at its end, but "/". */
std::string tarn_without_trailing_slashes(std::string path);

/* The path as the system resolves it (links followed); empty when it can not. */
std::string tarn_resolved_name(const std::string &path);

#endif
