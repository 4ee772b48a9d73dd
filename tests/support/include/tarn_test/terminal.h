// A terminal for tests that check that a process takes none.
#pragma once

#include <string>

namespace tarn_test {

// A pseudo-terminal: its master side, opened without becoming the test's
// controlling terminal, and the path of its other side (/dev/pts/N), which a
// test lists, links to or renames over a file. The master is closed at scope
// end; HangUp closes it earlier, which hangs the terminal up for a process
// that took it.
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    // Whether the terminal is there to be named.
    bool Ok() const { return !path_.empty(); }
    // The terminal's path, empty when it could not be made.
    const std::string &Path() const { return path_; }
    void HangUp();

private:
    int master_ = -1;
    std::string path_;
};

} // namespace tarn_test
