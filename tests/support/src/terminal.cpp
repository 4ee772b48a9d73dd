/*
 * Opens a pseudo-terminal master and records the path of its other end. Closing the master hangs
 * that terminal up.
 */
#include "tarn_test/terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace tarn_test {

PseudoTerminal::PseudoTerminal()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    // Any failed step leaves the master closed and no path recorded.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
        HangUp();
        return;
    }
    path_ = name;
}

PseudoTerminal::~PseudoTerminal()
{
    HangUp();
}

void PseudoTerminal::HangUp()
{
    if (master_ >= 0)
        close(master_);
    master_ = -1;
}

} // namespace tarn_test
