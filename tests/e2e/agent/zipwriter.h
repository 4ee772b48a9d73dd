// Writes small ZIP archives with entry names taken as given (the tests need
// names such as "../x" that archive tools refuse to write).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qoatest {

struct ZipItem {
    std::string name;
    std::string data;
    bool deflate = false;
};

bool WriteZip(const std::string& path, const std::vector<ZipItem>& items);

} // namespace qoatest
