/* The folder rule applied to the start's folders, each with its role. */
#include "tarn_start_judge.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <dirent.h>
#include <unistd.h>
#include <sys/stat.h>

#include "tarn_log.h"
#include "tarn_prefix.h"
#include "tarn_work_lock.h"

namespace {

struct StartFolder {
    std::string folder;
    tarn_start_role role;
};

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void judge(const std::vector<StartFolder> &folders, const std::string &work, tarn_start_refusal *r)
{
    std::vector<std::pair<tarn_verdict, tarn_start_item>> found;
    for (const StartFolder &f : folders) {
        const tarn_verdict v = tarn_folder_verdict(f.folder);
        if (!v.ok())
            found.emplace_back(v, tarn_folder_item(v, f.role, f.folder, work));
    }
    for (const auto &[v, item] : found) {
        /* A folder below one of the start's own that is replaced (the
         * working folder in its fixed parent found open, or another
         * user's) fails on its way only through that one: the replacement
         * says it. The rule's words there ("chmod go-w", "choose a folder
         * outside it") would keep what others left in it, or can not be
         * followed for a folder the root fixes. */
        const bool through_replaced =
            item.replaced.empty() && !v.itself &&
            std::any_of(found.begin(), found.end(), [&v](const auto &other) {
                return !other.second.replaced.empty() && other.second.replaced == v.path;
            });
        if (!through_replaced)
            r->add(item);
    }
}

/* Root's own link at the name of a folder the start follows that leads
 * nowhere: what it leads to is made later by whoever may write where it
 * would be, and taken then as the daemon's folder (by the monitor's restart
 * too). Judged now as what would be made there: the nearest folder on its
 * way that exists, as one written in, and the way to it. True, with the
 * item, where that fails; false where the name is no such link or the
 * folder passes (its own verdict then says what is missing). */
bool dangling_link_item(const std::string &name, tarn_start_item *item)
{
    struct stat st;
    if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        stat(name.c_str(), &st) == 0 || errno != ENOENT)
        return false;
    tarn_verdict v = tarn_folder_verdict(name);
    if (v.fault == tarn_fault::missing && v.path != name)
        v = tarn_folder_verdict(tarn_folder_of(v.path));
    if (v.ok())
        return false;
    char to[PATH_MAX];
    const ssize_t n = readlink(name.c_str(), to, sizeof to - 1);
    const std::string target = n > 0 ? std::string(to, static_cast<size_t>(n)) : "";
    item->link = true;
    item->path = name;
    item->what = tarn_shown_name(name) + " leads to " + tarn_shown_name(target) + ", which is missing, through " +
                 tarn_shown_name(v.path) + ", which is " + v.phrase();
    item->command = "rm " + tarn_shell_word(name);
    item->advice = "another user could make what it leads to; remove the link (" + item->command +
                   "), or make what it leads to in a folder only " +
                   (geteuid() == 0 ? std::string("root") : "uid " + std::to_string(geteuid())) + " writes";
    return true;
}

/* What a module pulls in from the library folder (its search path leads
 * there) is loaded unjudged: every file there must pass as the modules do. */
void judge_library_files(tarn_start_refusal *r)
{
    const std::string lib = TARNPrefix::GetInstance()->GetLibDir();
    std::vector<std::string> names;
    if (DIR *d = opendir(lib.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        struct stat st;
        if (stat((lib + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        const tarn_verdict v = tarn_file_verdict(lib + name);
        if (v.ok() || v.fault == tarn_fault::missing)
            continue;
        tarn_start_item item;
        item.what = tarn_folder_of(lib + name) + " holds a file the daemon may load that fails the rule";
        item.advice = v.text();
        item.alone = true;
        r->add(item);
    }
}

std::string mkdir_chain(const std::vector<std::string> &folders);

/* The path to a missing log folder fails. Where folders are missing on it,
 * every one is made in turn in the one command, as -d's refusal does; the
 * start then makes the log folder itself. */
tarn_start_item missing_logs_path_item(const tarn_verdict &v, const std::string &logs)
{
    tarn_start_item item = tarn_rule_item(v);
    if (v.fault != tarn_fault::missing)
        return item;
    char cwd[PATH_MAX];
    std::string at = tarn_folder_of(logs);
    if (at[0] != '/' && getcwd(cwd, sizeof cwd))
        at = tarn_path_join(cwd, at);
    std::vector<std::string> missing;
    struct stat st;
    for (; lstat(at.c_str(), &st) != 0 && errno == ENOENT && at != tarn_folder_of(at); at = tarn_folder_of(at))
        missing.insert(missing.begin(), at);
    /* Only where the first of them is what the rule found missing: the way
     * to it passed. */
    if (missing.size() < 2 || missing.front() != v.path)
        return item;
    item.command = mkdir_chain(missing);
    item.advice = "make it and the folders below it on the way to the log folder (" + item.command + ")";
    return item;
}

} // namespace

tarn_start_refusal tarn_start_folders_refusal(const std::string &given)
{
    const std::vector<std::string> work = tarn_work_folders();
    const TARNPrefix *prefix = TARNPrefix::GetInstance();
    /* The path table's folder is used whatever -d says: a working folder
     * that is that folder is fixed as it is. */
    const tarn_start_role as_work = tarn_resolved_name(work[0]) == tarn_resolved_name(work[1]) ? tarn_start_role::table
                                                                                              : tarn_start_role::work;
    /* The folder the start works in, as it resolved, is judged on its own
     * only where it is not what the name given leads to: that name's
     * verdict judges the way to it, and where the way fails (another
     * user's link at the name, a folder above it another user may change)
     * what it leads to is never the daemon's to replace. */
    std::vector<StartFolder> folders{{given, as_work}};
    if (tarn_resolved_name(given) != work[0])
        folders.push_back({work[0], as_work});
    folders.push_back({work[1], tarn_start_role::table});
    tarn_start_refusal r;
    /* A log folder given that is missing is made once everything else
     * passed, so a refused start leaves nothing behind; as -d makes the
     * working folder, and before the daemon could write there: a folder left
     * missing could be made later by anyone who may write its parent, with
     * names in it for the log to be written through. */
    std::string logs;
    bool make_logs = false;
    if (tarn_log_path) {
        logs = tarn_without_trailing_slashes(tarn_log_path);
        struct stat st;
        if (lstat(logs.c_str(), &st) != 0 && errno == ENOENT) {
            const tarn_verdict v = tarn_folder_path_verdict(tarn_folder_of(logs));
            if (!v.ok())
                r.add(missing_logs_path_item(v, logs));
            make_logs = true;
        } else {
            folders.push_back({logs, tarn_start_role::logs});
        }
    }
    /* The modules' folders beside the working folder ("../"): the agent's
     * event sockets, the guests' folders with their stores, and the pattern
     * files linked into the working folder. Those that are missing are
     * checked by the modules as they make or use them. */
    const std::string up = tarn_folder_of(work[0]);
    /* The path table's working folder's parent, as the path table names
     * it, is fixed whatever its working folder leads to: found open or
     * another user's, it is replaced, which also takes out whatever another
     * user put at the working folder's name. Where the way to the working
     * folder fails before it (another user's link at its name), nothing
     * beside where it leads is the daemon's to judge or to change. */
    bool beside = true;
    if (as_work == tarn_start_role::table) {
        const std::string fixed = tarn_folder_of(tarn_without_trailing_slashes(work[1]));
        if (tarn_resolved_name(fixed) != tarn_resolved_name(up)) {
            folders.push_back({fixed, tarn_start_role::parent});
            const tarn_verdict v = tarn_folder_verdict(given);
            beside = v.ok() || v.itself || v.path == work[0];
        }
    }
    if (beside)
        folders.push_back({up, tarn_start_role::parent});
    /* A folder the start follows by its name, judged where something stands
     * there; root's link there leading nowhere by where it would lead. */
    auto follow = [&folders, &r](const std::string &f, tarn_start_role role) {
        tarn_start_item item;
        if (dangling_link_item(f, &item))
            r.add(item);
        else if (exists(f))
            folders.push_back({f, role});
    };
    const std::string all = tarn_path_join(up, "guests");
    if (beside)
        follow(all, tarn_start_role::guests);
    if (beside && exists(all)) {
        /* Each guest's folder, where its document and its store lie. */
        std::vector<std::string> guests, nowhere;
        if (DIR *d = opendir(all.c_str())) {
            while (struct dirent *e = readdir(d)) {
                struct stat st;
                const std::string f = tarn_path_join(all, e->d_name);
                if (e->d_name[0] == '.')
                    continue;
                const bool found = stat(f.c_str(), &st) == 0;
                if (found && S_ISDIR(st.st_mode))
                    guests.push_back(f);
                else if (!found && errno == ENOENT)
                    nowhere.push_back(f);
            }
            closedir(d);
        }
        std::sort(guests.begin(), guests.end());
        std::sort(nowhere.begin(), nowhere.end());
        /* A link there leading nowhere is no guest's yet: judged by where it leads. */
        for (const std::string &g : nowhere) {
            tarn_start_item item;
            if (dangling_link_item(g, &item))
                r.add(item);
        }
        for (const std::string &g : guests) {
            folders.push_back({g, tarn_start_role::guest});
            /* Its store: what restore writes back is read from there. */
            follow(tarn_path_join(g, "quarantined"), tarn_start_role::store);
        }
    }
    if (beside)
        follow(tarn_path_join(up, "patterns"), tarn_start_role::patterns);
    /* The scanner's folders in the working folder: the copy of a file it
     * cleans is made there and read back by its name, into the scanned
     * file. One that is missing is made by the scanner in the working
     * folder, where no one else can make it first. */
    for (const char *name : {"zenta", "zenta/tmp", "zenta/hospital", "zenta/extract", "zenta/log"})
        if (beside)
            follow(work[0] + "/" + name, tarn_start_role::scanner);
    /* The program folders, whose scripts and modules run as the daemon
     * (each file is judged again as it is run or loaded). One that is
     * missing has nothing to run. */
    for (const std::string &f : {prefix->GetBinDir(), prefix->GetLibDir()}) {
        struct stat st;
        if (stat(f.c_str(), &st) == 0 || errno != ENOENT)
            folders.push_back({f, tarn_start_role::program});
    }
    judge(folders, work[0], &r);
    if (!r.empty())
        return r;
    judge_library_files(&r);
    if (!r.empty() || !make_logs)
        return r;
    if (mkdir(logs.c_str(), 0755) != 0 && errno != EEXIST) {
        tarn_start_item item;
        item.what = tarn_shown_name(logs) + " can not be made";
        item.advice = strerror(errno);
        item.alone = true;
        r.add(item);
        return r;
    }
    judge({{logs, tarn_start_role::logs}}, work[0], &r);
    return r;
}

namespace {

const char kMappingName[] = "feature_set_mapping.cfg";

/* The build this program runs from (BUILD/bin/tarn, beside the run
 * scripts' tarn_folder_check), or "". */
std::string own_build(void)
{
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    exe[n] = '\0';
    const std::string bin = tarn_folder_of(exe);
    if (bin.size() < 4 || bin.compare(bin.size() - 4, 4, "/bin") != 0)
        return "";
    const std::string build = tarn_folder_of(bin);
    return access((bin + "/tarn_folder_check").c_str(), X_OK) == 0 ? build : "";
}

/* "mkdir -m 755 A && mkdir -m 755 A/B": each made only once the one
 * before it was, never in a folder another user put at its name. */
std::string mkdir_chain(const std::vector<std::string> &folders)
{
    std::string out;
    for (const std::string &f : folders)
        out += (out.empty() ? "" : " && ") + std::string("mkdir -m 755 ") + tarn_shell_word(f);
    return out;
}

/* Where a mapping the daemon already takes can be copied from: the path
 * table's working folder, where the root holds one, else the build's. */
std::string mapping_source(const std::string &work)
{
    const std::string table = tarn_without_trailing_slashes(TARNPrefix::GetInstance()->GetWorkDir()) + "/" + kMappingName;
    if (tarn_resolved_name(table) != tarn_resolved_name(work + "/" + kMappingName) && access(table.c_str(), R_OK) == 0)
        return table;
    const std::string build = own_build();
    if (!build.empty() && access((build + "/lib/" + kMappingName).c_str(), R_OK) == 0)
        return build + "/lib/" + kMappingName;
    return "";
}

} // namespace

std::string tarn_checkout_root(void)
{
    const std::string script = std::string(TARN_SOURCE_DIR) + "/scripts/run-daemon.sh";
    return !own_build().empty() && access(script.c_str(), R_OK) == 0 ? std::string(TARN_SOURCE_DIR) + "/run" : "";
}

std::string tarn_lay_root_command(const std::string &root)
{
    if (!tarn_checkout_root().empty())
        return tarn_shell_word(std::string(TARN_SOURCE_DIR) + "/scripts/run-daemon.sh") + " " +
               tarn_shell_word(own_build()) + " " + tarn_shell_word(root);
    return "scripts/run-daemon.sh BUILD " + tarn_shell_word(root);
}

std::string tarn_root_folder(void)
{
    std::string root = tarn_without_trailing_slashes(TARNPrefix::GetInstance()->GetBaseDir());
    const std::string tail = "/var/opt/qo_agent";
    if (root.size() >= tail.size() && root.compare(root.size() - tail.size(), tail.size(), tail) == 0)
        root.resize(root.size() - tail.size());
    return root.empty() ? "/" : root;
}

std::string tarn_lay_root_first(void)
{
    const std::string table = tarn_without_trailing_slashes(TARNPrefix::GetInstance()->GetWorkDir());
    if (access(table.c_str(), F_OK) == 0)
        return "";
    const std::string root = tarn_root_folder(), own = tarn_checkout_root();
    if (root == "/" && own.empty())
        return "no root is given (QOA_ROOT) and the daemon is not installed: install it, or lay a root of your own "
               "with scripts/run-daemon.sh BUILD ROOT in a checkout and start with QOA_ROOT=ROOT; then ";
    if (root == "/")
        return "no root is given (QOA_ROOT) and the daemon is not installed: lay a root of your own with " +
               tarn_lay_root_command(own) +
               ", which starts the daemon on it in the foreground (Ctrl-C stops it once it serves), and start with "
               "QOA_ROOT=" + tarn_shell_word(own) + "; then ";
    return "the root is not laid: lay it with " + tarn_lay_root_command(root) +
           ", which starts the daemon on it in the foreground (Ctrl-C stops it once it serves); then ";
}

bool tarn_missing_given_file_item(const std::string &given, const tarn_verdict &v, tarn_start_item *item)
{
    if (v.fault != tarn_fault::others_write || !v.shared || !v.sticky)
        return false;
    /* Named whole: the commands are pasted elsewhere than the working
     * folder a relative -f is taken from. */
    char cwd[PATH_MAX];
    const std::string file = given.empty() || given[0] == '/' || !getcwd(cwd, sizeof cwd)
                                 ? given
                                 : std::string(cwd) + "/" + given;
    std::vector<std::string> missing;
    std::string up = tarn_folder_of(file);
    struct stat st;
    while (lstat(up.c_str(), &st) != 0 && errno == ENOENT && up != tarn_folder_of(up)) {
        missing.insert(missing.begin(), up);
        up = tarn_folder_of(up);
    }
    /* Only below the shared folder itself, which the verdict names. */
    if (tarn_resolved_name(up) != tarn_resolved_name(v.path))
        return false;
    std::string target = file;
    if (missing.empty()) {
        /* Straight in the shared folder: a folder of its own there, named
         * after the file. */
        std::string base = file.substr(file.rfind('/') + 1), stem = base.substr(0, base.rfind('.'));
        if (stem.empty() || base.rfind('.') == std::string::npos)
            stem = base + ".d";
        missing.push_back(tarn_path_join(up, stem));
        target = missing.back() + "/" + base;
    }
    item->file = true;
    item->what = tarn_shown_name(given) + " is missing, and another user could make it";
    item->advice = v.what() + ": others may put names in it; make a folder of " + tarn_own_words() + " for it (" +
                   mkdir_chain(missing) + "), put the settings there if any, and start with -f " +
                   tarn_shell_word(target);
    item->alone = true;
    return true;
}

std::string tarn_reach_with_amcmd(const std::string &work)
{
    return "amcmd reaches the daemon there as amcmd -s " +
           tarn_shell_word(tarn_without_trailing_slashes(work) + "/am_cmd_socket") + " send N";
}

std::string tarn_put_mapping_step(const std::string &work)
{
    const std::string to = tarn_shell_word(tarn_without_trailing_slashes(work) + "/" + kMappingName);
    const std::string from = mapping_source(tarn_without_trailing_slashes(work));
    if (!from.empty())
        return "install -m 644 " + tarn_shell_word(from) + " " + to;
    return "";
}

std::string tarn_new_work_folder_refusal(const std::string &folder, bool *parent_missing)
{
    *parent_missing = false;
    const std::string name = tarn_without_trailing_slashes(folder), up = tarn_folder_of(name);
    struct stat st;
    if (stat(up.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        /* Nothing can be made there. Where the path to the nearest folder
         * that exists passes, every step in one: the folders made in turn,
         * the mapping put in, and how the daemon there is reached. */
        *parent_missing = true;
        std::vector<std::string> missing{name};
        std::string at = up;
        while (lstat(at.c_str(), &st) != 0 && errno == ENOENT && at != tarn_folder_of(at)) {
            missing.insert(missing.begin(), at);
            at = tarn_folder_of(at);
        }
        const tarn_verdict v = tarn_folder_path_verdict(up);
        if (!v.ok() && v.fault != tarn_fault::missing)
            return v.text();
        if (!v.ok() && v.path != missing.front())
            return v.text();
        const std::string mapping = tarn_put_mapping_step(name);
        const std::string steps =
            mkdir_chain(missing) + (mapping.empty() ? "), put in it what it needs (the mapping " + std::string(kMappingName) + ")"
                                                    : " && " + mapping + ")");
        return tarn_shown_name(missing.front()) + " is missing: " + tarn_lay_root_first() +
               "make the folders and put in what the daemon needs (" + steps + ", then start with -d " +
               tarn_shell_word(name) + "; " + tarn_reach_with_amcmd(name);
    }
    /* As the start will judge it, once made: its parent holds the working
     * folder's neighbours. */
    const tarn_verdict v = tarn_folder_verdict(up);
    if (v.ok())
        return "";
    const std::string at = tarn_resolved_name(up);
    const bool shared = v.fault == tarn_fault::others_write && v.shared &&
                        (v.itself || v.path == up || v.path == at);
    const std::string role = v.what() + ": it would be the working folder's parent, which holds the event sockets, "
                                        "guests/ and patterns/; ";
    if (shared && v.sticky)
        return role + tarn_deeper_work_folder(at + "/" + name.substr(name.rfind('/') + 1), false);
    /* Shared by its group: whoever may write it can replace a folder made in it. */
    if (shared)
        return role + "its group can replace anything below it; choose a folder outside it";
    return v.text();
}
