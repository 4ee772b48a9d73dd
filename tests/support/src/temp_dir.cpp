/*
 * Owns a freshly created, uniquely named folder under the system temp directory and removes it
 * with its content at scope end. ScopedCwd changes the working directory and restores it at scope
 * end.
 */
#include "tarn_test/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tarn_test/files.h"

namespace tarn_test {

TempDir::TempDir(const std::string &prefix)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp writes the chosen name into its argument, so it needs a writable copy of the
    // template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        perror("mkdtemp");
        std::abort();
    }
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::str(const std::string &name) const
{
    // An empty name gives the folder itself.
    return name.empty() ? path_.string() : (path_ / name).string();
}

std::string TempDir::Write(const std::string &name, const std::string &data) const
{
    const std::string path = str(name);
    WriteFile(path, data);
    return path;
}

ScopedCwd::ScopedCwd(const std::filesystem::path &dir) : saved_(std::filesystem::current_path())
{
    std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd()
{
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
}

} // namespace tarn_test
