// Writes seed documents for fuzz_am_config: every class of the global and
// per-guest configuration with every attribute shown and two items per list.
// Usage: seed_am_config OUTDIR
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "QoaCore/XMLObjectList.h"
#include "QoaPluginAm/AmGlobalConfig.h"
#include "QoaPluginAm/AmVmConfig.h"

namespace {
void Fill(QoaCore::XMLObject& o, int depth)
{
    for (size_t i = 0; i < o.GetAttributeCount(); ++i) {
        const QoaCore::XMLAttributeInfo info = o.GetAttributeInfo(i);
        const wchar_t* v = info.type == QoaCore::XMLAttrType::Text ? L"a&b<\"c\"> \x00e9" : L"1";
        o.SetAttribute(info.name, v);
    }
    if (auto* list = dynamic_cast<QoaCore::XMLObjectList*>(&o); list && depth < 4) {
        for (int k = 0; k < 2; ++k)
            list->Append(std::unique_ptr<QoaCore::XMLObject>(list->CreateListElement()));
    }
    o.EnumChildObjects([depth](QoaCore::XMLObject& c) { Fill(c, depth + 1); });
}

template <class Doc>
void Write(const std::string& path, char selector)
{
    Doc d;
    Fill(d, 0);
    std::ofstream(path, std::ios::binary) << selector << d.ToUtf8Xml(2, true);
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string dir = argv[1];
    Write<QoaPluginAm::CAmGlobalConfig>(dir + "/global.xml", '0');
    Write<QoaPluginAm::CAmVmConfig>(dir + "/vm.xml", '1');
    return 0;
}
