// Scan status of the agent core: whether a scan runs, its status and its type.
#pragma once

#include "QoaCore/XMLObject.h"

namespace QoaCore {

class CScanStatus : public XMLObject {
public:
    CScanStatus();
    ~CScanStatus() override;

    static const wchar_t* ElementName() { return L"ScanStatus"; }
    const wchar_t* GetElementName() const override { return ElementName(); }

    bool scanning;   // "scanning"
    int scanStatus;  // "scanStatus"
    int scanType;    // "scanType"
};

}  // namespace QoaCore
