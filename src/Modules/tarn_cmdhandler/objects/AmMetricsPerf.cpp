/*
 * Builds the performance-metric nodes of the metrics XML and turns runtime element names into wide
 * text. Each constructor binds its long long members to named attributes with a 0 default through
 * AddAttribute. Each setter passes every value through SetShown, which stores it and clears the
 * attribute's null flag, found by the same member address the constructor bound.
 * CMetricsLinuxItemPerf reuses the base constructor and SetMetrics and adds its own pair of
 * other-namespace attributes with a separate setter.
 */
#include <cwchar>

#include "AmMetricsText.h"
#include "QoaPluginAm/AmMetrics.h"

namespace QoaPluginAm {

// Converts a multibyte name under the current C locale in two passes: the first sizes the result
// and the second fills it. A null name or an invalid multibyte sequence leaves m_name empty.
void CRunTimeElementName::Assign(const char* name)
{
    m_name.clear();
    if (!name)
        return;
    std::mbstate_t state{};
    const char* src = name;
    // With a null destination, mbsrtowcs only counts the wide characters, not counting the
    // terminator; for "abc" in the C locale n is 3.
    const size_t n = std::mbsrtowcs(nullptr, &src, 0, &state);
    if (n == static_cast<size_t>(-1))
        return;
    m_name.resize(n);
    // The counting pass may leave the conversion state changed, so both state and src are reset
    // before the real conversion starts from the first byte.
    state = std::mbstate_t{};
    src = name;
    // The limit n + 1 lets the conversion finish by writing the terminating null after the n
    // converted characters.
    std::mbsrtowcs(m_name.data(), &src, n + 1, &state);
}

CMetricsItemPerf::CMetricsItemPerf() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"count", &count, 0LL);
    AddAttribute(L"totalTimeInUs", &totalTimeInUs, 0LL);
}
CMetricsItemPerf::~CMetricsItemPerf() = default;

// Both values are marked shown even when they are 0, so a zero count is still shown rather than
// left null.
void CMetricsItemPerf::SetMetrics(long long c, long long t)
{
    SetShown(*this, count, c);
    SetShown(*this, totalTimeInUs, t);
}

// The base constructor runs first, so count and totalTimeInUs are bound before the two
// other-namespace attributes.
CMetricsLinuxItemPerf::CMetricsLinuxItemPerf() : CMetricsItemPerf()
{
    AddAttribute(L"otherNsCount", &otherNsCount, 0LL);
    AddAttribute(L"otherNsTotalTimeInUs", &otherNsTotalTimeInUs, 0LL);
}
CMetricsLinuxItemPerf::~CMetricsLinuxItemPerf() = default;

void CMetricsLinuxItemPerf::SetOtherNsMetrics(long long c, long long t)
{
    SetShown(*this, otherNsCount, c);
    SetShown(*this, otherNsTotalTimeInUs, t);
}

CMetricsCacheItemPerf::CMetricsCacheItemPerf() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"count", &count, 0LL);
    AddAttribute(L"totalSizeInBytes", &totalSizeInBytes, 0LL);
    AddAttribute(L"numOfCacheHit", &numOfCacheHit, 0LL);
    AddAttribute(L"numOfCacheCheck", &numOfCacheCheck, 0LL);
    AddAttribute(L"numOfCacheDroppedItem", &numOfCacheDroppedItem, 0LL);
    AddAttribute(L"cacheHitRate", &cacheHitRate, 0LL);
}
CMetricsCacheItemPerf::~CMetricsCacheItemPerf() = default;

// The parameters map one to one, in order, onto the six attributes; the rate arrives ready-made
// and is not computed here from hit and check.
void CMetricsCacheItemPerf::SetMetrics(long long c, long long size, long long hit, long long check, long long dropped,
                                       long long rate)
{
    SetShown(*this, count, c);
    SetShown(*this, totalSizeInBytes, size);
    SetShown(*this, numOfCacheHit, hit);
    SetShown(*this, numOfCacheCheck, check);
    SetShown(*this, numOfCacheDroppedItem, dropped);
    SetShown(*this, cacheHitRate, rate);
}

CMetricsFilteringItemPerf::CMetricsFilteringItemPerf() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"activeFilteringCount", &activeFilteringCount, 0LL);
    AddAttribute(L"totalFilteredCount", &totalFilteredCount, 0LL);
    AddAttribute(L"processActTotalFilteredCount", &processActTotalFilteredCount, 0LL);
    AddAttribute(L"fileActTotalFilteredCount", &fileActTotalFilteredCount, 0LL);
    AddAttribute(L"registryActTotalFilteredCount", &registryActTotalFilteredCount, 0LL);
    AddAttribute(L"connectionActTotalFilteredCount", &connectionActTotalFilteredCount, 0LL);
    AddAttribute(L"dnsQueryActTotalFilteredCount", &dnsQueryActTotalFilteredCount, 0LL);
    AddAttribute(L"portlistenActTotalFilteredCount", &portlistenActTotalFilteredCount, 0LL);
    AddAttribute(L"userAccountActTotalFilteredCount", &userAccountActTotalFilteredCount, 0LL);
}
CMetricsFilteringItemPerf::~CMetricsFilteringItemPerf() = default;

void CMetricsFilteringItemPerf::SetMetrics(long long active, long long total, long long process, long long file,
                                           long long registry, long long connection, long long dnsQuery,
                                           long long portlisten, long long userAccount)
{
    SetShown(*this, activeFilteringCount, active);
    SetShown(*this, totalFilteredCount, total);
    SetShown(*this, processActTotalFilteredCount, process);
    SetShown(*this, fileActTotalFilteredCount, file);
    SetShown(*this, registryActTotalFilteredCount, registry);
    SetShown(*this, connectionActTotalFilteredCount, connection);
    SetShown(*this, dnsQueryActTotalFilteredCount, dnsQuery);
    SetShown(*this, portlistenActTotalFilteredCount, portlisten);
    SetShown(*this, userAccountActTotalFilteredCount, userAccount);
}

CScanCommonMetrics::CScanCommonMetrics() : QoaCore::XMLObject(false, true)
{
    AddAttribute(L"totalFileScanCount", &totalFileScanCount, 0LL);
    AddAttribute(L"totalFileScanTimeInUs", &totalFileScanTimeInUs, 0LL);
}
CScanCommonMetrics::~CScanCommonMetrics() = default;

void CScanCommonMetrics::SetMetrics(long long c, long long t)
{
    SetShown(*this, totalFileScanCount, c);
    SetShown(*this, totalFileScanTimeInUs, t);
}

}  // namespace QoaPluginAm
