#include "tarn_test/files.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace tarn_test {

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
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

size_t CountOf(const std::string &text, const std::string &needle)
{
    if (needle.empty())
        return 0;
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

} // namespace tarn_test
