/* The start's judgement of the folders it works in and of the files it
 * uses there, before anything there is touched: every failing folder and
 * file in one refusal (tarn_start_advice.h), made from the rule's verdicts. */
#ifndef TARN_START_JUDGE_H
#define TARN_START_JUDGE_H

#include <string>
#include <vector>

#include "tarn_start_advice.h"

/* The rule for every folder the daemon works in at its start, once it is
 * in its working folder: that folder by the path given (`given`, made
 * absolute) and as it resolved, the path table's folder, the log folder
 * given, beside the working folder the event sockets' folder (its parent)
 * and the parent's guests/ and patterns/ where they exist, the scanner's
 * folders in it, and the program folders (the scripts' and the modules')
 * where they exist, with every file the modules may pull in from the
 * library folder. A log folder given that is missing is made (mode 0755)
 * once the path to it and every other folder pass. */
tarn_start_refusal tarn_start_folders_refusal(const std::string &given);

/* Once the folders pass: every file of the daemon's table judged at the
 * start (tarn_daemon_files.h), in its place, each existing name that fits
 * its row: the settings file `settings_file` (none when empty), what lies
 * in the working folder, the path table's folder and the log folders,
 * guests/<id>/ of each guest and patterns/. A closed folder still holds
 * what others put in it while it was open. Missing files pass where no one
 * else could make them (the nearest folder on the way that exists passes as
 * one written in); what is not a regular file is left to the one opener,
 * which skips it with a line, but where it is another user's or its row's
 * file is read whole (a document, a list, the mapping). */
tarn_start_refusal tarn_start_files_refusal(const std::string &settings_file);

/* Once the start passed, before the fork: what stands at the name of a file
 * the daemon makes (state, pid, version, pattern.info, dumps) that is not
 * its own regular file and not a folder is removed, so the daemon lays its
 * own there. A line for each, to be said on standard error. */
std::vector<std::string> tarn_start_lay_made_files(void);

/* Once the start passed: a line to say on standard error when pattern files
 * lie in the working folder or patterns/ but none of the main ones the
 * engine loads (mrv$ulk.NNN, pelk$oth.NNN) is usable; else empty. */
std::string tarn_start_pattern_note(void);

/* The start's whole judgement: its folders, then the files in them. A
 * folder of the daemon's found open to others, or another user's, is
 * replaced (tarn_folder_item): its command is completed here with what the
 * daemon would take from it now, carried over by name (the table's files
 * that pass, and the subfolders the daemon knows: whole where they pass,
 * else made anew with what of them passes); the files refused in it need
 * no command and are named as left behind. Files refused in folders that
 * pass get their own commands, in the same one refusal; so do the entries
 * of each guest's quarantine store (*.qtn, *.inf) that are not the store's
 * own, one lstat each, each removed by its name. A folder whose
 * advice changes the start (-d, -g) or that can not serve is said alone. */
tarn_start_refusal tarn_start_refusal_of(const std::string &given, const std::string &settings_file);

/* Before -d makes its missing working folder `folder`: empty when the path
 * to it passes and the folder it is to be made in passes as the working
 * folder's parent, as the start will judge them once it is made; else why
 * not, with what to do, to follow "the folder ". *parent_missing is set
 * when that folder is missing (nothing can be made there): the refusal
 * then names what is missing on the way, or what fails before it. */
std::string tarn_new_work_folder_refusal(const std::string &folder, bool *parent_missing);

/* The command that lays a root ROOT and starts the daemon on it: the
 * checkout's scripts/run-daemon.sh with the build this program runs
 * from, named whole where it runs from one; else with BUILD to fill in. */
std::string tarn_lay_root_command(const std::string &root);

/* "install -m 644 FROM WORK/feature_set_mapping.cfg", from a mapping the
 * daemon takes already (the path table's folder's, else the build's);
 * empty when none is at hand. */
std::string tarn_put_mapping_step(const std::string &work);

/* The checkout's own root (SOURCE/run, as ./run.sh lays it) where this
 * program runs from a build of it; else "". */
std::string tarn_checkout_root(void);

/* The root the path table's folders lie in (QOA_ROOT, else "/"). */
std::string tarn_root_folder(void);

/* What a start on a root whose path table's working folder is missing
 * does first: "the root is not laid: lay it with ... ; then ", else "". */
std::string tarn_lay_root_first(void);

/* A settings file given (-f) that is missing below a folder others share
 * (sticky, as /tmp), whose folder `v` judged: the folders on the way made
 * the daemon's user's, and the -f to start with then. False (item left
 * alone) for any other verdict. */
bool tarn_missing_given_file_item(const std::string &file, const tarn_verdict &v, tarn_start_item *item);

/* "amcmd reaches the daemon there as amcmd -s WORK/am_cmd_socket send N": its
 * command socket lies in the working folder, and amcmd looks for it in the
 * path table's. */
std::string tarn_reach_with_amcmd(const std::string &work);

#endif
