// Temporary folders and a switched current folder, undone at scope end.
#pragma once

#include <filesystem>
#include <string>

namespace tarn_test {

// A fresh folder under the system's temporary directory, removed with
// everything in it at scope end. Aborts when no folder can be made, since no
// test can run without it.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "tarn-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    // The folder, or the named entry inside it.
    std::string str(const std::string &name = "") const;
    // Writes the named file inside (binary); its path.
    std::string Write(const std::string &name, const std::string &data) const;

private:
    std::filesystem::path path_;
};

// Runs the scope with the current folder switched to dir.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path &dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd &) = delete;
    ScopedCwd &operator=(const ScopedCwd &) = delete;

private:
    std::filesystem::path saved_;
};

// Runs the scope in a fresh temporary folder (for code that keeps its files
// in the current folder).
class InTempDir {
public:
    explicit InTempDir(const std::string &prefix = "tarn-test") : dir_(prefix), cwd_(dir_.path()) {}
    const TempDir &dir() const { return dir_; }

private:
    TempDir dir_;
    ScopedCwd cwd_;
};

} // namespace tarn_test
