// Helpers of the engine stand-in's tests: ustar builders and a callback
// recorder.
#ifndef ZENTA_TEST_UTIL_H
#define ZENTA_TEST_UTIL_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zenta.h"
#include "zenta_testio.h"

namespace zt {

struct Member {
    std::string name;
    std::string data;
    char type = '0';
};

// A ustar archive of the members (with valid header checksums).
inline std::string make_tar(const std::vector<Member> &members)
{
    std::string out;
    for (const Member &m : members) {
        char h[512] = {};
        std::snprintf(h, 100, "%s", m.name.c_str());
        std::snprintf(h + 100, 8, "%07o", 0644);
        std::snprintf(h + 108, 8, "%07o", 0);
        std::snprintf(h + 116, 8, "%07o", 0);
        std::snprintf(h + 124, 12, "%011lo", (unsigned long)m.data.size());
        std::snprintf(h + 136, 12, "%011o", 0);
        std::memset(h + 148, ' ', 8);
        h[156] = m.type;
        std::memcpy(h + 257, "ustar\0" "00", 8);
        unsigned sum = 0;
        for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
        std::snprintf(h + 148, 8, "%06o", sum);
        h[155] = ' ';
        out.append(h, 512);
        out += m.data;
        out.append((512 - m.data.size() % 512) % 512, '\0');
    }
    out.append(1024, '\0');
    return out;
}

// What the process-file callback saw.
struct Event {
    int time_code, layer, status, action;
    std::string path;   // layer names joined with " > "
    std::vector<std::string> detections;   // "NAME/kind"
};

struct Recorder {
    std::vector<Event> events;
    // Decides the action for each call (time code, control block, in/out action); returns the callback result.
    std::function<int(int, XQPFCB *, int *)> decide;
};

inline int record_cb(XQC, XQPFCB *pf, int time_code, int *action)
{
    auto *rec = static_cast<Recorder *>(pf->pf_UserData);
    Event e{time_code, pf->pf_Layer, pf->pf_Status, *action, "", {}};
    for (int i = 0; i <= pf->pf_Layer && i < XQ_MAX_LAYER; ++i) {
        if (i) e.path += " > ";
        e.path += pf->pf_LayerName[i];
    }
    if (pf->pf_Virus)
        for (uint32_t i = 0; i < pf->pf_Virus->vr_Count; ++i)
            e.detections.push_back(std::string(pf->pf_Virus->vr_List[i].d_Name) + "/" +
                                   std::to_string(pf->pf_Virus->vr_List[i].d_Kind));
    rec->events.push_back(e);
    return rec->decide ? rec->decide(time_code, pf, action) : 0;
}

} // namespace zt

#endif
