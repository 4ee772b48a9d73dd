/* Why one of the daemon's files is refused, naming it. The opener's
 * verdict names what failed: through a link, that is what the link leads
 * to (or a link or folder on the way), not the name the module reads. */
#ifndef CMD_HANDLER_FILES_H
#define CMD_HANDLER_FILES_H

#include <string>

#include "tarn_folder_rule.h"

inline std::string cmd_refusal_naming(const std::string &path, const tarn_verdict &v)
{
    if (v.path == path)
        return v.what();
    if (v.itself) {
        tarn_verdict at = v;
        at.path = path;
        return at.what() + " (its link leads to " + tarn_shown_name(v.path) + ")";
    }
    return tarn_shown_name(path) + " is refused: " + v.what();
}

#endif
