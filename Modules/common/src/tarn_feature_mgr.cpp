/*
 * Holds the singleton that maps product features to the loadable modules that provide them. Init
 * records the platform and hook support. The mapping is then read from an encrypted XML file,
 * decrypted and parsed into two tables: module records keyed by id, each with a library path and
 * argument text, and per-feature lists of module ids. Built-in hook settings and a settings file
 * can append further arguments to module records, matched by path. Callers then turn a list of
 * active features into a sorted set of module ids and look up the records for those ids.
 */
#include "tarn_feature_mgr.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <sstream>

#include <tinyxml2.h>

#include "tarn_content_mgr.h"
#include "tarn_daemon_files.h"
#include "tarn_folder_rule.h"
#include "tarn_log.h"
#include "tarn_prefix.h"
#include "tarn_read_file.h"

const char *FeatureMgr::FeatureCfg = "feature_set_mapping.cfg";

namespace {

/* Features whose modules are always wanted, in the order they are added. */
const char *const kAlwaysOnFeatures[] = {"CORE", "TEST"};

// A library file name, relative to the lib directory, and the argument appended to that module.
struct HookArg {
    const char *file;
    const char *arg;
};

} // namespace

FeatureMgr *FeatureMgr::GetInstance()
{
    // A function-local static, created on the first call; C++11 makes that creation thread-safe.
    static FeatureMgr instance;
    return &instance;
}

// Both tables are cleared when the static instance is destroyed at exit.
FeatureMgr::~FeatureMgr()
{
    ClearFeatureSetMap();
    ClearModuleInfoMap();
}

bool FeatureMgr::Init(int platform, bool runtimeHookSupported)
{
    // Must run before the mapping is loaded, because the loader keeps only XML platform blocks
    // equal to this value and adds hook arguments only when hooks are supported.
    m_runningPlatform = platform;
    m_runtimeHookSupported = runtimeHookSupported;
    return true;
}

// Parses hexadecimal text with optional leading spaces and an optional 0x prefix, so "0x1A" gives
// 26. Trailing characters are logged as a failure, but the digits before them still count, so
// "1Az" also gives 26. No digits or an overflow give 0, which the loader rejects.
uint32_t FeatureMgr::CovertModuleID(const std::string &text)
{
    const char *p = text.c_str();
    const char *end = p + text.size();
    while (p < end && isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    uint32_t value = 0;
    auto [stop, ec] = std::from_chars(p, end, value, 16);
    if (ec != std::errc() || stop != end) {
        /* Out of range or no digits at all give 0, which no module has. */
        if (ec != std::errc())
            value = 0;
        TARN_LOG(3, "Covert plugin ID failed: moduleIDString=%s", text.c_str());
        return value;
    }
    TARN_LOG(7, "Covert module ID from %s to %u", text.c_str(), value);
    return value;
}

bool FeatureMgr::LoadFeatureSetMappingFile()
{
    /* It names the libraries the daemon loads: only the daemon's own file
     * (the one opener), read within its bound. */
    const tarn_daemon_read file = tarn_read_daemon_file(tarn_file_id::mapping, FeatureCfg);
    // A missing file is logged like a failed decryption; any other refusal is logged with its own
    // reason.
    if (!file.read.ok) {
        if (file.verdict.fault == tarn_fault::missing)
            TARN_LOG(3, "Decrypt file %s failed", FeatureCfg);
        else
            TARN_LOG(2, "Read file %s refused: %s", FeatureCfg, file.read.why.c_str());
        return false;
    }
    const std::string &in = file.read.content;
    /* The plain text is no longer than the enciphered one. */
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[in.size() + 32]);
    int len = 0;
    // len receives the length of the plain text, and only that many bytes are parsed below.
    if (!ContentMgr::GetInstance()->DecryptContentAES256GCM(reinterpret_cast<const unsigned char *>(in.data()),
                                                            static_cast<int>(in.size()), buffer.get(), len)) {
        TARN_LOG(3, "Decrypt file %s failed", FeatureCfg);
        return false;
    }
    TARN_LOG(6, "Decrypt file %s successfully, xmlBufferLen=%d", FeatureCfg, len);
    return LoadFeatureSetMappingBuffer(reinterpret_cast<const char *>(buffer.get()), static_cast<size_t>(len));
}

bool FeatureMgr::LoadFeatureSetMappingBuffer(const char *xml, size_t len)
{
    if (!xml) {
        TARN_LOG(3, "Invalid XML buffer");
        return false;
    }
    // Parses exactly len bytes with whitespace preserved, so attribute values keep their spaces.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLError rc = doc.Parse(xml, len);
    if (rc != tinyxml2::XML_SUCCESS) {
        TARN_LOG(3, "Parse XML buffer failed: rc=%d", static_cast<int>(rc));
        return false;
    }
    const tinyxml2::XMLElement *root = doc.RootElement();
    if (!root) {
        TARN_LOG(3, "Parse XML buffer failed: rc=%d", static_cast<int>(tinyxml2::XML_ERROR_EMPTY_DOCUMENT));
        return false;
    }

    const std::string libDir = TARNPrefix::GetInstance()->GetLibDir();
    // The expected shape is a root, then platform elements with a platform attribute, then named
    // features, then modules with a name, an id and optional args. A platform element without the
    // attribute counts as platform 0.
    for (const tinyxml2::XMLElement *plat = root->FirstChildElement(); plat; plat = plat->NextSiblingElement()) {
        if (plat->IntAttribute("platform", 0) != m_runningPlatform)
            continue;
        for (const tinyxml2::XMLElement *feat = plat->FirstChildElement(); feat;
             feat = feat->NextSiblingElement()) {
            const char *featName = feat->Attribute("name");
            if (!featName) {
                TARN_LOG(2, "product platform %d, can not find feature name", m_runningPlatform);
                // A feature without a name, or a module without a name, without an id or with id
                // 0, fails the whole load; entries added before it stay in the tables.
                return false;
            }
            for (const tinyxml2::XMLElement *mod = feat->FirstChildElement(); mod;
                 mod = mod->NextSiblingElement()) {
                const char *name = mod->Attribute("name");
                const char *idText = mod->Attribute("id");
                if (!name || !*name || !idText) {
                    TARN_LOG(2, "Invalid feature attributes");
                    return false;
                }
                uint32_t id = CovertModuleID(idText);
                if (id == 0) {
                    TARN_LOG(2, "Invalid feature attributes");
                    return false;
                }
                // The first record for an id wins, so a later module with the same id keeps the
                // earlier path and arguments but is still listed under its own feature.
                if (m_ModuleInfoMap.find(id) == m_ModuleInfoMap.end()) {
                    auto info = std::make_unique<TARNModuleInfo_t>();
                    info->id = id;
                    // Module names become full paths under the lib directory, and argument updates
                    // match against these paths.
                    info->name = libDir + name;
                    const char *args = mod->Attribute("args");
                    info->args = args ? args : "";
                    m_ModuleInfoMap.emplace(id, std::move(info));
                }
                m_featureSetMap[featName].push_back(id);
            }
        }
    }

    // The tables are not cleared here, so this check also counts features from an earlier load.
    if (m_featureSetMap.empty()) {
        TARN_LOG(2, "No features found from the XML content");
        return false;
    }
    if (m_runningPlatform == QOA_PLATFORM_HOOKED && m_runtimeHookSupported)
        AddBuiltinHookArgs();
    return true;
}

void FeatureMgr::AddBuiltinHookArgs()
{
    const std::string libDir = TARNPrefix::GetInstance()->GetLibDir();
    // The network hook argument depends on whether this process is the daemon.
    const bool isDaemon = TARNPrefix::GetInstance()->GetProcessName() == "qo_am";
    const HookArg hooks[] = {
        {"libtarn_qoa_rtscan.so", "rtscan_hook_enable=0"},
        {"libtarn_bmadapter.so", "bm_hook_enable=1"},
        {"libtarn_nhadapter.so", isDaemon ? "nh_hook_enable=-1" : "nh_hook_enable=1"},
    };
    // A hook module absent from the mapping is skipped without notice.
    for (const HookArg &h : hooks)
        UpdateModuleArgs(libDir + h.file, h.arg);
}

// Scans every record and matches the full module path. The first match gets args appended after a
// comma, so "a=1" plus "b=2" gives "a=1,b=2". Returns false when no record has that path.
bool FeatureMgr::UpdateModuleArgs(const std::string &moduleName, const std::string &args)
{
    for (auto &entry : m_ModuleInfoMap) {
        TARNModuleInfo_t &info = *entry.second;
        if (info.name != moduleName)
            continue;
        if (info.args.empty())
            info.args = args;
        else
            info.args += "," + args;
        return true;
    }
    return false;
}

// Always returns true, and a missing or refused file leaves the mapping's arguments unchanged. It
// must run after the mapping is loaded, since lines only match existing records.
bool FeatureMgr::ParseArgumentFile(const std::string &path)
{
    /* Through the one opener: a worker started again after a crash reads it
     * anew, and what stands at the name by then (another user's file, one
     * others may write, a second name, a FIFO, a huge file) is no settings
     * of ours and is never waited on nor held: the mapping's arguments
     * stand, as without the file. */
    const tarn_daemon_read got = tarn_read_daemon_file(tarn_file_id::settings, path);
    if (!got.read.ok) {
        if (got.verdict.fault != tarn_fault::missing)
            TARN_LOG(2, "[MODULE] The module arguments of the settings file are not taken: %s", got.read.why.c_str());
        return true;
    }
    const tarn_read_result &file = got.read;
    /* No line of the file is copied into the log, which others may read:
     * a secret of root's put at its name (the key, moved while the folder
     * was open; a second name) would be shown. A line names a module of the
     * mapping, or is said by its number only. */
    const bool echo = got.names <= 1; /* a second name: not even a module's arguments */
    std::istringstream in(file.content);
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        // Splits at the first '=', so "/lib/x.so=k=v" gives module "/lib/x.so" and arguments
        // "k=v"; a line without '=', or with nothing after it, is skipped.
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq + 1 == line.size()) {
            TARN_LOG(4, "Parse argument line %d failed: no module=arguments", n);
            continue;
        }
        // The name must be the full library path, as the loader stores it, to match a module.
        std::string name = line.substr(0, eq);
        std::string args = line.substr(eq + 1);
        if (!UpdateModuleArgs(name, args))
            TARN_LOG(7, "settings line %d names no module of the mapping", n);
        else if (echo)
            TARN_LOG(7, "pluginName=%s, pluginArgs=%s", name.c_str(), args.c_str());
        else
            TARN_LOG(7, "settings line %d gives a module its arguments (not shown: the file has %lu names)", n,
                     got.names);
    }
    return true;
}

// Appends CORE and TEST to the caller's own features vector, so each call adds them again. Unknown
// features are skipped, each id is added once (counting ids the caller already put in), and the
// result is sorted. For example, X listing 3 and 1, with CORE listing 1 and 2, gives 1, 2, 3.
bool FeatureMgr::GetModuleIDByActiveFeatures(std::vector<std::string> &features, std::vector<uint32_t> &ids)
{
    for (const char *f : kAlwaysOnFeatures)
        features.emplace_back(f);
    for (const std::string &f : features) {
        auto it = m_featureSetMap.find(f);
        if (it == m_featureSetMap.end())
            continue;
        for (uint32_t id : it->second)
            if (std::find(ids.begin(), ids.end(), id) == ids.end())
                ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return true;
}

bool FeatureMgr::GetModuleInfoList(std::vector<TARNModuleInfo_t> &out)
{
    // Appends copies, so the caller's list does not refer into the tables.
    for (const auto &entry : m_ModuleInfoMap)
        out.push_back(*entry.second);
    return true;
}

bool FeatureMgr::GetModuleInfoByModuleID(uint32_t id, TARNModuleInfo_t &out)
{
    // On a miss, out is left unchanged.
    auto it = m_ModuleInfoMap.find(id);
    if (it == m_ModuleInfoMap.end())
        return false;
    out = *it->second;
    return true;
}

void FeatureMgr::Dump()
{
    DumpFeatureSetMap();
    DumpModuleInfoMap();
}

void FeatureMgr::DumpFeatureSetMap()
{
    TARN_LOG(7, ">>> %s(), m_featureSetMap.size()=%lu", __func__, static_cast<unsigned long>(m_featureSetMap.size()));
    for (const auto &f : m_featureSetMap) {
        TARN_LOG(7, "  Feature %s contains modules:", f.first.c_str());
        for (uint32_t id : f.second)
            TARN_LOG(7, "    Module ID: 0x%08x", id);
    }
    TARN_LOG(7, "<<< %s()", __func__);
}

void FeatureMgr::DumpModuleInfoMap()
{
    TARN_LOG(7, ">>> %s(), m_ModuleInfoMap.size()=%lu", __func__, static_cast<unsigned long>(m_ModuleInfoMap.size()));
    for (const auto &e : m_ModuleInfoMap)
        TARN_LOG(7, "  Module ID=0x%08x, Name=%s, Args=%s", e.first, e.second->name.c_str(), e.second->args.c_str());
    TARN_LOG(7, "<<< %s()", __func__);
}

void FeatureMgr::ClearFeatureSetMap()
{
    TARN_LOG(7, "m_featureSetMap.size()=%lu", static_cast<unsigned long>(m_featureSetMap.size()));
    for (const auto &f : m_featureSetMap)
        TARN_LOG(7, "Erasing feature %s", f.first.c_str());
    m_featureSetMap.clear();
}

void FeatureMgr::ClearModuleInfoMap()
{
    TARN_LOG(7, "m_moduleInfoMap.size()=%lu", static_cast<unsigned long>(m_ModuleInfoMap.size()));
    for (const auto &e : m_ModuleInfoMap)
        TARN_LOG(7, "Erasing module info key=0x%08x", e.first);
    m_ModuleInfoMap.clear();
}
