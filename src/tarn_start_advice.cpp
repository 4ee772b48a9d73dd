/* The start's advice, from verdicts and roles. A folder others share is
 * never to be changed; a folder or file another user could have written is
 * never adopted in place (what they put there stays whatever its owner or
 * mode becomes): it is replaced, and a log is moved aside, never removed,
 * as its lines are the daemon's history. */
#include "tarn_start_advice.h"

#include "tarn_aside_name.h"

#include <cerrno>
#include <climits>
#include <functional>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "tarn_prefix.h"
#include "tarn_read_file.h"
#include "tarn_start_judge.h"
#include "tarn_work_lock.h"

namespace {

const char kMapping[] = "the mapping feature_set_mapping.cfg";

/* A name in a command of the advice: pasted into a shell, whatever
 * another user named it. */
std::string shown(const std::string &name)
{
    return tarn_shell_word(name);
}

std::string base_name(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

/* The rule's own advice: its refusal after the fault. */
std::string rule_advice(const tarn_verdict &v)
{
    const std::string what = v.what(), text = v.text();
    if (text.size() > what.size() + 2 && text.compare(0, what.size(), what) == 0)
        return text.substr(what.size() + 2);
    return "";
}

/* A folder of the daemon's own already standing at a name the advice
 * proposes, which passes: used as it is rather than passed over. */
bool own_passing_folder(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           tarn_folder_verdict(path).ok();
}

bool missing(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

/* A new name beside `path` for a folder the advice proposes: free, or a
 * passing folder of the daemon's own; "" where none of the bounded search
 * can be given (all taken). Any other answer gives the first name, which
 * the pasted command then reports. */
std::string proposed_name(const std::string &path, const std::string &suffix,
                          const std::function<bool(const std::string &)> &usable = own_passing_folder)
{
    const std::string name = tarn_free_suffixed_name(path, suffix, usable);
    if (name.empty() && errno != EEXIST)
        return tarn_suffixed_candidate(path, suffix, 0);
    return name;
}

/* Where every name the search may propose is taken: said, with what to do,
 * never a command that can not work. */
std::string names_taken(const std::string &path, const std::string &suffix, const std::string &what)
{
    return "the names " + tarn_shown_name(tarn_suffixed_candidate(path, suffix, 0)) + " to " +
           tarn_shown_name(tarn_suffixed_candidate(path, suffix, TARN_ASIDE_TRIES - 1)) +
           " are all taken: remove those you do not need, or " + what;
}

} // namespace

std::string tarn_deeper_work_folder(const std::string &below, bool made)
{
    const std::string raw = made ? proposed_name(below + "/am", "") : below + "/am";
    if (raw.empty())
        return names_taken(below + "/am", "", "make a working folder of " + tarn_own_words() + " under a name of your choosing in " +
                                                  tarn_shown_name(below) + ", put in it what it needs (" + kMapping +
                                                  "), and start with -d on it");
    const std::string work = shown(raw), mapping = tarn_put_mapping_step(raw);
    const bool make = !made || missing(raw);
    std::string steps = (made ? "" : "mkdir -m 755 " + shown(below) + " && ") + (make ? "mkdir -m 755 " + work : "");
    if (!mapping.empty())
        steps += (steps.empty() ? "" : " && ") + mapping;
    /* One of the daemon's own already there that passes: used as it is. */
    const std::string there = make ? "" : tarn_shown_name(raw) + " passes as it is";
    return "use a working folder one level deeper" +
           (steps.empty() ? " (" + there + ")" : " (" + (there.empty() ? "" : there + ": ") + steps + ")") +
           (mapping.empty() ? ", put in it what it needs (" + std::string(kMapping) + ")," : ",") +
           " and start with -d " + work + "; " + tarn_reach_with_amcmd(raw);
}

namespace {

/* In place of a working folder that can not serve: a new one beside it,
 * where its parent may hold the working folder's neighbours, else in a
 * folder of its own there. */
std::string new_work_folder(const std::string &work)
{
    const std::string up = tarn_folder_of(work), name = base_name(work);
    const std::string what = "make a working folder of " + tarn_own_words() + " under a name of your choosing, copy in only what you trust of the old "
                             "one (" + kMapping + "), and start with -d on it";
    std::string raw, steps;
    if (tarn_folder_verdict(up).ok()) {
        raw = proposed_name(work, ".new");
        if (raw.empty())
            return names_taken(work, ".new", what);
        if (missing(raw))
            steps = "mkdir -m 755 " + shown(raw);
    } else {
        /* One of the daemon's own there, holding no other thing at the
         * working folder's name, serves as well. */
        const std::string outer = proposed_name(work, ".d", [&name](const std::string &at) {
            return own_passing_folder(at) && (missing(at + "/" + name) || own_passing_folder(at + "/" + name));
        });
        if (outer.empty())
            return names_taken(work, ".d", what);
        raw = outer + "/" + name;
        if (missing(outer))
            steps = "mkdir -m 755 " + shown(outer) + " && ";
        if (missing(raw))
            steps += "mkdir -m 755 " + shown(raw);
    }
    return "use a new working folder of " + tarn_own_words() + " (" + (steps.empty() ? shown(raw) + ", which passes" : steps) +
           "), copy in only what you trust of the old one (" + kMapping + "), and start with -d " + shown(raw) + "; " +
           tarn_reach_with_amcmd(raw);
}

/* A folder of the daemon's found open to others or another user's: never
 * adopted with what others put there, nor closed in place. Moved aside
 * under a free name (-T: a name made there meanwhile fails the move, never
 * takes the folder in), made anew of the daemon's user, and, where
 * `carries`, the daemon's own files carried over by name with mv, which
 * keeps their owner: one swapped in meanwhile is still another user's and
 * refused at the next start. tarn_carry_over completes the command. */
void replace_folder(tarn_start_item *item, const std::string &folder, const std::string &role_words, bool carries,
                    bool private_mode = false, const std::string &aside_at = "")
{
    item->aside = tarn_aside_name(aside_at.empty() ? folder : aside_at);
    if (item->aside.empty()) {
        /* No mv -T that fails at every start: the same command, with a
         * name of the operator's choosing in place of the aside. */
        item->asides_taken = aside_at.empty() ? folder : aside_at;
        item->aside = "NAME";
        item->alone = true;
    }
    item->replaced = folder;
    item->private_mode = private_mode;
    item->role_words = role_words;
    item->carries = carries;
    tarn_carry_over(item, {});
}

void alone(tarn_start_item *item, const std::string &advice)
{
    item->advice += advice;
    item->alone = true;
}

/* What stands at the name of a folder of the daemon's and is no folder (a
 * file, a FIFO, a device, root's link to one): judged as at a file's name,
 * beside the name or, for a guest's folder, out of guests/. What is missing
 * then the module makes as it uses it. */
void not_folder_item(tarn_start_item *item, const tarn_verdict &v, const std::string &name, tarn_start_role role)
{
    struct stat st;
    const bool named = lstat(name.c_str(), &st) == 0;
    const bool link = named && S_ISLNK(st.st_mode);
    const std::string kind = v.mode & S_IFMT ? tarn_file_kind(v.mode) : "not a folder";
    item->what = link ? tarn_shown_name(name) + " is a symbolic link to " + tarn_shown_name(v.path) +
                            ", which is not a folder (" + kind + ")"
                      : v.what() + (v.mode & S_IFMT ? " (" + kind + ")" : "");
    const bool theirs = named && st.st_uid != 0 && st.st_uid != geteuid();
    const std::string from = role == tarn_start_role::guest ? tarn_folder_of(tarn_folder_of(name)) + "/" + base_name(name) : name;
    item->advice = tarn_not_folder_advice(name, from, theirs, &item->command);
    if (item->command.empty())
        item->alone = true;
    else if (!theirs)
        item->advice += "; the daemon makes the folder anew where it needs it";
}

/* The rule's advice where the role adds nothing: its command, when it has
 * one, goes with the others'. */
void rule_item(tarn_start_item *item, const tarn_verdict &v, bool itself, tarn_start_role role)
{
    item->advice = rule_advice(v);
    const std::string name = shown(v.path);
    if (v.fault == tarn_fault::others_write && !v.shared) {
        item->command = "chmod go-w " + name;
        if (itself) {
            /* Closing it does not take out what others put in it meanwhile. */
            const bool judged =
                role == tarn_start_role::work || role == tarn_start_role::table || role == tarn_start_role::logs;
            item->advice += ", then remove from it what you did not put there";
            if (judged)
                item->advice += ": the start refuses a file the daemon uses there that is not " + tarn_own_words();
            item->then = "remove from " + tarn_shown_name(v.path) + " what you did not put there";
        }
    } else if (v.fault == tarn_fault::missing) {
        item->command = "mkdir -m 755 " + name;
    } else {
        item->alone = true;
    }
    /* Never an empty reason. */
    if (item->advice.empty() && v.fault == tarn_fault::not_folder)
        item->advice = "a folder is expected at its name: give a path to a folder, or move what stands there aside";
}

} // namespace

std::string tarn_own_words(void)
{
    return geteuid() == 0 ? "root's own" : "uid " + std::to_string(geteuid()) + "'s own";
}

std::string tarn_without_trailing_slashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string tarn_resolved_name(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : "";
}

const char *tarn_start_role_name(tarn_start_role role)
{
    switch (role) {
    case tarn_start_role::work: return "work";
    case tarn_start_role::table: return "table";
    case tarn_start_role::parent: return "parent";
    case tarn_start_role::guests: return "guests";
    case tarn_start_role::guest: return "guest";
    case tarn_start_role::store: return "store";
    case tarn_start_role::patterns: return "patterns";
    case tarn_start_role::scanner: return "scanner";
    case tarn_start_role::logs: return "logs";
    case tarn_start_role::program: return "program";
    }
    return "";
}

bool tarn_start_role_from_name(const std::string &name, tarn_start_role *role)
{
    for (tarn_start_role r : {tarn_start_role::work, tarn_start_role::table, tarn_start_role::parent,
                              tarn_start_role::guests, tarn_start_role::guest, tarn_start_role::store, tarn_start_role::patterns, tarn_start_role::scanner,
                              tarn_start_role::logs, tarn_start_role::program})
        if (name == tarn_start_role_name(r)) {
            *role = r;
            return true;
        }
    return false;
}

tarn_start_item tarn_folder_item(const tarn_verdict &v, tarn_start_role role, const std::string &folder,
                                 const std::string &work)
{
    tarn_start_item item;
    item.what = v.what();
    const std::string name = tarn_without_trailing_slashes(folder), at = tarn_resolved_name(folder);
    item.path = at.empty() ? name : at;
    /* The folder itself fails, by the name given or as it resolved. */
    const bool itself = v.itself || v.path == name || (!at.empty() && v.path == at);
    const bool shared = itself && v.fault == tarn_fault::others_write && v.shared;
    const bool open = itself && v.fault == tarn_fault::others_write && !v.shared;
    const bool theirs = itself && v.fault == tarn_fault::other_owner;
    const bool link = v.fault == tarn_fault::foreign_link && (v.path == name || v.path == at);
    const bool unserving = shared || theirs;
    const std::string table = tarn_folder_of(TARNPrefix::GetInstance()->GetUnixSHMPath());
    /* No folder at a name of the daemon's own beside or in the working
     * folder: a command of its own, said with the rest. */
    if (v.fault == tarn_fault::not_folder && itself &&
        (role == tarn_start_role::guests || role == tarn_start_role::guest || role == tarn_start_role::store ||
         role == tarn_start_role::patterns || role == tarn_start_role::scanner || role == tarn_start_role::logs)) {
        not_folder_item(&item, v, name, role);
        return item;
    }
    switch (role) {
    case tarn_start_role::work:
        if (shared && at != "/") {
            alone(&item, "the daemon can not work in it; " + new_work_folder(at));
            return item;
        }
        /* In a parent that can not hold its neighbours: a new one where one
         * can (the parent's refusal would send it one level deeper, into this
         * one). */
        if ((open || theirs) && !at.empty() && at != "/" && !tarn_folder_verdict(tarn_folder_of(at)).ok()) {
            alone(&item, "the daemon can not work in it; " + new_work_folder(at));
            return item;
        }
        if ((open || theirs) && !at.empty() && at != "/") {
            replace_folder(&item, at, "it is the working folder (the settings, the mapping, the key, the stored documents); ",
                           true);
            return item;
        }
        break;
    case tarn_start_role::table:
        /* Another user's link at its name, which no -d avoids: the link is
         * moved aside itself (never where it leads) and the folder made
         * anew; nothing is carried through it. */
        if (link && name != "/") {
            replace_folder(&item, name,
                           "it is the path table's folder (the state file, the pid file, the monitor's log), fixed by "
                           "QOA_ROOT or the build, not by -d; ",
                           false);
            return item;
        }
        if ((unserving || open) && !at.empty() && at != "/") {
            replace_folder(&item, at,
                           "it is the path table's folder (the state file, the pid file, the monitor's log), fixed by "
                           "QOA_ROOT or the build, not by -d; ",
                           true);
            return item;
        }
        break;
    case tarn_start_role::parent: {
        /* The working folder is the path table's: its parent is fixed too,
         * and a -d elsewhere would leave the state and pid files there (the
         * run scripts take no -d). */
        const bool fixed = tarn_resolved_name(work) == tarn_resolved_name(table) &&
                           /* as the path table names it: never where a link at the working folder's name leads */
                           at == tarn_resolved_name(tarn_folder_of(table));
        if (fixed && (unserving || open) && !at.empty() && at != "/") {
            replace_folder(&item, at,
                           "it is the working folder's parent, which holds the event sockets, guests/ and patterns/, "
                           "fixed by QOA_ROOT or the build, not by -d; ",
                           true);
            return item;
        }
        if (shared && v.sticky) {
            alone(&item, "it is the working folder's parent, which holds the event sockets, guests/ and patterns/; " +
                             tarn_deeper_work_folder(work, true));
            return item;
        }
        break;
    }
    case tarn_start_role::guests:
    case tarn_start_role::patterns:
    case tarn_start_role::guest:
        if (unserving || open || link) {
            const char *holds = role == tarn_start_role::guests     ? "the folder beside the working folder that holds "
                                                                      "the guests' folders and stores"
                                : role == tarn_start_role::patterns ? "the folder beside the working folder that holds "
                                                                      "the pattern files"
                                                                    : "a guest's folder, which holds its stored document "
                                                                      "and its quarantine store";
            /* Through another user's link: nothing of where it leads is taken. */
            /* A guest's folder moved out of guests/, where every folder is
             * taken as a guest's. */
            const bool guest = role == tarn_start_role::guest;
            replace_folder(&item, name, std::string("it is ") + holds + "; ", !link, guest,
                           guest ? tarn_folder_of(tarn_folder_of(name)) + "/" + base_name(name) : "");
            return item;
        }
        break;
    case tarn_start_role::store:
        if (unserving || open || link) {
            /* Made anew with the entries that pass: a store closed in place
             * would keep what others put in it. Moved aside beside itself,
             * where no name is taken as a guest's. */
            replace_folder(&item, name,
                           "it is a guest's quarantine store, which holds the copies of the files quarantined and their "
                           "records; ",
                           !link, true);
            return item;
        }
        break;
    case tarn_start_role::scanner:
        if (unserving || open || link) {
            /* Nothing carried: the scanner's copies are made anew. */
            replace_folder(&item, name,
                           "it is a folder in the working folder where the scanner makes its copies of the files it "
                           "cleans and reads them back; ",
                           false, true);
            return item;
        }
        break;
    case tarn_start_role::logs:
        if (shared && v.sticky) {
            /* Whatever stands at a name taken there is another user's. */
            const std::string logs = proposed_name(at + "/logs", "");
            alone(&item, "others may put names in it; " +
                             (logs.empty() ? names_taken(at + "/logs", "", "make a log folder of " + tarn_own_words() +
                                                                               " in it under a name of your choosing and start with -g on it")
                              : missing(logs) ? "use a log folder of its own in it (-g " + shown(logs) + ", which the start makes)"
                                              : "use the log folder of its own in it (-g " + shown(logs) + ", which passes)"));
            return item;
        }
        /* Shared by its group (set-group-id): a log folder made in it is
         * refused on the way, as its group can replace it. */
        if (shared) {
            alone(&item, "its group can replace anything below it; it can not serve: choose a log folder outside it");
            return item;
        }
        if ((open || theirs) && !at.empty() && at != "/") {
            replace_folder(&item, at, "it is the log folder given (-g), which holds the daemon's logs; ", true);
            return item;
        }
        break;
    case tarn_start_role::program:
        if (unserving) {
            alone(&item, "it holds what the daemon runs and loads, laid by the installation; it can not serve: install "
                         "the daemon in folders of " +
                             tarn_own_words());
            return item;
        }
        break;
    }
    rule_item(&item, v, itself, role);
    return item;
}

/* rm takes a link or a FIFO itself, never follows it, and fails on a
 * folder swapped in; mv -T never moves into a folder made there meanwhile. */
std::string tarn_not_folder_advice(const std::string &name, const std::string &aside_from, bool theirs,
                                   std::string *command)
{
    command->clear();
    if (theirs) {
        *command = "rm " + shown(name);
        return "it is another user's; remove it (" + *command + ")";
    }
    const std::string aside = tarn_aside_name(aside_from);
    if (aside.empty())
        return tarn_asides_taken(aside_from, "move it aside under a name of your choosing (mv -T " + shown(name) + " NAME)");
    *command = "mv -T " + shown(name) + " " + shown(aside);
    return "move it aside (" + *command + ")";
}

tarn_start_item tarn_rule_item(const tarn_verdict &v)
{
    tarn_start_item item;
    item.what = v.what();
    rule_item(&item, v, false, tarn_start_role::program);
    return item;
}

std::string tarn_aside_name(const std::string &path)
{
    /* Bounded, and ended by any answer but "taken": a name that can not be
     * looked at falls back to the first candidate, which the refusal shows
     * and the pasted mv then reports. All taken: none, as every command
     * moving it aside would fail, or move it into what stands there. */
    const std::string name = tarn_free_aside_name(path);
    if (name.empty() && errno == EEXIST)
        return "";
    return name.empty() ? tarn_aside_candidate(path, 0) : name;
}

std::string tarn_asides_taken(const std::string &path, const std::string &what)
{
    return names_taken(path, ".untrusted", what);
}

void tarn_carry_over(tarn_start_item *item, const std::vector<std::string> &carried)
{
    const std::string name = shown(item->replaced), mkdir = (item->private_mode ? "mkdir -m 700 " : "mkdir -m 755 ") + name;
    const bool chosen = !item->asides_taken.empty();
    item->command = "mv -T " + name + " " + (chosen ? item->aside : shown(item->aside)) + " && " + mkdir;
    for (const std::string &c : carried)
        item->command += " && " + c;
    item->advice = item->role_words + (chosen ? names_taken(item->asides_taken, ".untrusted",
                                                            "choose a free name NAME to move it aside to, and ")
                                              : "") +
                   "replace it with a new one of " + tarn_own_words();
    if (chosen) {
        /* Only pasted with NAME filled in: never run as it is, nor joined to others. */
        item->advice += (item->carries && !carried.empty()
                             ? " and carry over, each by its name, only the daemon's own files of the old one (" +
                                   item->command + "); a file not found at its name then stays behind in NAME"
                             : " (" + item->command + ")");
        item->command.clear();
        return;
    }
    if (!item->carries)
        item->advice += " (" + item->command + ")";
    else if (carried.empty())
        item->advice += " (" + item->command + "): nothing in the old one is the daemon's own to carry over";
    else
        /* Another user may rename a file there before the paste: the mv
         * then carries whatever stands at its name, and the file stays. */
        item->advice += " and carry over, each by its name, only the daemon's own files of the old one (" +
                        item->command + "); a file not found at its name then stays behind in " +
                        tarn_shown_name(item->aside);
}

void tarn_left_behind(tarn_start_item *item, const tarn_start_item &by)
{
    item->command.clear();
    item->replaced.clear();
    item->alone = false;
    item->advice = item->file ? "it stays behind in " + tarn_shown_name(by.aside) + " as " +
                                    tarn_shown_name(by.replaced) + " is replaced"
                              : "it goes aside with " + tarn_shown_name(by.replaced) + " (to " +
                                    tarn_shown_name(by.aside) + "); what of it the daemon takes is carried over";
    /* The daemon goes on without the others (the settings' defaults, no
     * stored document); no start serves without the mapping. */
    if (item->then.find(kMapping) == std::string::npos)
        item->then.clear();
    if (!item->then.empty())
        item->advice += "; then " + item->then;
}

namespace {

/* What follows once the file at `name` is gone, by its use: what lays or
 * writes it anew. */
std::string what_lays_anew(const std::string &name, tarn_use use, bool version)
{
    switch (use) {
    case tarn_use::made:
        return version ? "the agent writes it anew with its global settings (command 1)" : "the start makes a new one";
    case tarn_use::log:
        return "the start makes a new one";
    case tarn_use::mapping:
        return std::string("put a trusted copy of ") + kMapping +
               " in its place (the installation's; scripts/run-daemon.sh BUILD ROOT lays the build's)";
    case tarn_use::key:
        return "put the agent's own key at " + name;
    case tarn_use::pattern:
        return "put a trusted copy of " + name + " in its place";
    case tarn_use::settings:
    case tarn_use::document:
    case tarn_use::list:
    case tarn_use::record:
    case tarn_use::copy:
        break;
    }
    return "write " + name + " anew with only what you trust of it";
}

} // namespace

tarn_start_item tarn_file_item(const tarn_verdict &v, const std::string &file, tarn_use use)
{
    tarn_start_item item;
    item.file = true;
    item.path = file;
    item.what = v.what();
    const std::string name = shown(file);
    const bool version = base_name(file) == tarn_daemon_file_row(tarn_file_id::agent_version).name;
    struct stat st;
    const bool at_name = lstat(file.c_str(), &st) == 0;
    const bool folder = at_name && S_ISDIR(st.st_mode);
    /* Another user's thing at the name itself (a file, a FIFO, a link, a
     * folder a paste carried in): it goes by its name. Moved aside, it
     * would stay in the daemon's folder under another name, theirs to
     * write, and a later replacement would carry it again (a FIFO or
     * device goes by its name below, whoever's it is). A folder goes
     * with rm -r --one-file-system, which removes a link it meets, never
     * what the link leads to. */
    if (at_name && st.st_uid != 0 && st.st_uid != geteuid() && (v.itself || v.path == file) &&
        (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
        const bool link = S_ISLNK(st.st_mode);
        item.link = link;
        item.command = (folder ? "rm -r --one-file-system " : "rm ") + name;
        item.then = what_lays_anew(name, use, version);
        item.advice = link ? "remove the link (" + item.command + "), not what it leads to"
                           : std::string(v.fault == tarn_fault::other_owner ? "" : "it is another user's; ") +
                                 "remove it (" + item.command + ")";
        if (use == tarn_use::made || use == tarn_use::log)
            item.then.clear();
        else
            item.advice += ", then " + item.then;
        return item;
    }
    /* A link of the daemon's own whose way leads through what another user
     * may change: the link goes, what it leads to stays. Its own folder
     * failing is the folder's refusal. */
    if (at_name && S_ISLNK(st.st_mode) && !v.itself && v.path != file && v.fault != tarn_fault::not_regular) {
        const std::string up = tarn_resolved_name(tarn_folder_of(file));
        if (!up.empty() && !tarn_path_within(up, v.path)) {
            item.link = true;
            item.what = tarn_shown_name(file) + " leads through " + tarn_shown_name(v.path) + ", which is " + v.phrase();
            item.command = "rm " + name;
            item.then = what_lays_anew(name, use, version);
            item.advice = "remove the link (" + item.command + "), not what it leads to, then " + item.then;
            if (use == tarn_use::made || use == tarn_use::log)
                item.then.clear();
            return item;
        }
    }
    /* A folder on its way fails: the rule's words, said on their own. */
    if (!v.itself && v.path != file && v.fault != tarn_fault::not_regular) {
        item.advice = rule_advice(v);
        item.alone = true;
        return item;
    }
    const std::string aside_to = tarn_aside_name(file);
    if (aside_to.empty() && !(v.fault == tarn_fault::not_regular && !folder) && !(use == tarn_use::made && !folder) &&
        use != tarn_use::pattern) {
        item.advice = tarn_asides_taken(file, "move it aside under a name of your choosing (mv " + name + " NAME)") + ", then start again";
        item.alone = true;
        return item;
    }
    const std::string aside = "mv " + name + " " + shown(aside_to);
    const std::string replace = "replace it with one of " + tarn_own_words() + ": move it aside (" + aside + ")";
    /* Never mended in place: what another user wrote, or may still write
     * through a descriptor they hold, stays in it whatever its owner or
     * mode becomes; and a second name may be another user's link to it. */
    if (v.fault == tarn_fault::not_regular && !folder) {
        /* A FIFO or device, or root's own link to one: the name goes. */
        item.command = "rm " + name;
        item.advice = "remove it (" + item.command + ")";
        return item;
    }
    if (v.fault == tarn_fault::too_large) {
        /* The daemon's own, only too large to read whole: nothing to
         * distrust, it is trimmed or laid anew. */
        const bool made = use == tarn_use::made;
        item.command = made ? "rm " + name : aside;
        item.then = use == tarn_use::document
                        /* A document cut short is no document: the agent sends it again. */
                        ? std::string("the agent stores it anew when it sends it again (command 1 for the global "
                                      "settings, 2 for a guest's)")
                    : use == tarn_use::settings || use == tarn_use::list
                        ? "put in its place a copy of it trimmed to " + std::to_string(v.bound) + " bytes"
                        : what_lays_anew(name, use, version);
        item.advice = "it is too large for the daemon to read; " + std::string(made ? "remove it (" : "move it aside (") +
                      item.command + ") and " + item.then;
        if (made)
            item.then.clear();
        return item;
    }
    switch (use) {
    case tarn_use::made:
        if (!folder) {
            item.command = "rm " + name;
            item.advice = "remove it (" + item.command + "); " + what_lays_anew(name, use, version);
            return item;
        }
        item.command = aside;
        item.advice = "move it aside (" + aside + "); " + what_lays_anew(name, use, version);
        return item;
    case tarn_use::log:
        item.command = aside;
        item.advice = folder ? "move it aside (" + aside + "); the start makes a new log"
                             : "move it aside (" + aside + "), as its lines are the daemon's history; the start makes a new one";
        return item;
    case tarn_use::mapping:
        item.command = aside;
        item.then = what_lays_anew(name, use, version);
        item.advice = replace + " and " + item.then;
        return item;
    case tarn_use::key:
        item.command = aside;
        item.then = "put the agent's own key at " + name + " (what was stored with the other one is not to be trusted)";
        item.advice = replace + " and put the agent's own key in its place";
        return item;
    case tarn_use::pattern: {
        /* Out of patterns/, where every name is taken as a pattern file. */
        const std::string out_to = tarn_aside_name(tarn_folder_of(tarn_folder_of(file)) + "/" + base_name(file));
        if (out_to.empty()) {
            item.advice = tarn_asides_taken(tarn_folder_of(tarn_folder_of(file)) + "/" + base_name(file),
                                            "move it out of the way under a name of your choosing (mv " + name + " NAME)") +
                          ", then start again";
            item.alone = true;
            return item;
        }
        const std::string out = "mv " + name + " " + shown(out_to);
        item.command = out;
        item.then = what_lays_anew(name, use, version);
        item.advice = "replace it with one of " + tarn_own_words() + ": move it out of the way (" + out +
                      ") and put a trusted copy in its place";
        return item;
    }
    case tarn_use::settings:
    case tarn_use::document:
    case tarn_use::list:
    case tarn_use::record:
    case tarn_use::copy:
        break;
    }
    item.command = aside;
    item.then = what_lays_anew(name, use, version);
    item.advice = replace + " and write it anew with only what you trust of it";
    return item;
}

tarn_start_item tarn_missing_file_item(const std::string &file, const tarn_verdict &why)
{
    tarn_start_item item;
    item.file = true;
    item.what = tarn_shown_name(file) + " is missing, and another user could make it";
    item.advice = why.text();
    item.alone = true;
    return item;
}

void tarn_start_refusal::add(tarn_start_item item)
{
    /* Several folders fail on one folder above them: said once. */
    for (const tarn_start_item &had : items)
        if (had.what == item.what)
            return;
    items.push_back(std::move(item));
}

std::vector<std::string> tarn_start_refusal::lines() const
{
    if (items.empty())
        return {};
    auto one = [](const tarn_start_item &i) {
        return std::string("the ") + (i.link ? "link " : i.file ? "file " : "folder ") + i.what +
               (i.advice.empty() ? "" : ": " + i.advice);
    };
    /* One whose advice changes the start, or that can not serve, is said
     * on its own: following it changes what the others would be. */
    for (const tarn_start_item &i : items)
        if (i.alone || items.size() == 1)
            return {one(i) + "; not starting."};
    std::string commands, then;
    std::vector<std::string> thens;
    bool files = false, folders = false;
    for (const tarn_start_item &i : items) {
        (i.file ? files : folders) = true;
        if (!i.command.empty())
            commands += (commands.empty() ? "" : " && ") + i.command;
        bool said = i.then.empty();
        for (const std::string &t : thens)
            said = said || t == i.then;
        if (!said)
            thens.push_back(i.then);
    }
    for (const std::string &t : thens)
        then += (then.empty() ? "; then " : "; ") + t;
    const tarn_start_item &first = items.front();
    const bool one_more = items.size() == 2;
    const std::string more = std::to_string(items.size() - 1) + " more " +
                             (one_more          ? (items.back().file ? "file" : "folder")
                              : files && folders ? "folders and files"
                              : files          ? (one_more ? "file" : "files")
                                               : (one_more ? "folder" : "folders"));
    std::vector<std::string> out{std::string("the ") + (first.link ? "link " : first.file ? "file " : "folder ") +
                                 first.what + ", and " +
                                 more + " (below): mend them all at once (" + commands + ")" + then +
                                 "; not starting."};
    for (const tarn_start_item &i : items)
        out.push_back("  " + i.what + (i.advice.empty() ? "" : ": " + i.advice));
    return out;
}

std::string tarn_start_refusal::text() const
{
    std::string out;
    for (const std::string &line : lines())
        out += (out.empty() ? "" : "\ntarn: ") + line;
    return out;
}
