// Feature-set mapping (XML held in memory), the argument file and the
// per-module argument strings, fed with arbitrary bytes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "tarn_feature_mgr.h"
#include "tarn_log.h"
#include "tarn_module_mgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tarn_log_mask = 0;
    FeatureMgr *fm = FeatureMgr::GetInstance();
    fm->ClearFeatureSetMap();
    fm->ClearModuleInfoMap();
    fm->Init(data && size ? data[0] % 4 : 0, size > 1 && (data[1] & 1));
    fm->LoadFeatureSetMappingBuffer(reinterpret_cast<const char *>(data), size);

    // The same bytes as an argument file.
    static std::string path = "/tmp/fuzz_feature_args." + std::to_string(getpid());
    if (FILE *fp = fopen(path.c_str(), "wb")) {
        fwrite(data, 1, size, fp);
        fclose(fp);
        fm->ParseArgumentFile(path);
    }

    std::vector<std::string> features = {"AM", "NF"};
    std::vector<uint32_t> ids;
    fm->GetModuleIDByActiveFeatures(features, ids);
    std::vector<TARNModuleInfo_t> infos;
    fm->GetModuleInfoList(infos);

    // Each module's argument string, and the raw bytes as one.
    ModuleMgr *mm = ModuleMgr::GetInstance();
    std::string raw(reinterpret_cast<const char *>(data), size);
    mm->ParseConfigIni("fuzz", raw);
    for (const TARNModuleInfo_t &info : infos)
        mm->ParseConfigIni(info.name, info.args);
    std::string value;
    mm->GetConfigIni("fuzz", "a", value);
    return 0;
}
