/* The start's judgement before its working folder is entered: nothing
 * below a name that is no folder can be judged, and a missing working
 * folder in a parent found open is that parent's to mend first. */
#include "tarn_start_enter.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "tarn_prefix.h"
#include "tarn_read_file.h"
#include "tarn_start_judge.h"
#include "tarn_work_lock.h"

namespace {

/* The fixed parent of the path table's working folder is refused itself
 * (found open, or another user's): the start's own replacement, judged as
 * though the working folder stood at its name. */
std::vector<std::string> fixed_parent_refusal(const std::string &table, const std::string &settings_file)
{
    const std::string fixed = tarn_folder_of(table);
    const tarn_verdict v = tarn_folder_verdict(fixed);
    const std::string at = tarn_resolved_name(fixed);
    const bool itself = v.itself || v.path == fixed || (!at.empty() && v.path == at);
    if (v.ok() || !itself || (v.fault != tarn_fault::others_write && v.fault != tarn_fault::other_owner))
        return {};
    tarn_work_folder_missing = table;
    const tarn_start_refusal r = tarn_start_refusal_of(table, settings_file);
    tarn_work_folder_missing.clear();
    return r.lines();
}

/* Something that is no folder at the working folder's name (or a link
 * to one, `leads_to` saying to what), judged as at another folder's name
 * (the link itself goes), then what lays the working folder anew. */
std::string thing_at_name(const std::string &work, const struct stat &st, const std::string &leads_to, bool table)
{
    const std::string name = tarn_shell_word(work);
    const bool theirs = st.st_uid != 0 && st.st_uid != geteuid();
    const std::string whose = theirs ? "uid " + std::to_string(st.st_uid) + "'s" : tarn_own_words();
    const std::string what = "the folder " + tarn_shown_name(work) + " is " + tarn_file_kind(st.st_mode) + " of " +
                             whose + leads_to + ", not a folder: ";
    std::string command;
    std::string advice = tarn_not_folder_advice(work, work, theirs, &command);
    if (command.empty())
        return what + advice + ", then start again; not starting.";
    if (table) {
        advice += ", then lay the root with " + tarn_lay_root_command(tarn_root_folder()) +
                  ", which starts the daemon on it in the foreground (Ctrl-C stops it once it serves)";
    } else {
        const std::string mapping = tarn_put_mapping_step(work);
        advice += ", then make the working folder of " + tarn_own_words() + " there (mkdir -m 755 " + name +
                  (mapping.empty() ? "), put in it what it needs (the mapping feature_set_mapping.cfg)"
                                   : " && " + mapping + ")") +
                  " and start again";
    }
    return what + advice + "; not starting.";
}

} // namespace

std::vector<std::string> tarn_start_before_entering(const std::string &work, const std::string &settings_file)
{
    const std::string name = tarn_without_trailing_slashes(work);
    const std::string table = tarn_without_trailing_slashes(TARNPrefix::GetInstance()->GetWorkDir());
    struct stat st;
    const bool missing = lstat(name.c_str(), &st) != 0;
    if (missing && errno != ENOENT)
        return {};
    if (!missing && S_ISDIR(st.st_mode))
        return {};
    std::string leads_to;
    if (!missing && S_ISLNK(st.st_mode)) {
        /* A link to a folder, or leading nowhere: the start's judgement
         * follows it and names it. One to what is no folder (a FIFO, a
         * file) only fails the chdir: the link itself goes, as a thing. */
        struct stat to;
        if (stat(name.c_str(), &to) != 0 || S_ISDIR(to.st_mode))
            return {};
        leads_to = " to " + tarn_file_kind(to.st_mode);
    }
    const bool is_table = name == table;
    if (is_table)
        if (std::vector<std::string> lines = fixed_parent_refusal(table, settings_file); !lines.empty())
            return lines;
    if (missing)
        return {};
    /* Where the folder it stands in fails (open to others, or reached
     * through another user's link), its `rm` or `mv` would act wherever
     * they point the way meanwhile, and a folder made there could be
     * renamed and a link put in its place before the mapping is put in:
     * that folder's refusal first. Not where it is only sticky and shared:
     * no one else can rename or remove what root makes there. */
    const std::string up = tarn_folder_of(name);
    const tarn_verdict uv = tarn_folder_verdict(up);
    const bool sticky_only = uv.fault == tarn_fault::others_write && uv.sticky && uv.shared &&
                             (uv.itself || uv.path == up || uv.path == tarn_resolved_name(up));
    bool up_missing = false;
    if (!uv.ok() && !sticky_only)
        if (const std::string why = tarn_new_work_folder_refusal(name, &up_missing); !why.empty())
            return {"the folder " + why + "; not starting."};
    return {thing_at_name(name, st, leads_to, is_table)};
}
