#ifndef TARN_START_ENTER_H
#define TARN_START_ENTER_H
/* What the start says before it enters its working folder, shared by the
 * daemon and tarn_folder_check start. */

#include <string>
#include <vector>

/* `work`: the working folder as named (the path table's, or -d's). Where
 * it is the path table's and the fixed parent it lies in is found open or
 * another user's, that parent's replacement, whether or not the working
 * folder stands in it (the whole refusal, as tarn_start_refusal_of gives
 * it); else, where the folder it stands in fails (other than only sticky
 * and shared), that folder's refusal; else, where something that is no
 * folder stands at its name (a FIFO, a file, a device, a link to one), what
 * to do about it, said alone. Empty when the start may go on to enter it.
 * Each line as the daemon says it after "tarn: ". */
std::vector<std::string> tarn_start_before_entering(const std::string &work, const std::string &settings_file);

#endif
