/*
 * Small file helpers for tests: whole files are read and written in binary, files are split into
 * lines, existence is checked without following links, chains of folders are made with an exact
 * mode, and non-overlapping matches are counted.
 */
#include "tarn_test/files.h"

#include <sys/stat.h>

#include <cerrno>

#include <fstream>
#include <iterator>

namespace tarn_test {

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    // A missing or unreadable file gives an empty string, the same as an empty file.
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void WriteFile(const std::string &path, const std::vector<unsigned char> &data)
{
    WriteFile(path, std::string(data.begin(), data.end()));
}

std::vector<std::string> ReadLines(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        out.push_back(line);
    return out;
}

bool FileExists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool MakeFolders(const std::string &path, mode_t mode)
{
    // Each prefix that ends before a slash is made, then the whole path: for "/t/a/b" that is
    // "/t", "/t/a", then "/t/a/b". With a trailing slash the last step repeats the folder and gets
    // EEXIST.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string folder = path.substr(0, end);
        if (!folder.empty() && mkdir(folder.c_str(), mode) == 0) {
            // mkdir's mode is narrowed by the umask, so the mode is set again. Folders that
            // already existed keep their own mode.
            if (chmod(folder.c_str(), mode) != 0)
                return false;
        } else if (!folder.empty() && errno != EEXIST) {
            return false;
        }
        if (end == std::string::npos)
            break;
    }
    struct stat st;
    // EEXIST also comes from a file, so the end must be checked to be a folder.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

size_t CountOf(const std::string &text, const std::string &needle)
{
    if (needle.empty())
        return 0;
    size_t n = 0;
    // The search resumes after each match, so matches never overlap: "aaaa" holds "aa" twice. An
    // empty needle is refused above because it would match again at the same position forever.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

} // namespace tarn_test
