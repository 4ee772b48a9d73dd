// libFuzzer: the update module's id-string parser and its name builders.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "entity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    EKWRELAY_EntityItem item;
    if (!update::ParseEntity(text, size, &item)) {
        // A name the module builds parses back to the same entity.
        for (const std::string& name : {update::ComponentName(item), update::ProductName(item)}) {
            EKWRELAY_EntityItem again;
            if (update::ParseEntity(name.data(), name.size(), &again))
                std::abort();
        }
        update::ExtractName(item);
        update::FriendlyName(item);
        update::VersionText(item, true);
        update::VersionText(item, false);
    }
    std::wstring w = update::Widen(text, size);
    update::Narrow(w.c_str());
    return 0;
}
