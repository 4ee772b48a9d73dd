/* The start's judgement of the folders it works in and of the files it
 * uses there, before anything there is touched: every failing folder and
 * file in one refusal (tarn_start_advice.h), made from the rule's verdicts. */
#ifndef TARN_START_JUDGE_H
#define TARN_START_JUDGE_H

#include <string>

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

/* The start's whole judgement: its folders, then the files in them. A
 * folder of the daemon's found open to others, or another user's, is
 * replaced (tarn_folder_item): its command is completed here with what the
 * daemon would take from it now, carried over by name (the table's files
 * that pass, and the subfolders the daemon knows: whole where they pass,
 * else made anew with what of them passes); the files refused in it need
 * no command and are named as left behind. Files refused in folders that
 * pass get their own commands, in the same one refusal. A folder whose
 * advice changes the start (-d, -g) or that can not serve is said alone. */
tarn_start_refusal tarn_start_refusal_of(const std::string &given, const std::string &settings_file);

/* Before -d makes its missing working folder `folder`: empty when the path
 * to it passes and the folder it is to be made in passes as the working
 * folder's parent, as the start will judge them once it is made; else why
 * not, with what to do, to follow "the folder ". *parent_missing is set
 * when that folder is missing (nothing can be made there): the refusal
 * then names what is missing on the way, or what fails before it. */
std::string tarn_new_work_folder_refusal(const std::string &folder, bool *parent_missing);

#endif
