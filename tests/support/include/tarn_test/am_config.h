// Variants of the sample anti-malware configuration documents.
#pragma once

#include <string>

namespace tarn_test {

// The guest document with every scanCustomAction... attribute set to "1"
// (pass): detections are reported and the files stay.
inline std::string DetectOnly(std::string doc)
{
    for (size_t at = doc.find("scanCustomAction"); at != std::string::npos; at = doc.find("scanCustomAction", at)) {
        const size_t open = doc.find('"', at), close = open == std::string::npos ? open : doc.find('"', open + 1);
        if (close == std::string::npos)
            break;
        doc.replace(open + 1, close - open - 1, 1, '1');
        at = open + 2;
    }
    return doc;
}

} // namespace tarn_test
