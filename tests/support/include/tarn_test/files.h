// Whole-file reads and writes for fixtures and checks.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarn_test {

// The bytes of the file, empty when it cannot be read.
std::string ReadFile(const std::string &path);
// Replaces the file with data (binary, no newline added).
void WriteFile(const std::string &path, const std::string &data);
void WriteFile(const std::string &path, const std::vector<unsigned char> &data);
// The file's lines without their newlines.
std::vector<std::string> ReadLines(const std::string &path);
// True when something (even a dangling link) has this name.
bool FileExists(const std::string &path);
// Makes the folder and each missing one on the way to it with exactly this
// mode, whatever the umask: the daemon refuses folders that group or others
// may write, and a user's umask may leave them so. Folders that exist stay as
// they are. False when one can not be made.
bool MakeFolders(const std::string &path, mode_t mode = 0755);
// How often needle occurs in text, without overlaps.
size_t CountOf(const std::string &text, const std::string &needle);

} // namespace tarn_test
