// Configuration converters: the global and per-guest documents become the
// records the scan control module reads, the two custom suspicious-object
// list files and the per-guest scan-cache settings.
#include "cmdhandler/cmd_handler_convert.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <mutex>

#include "QoaCore/FileUtil.h"
#include "cmdhandler/cmd_handler.h"
#include "scancache/cache.h"
#include "scancache/config.h"
#include "scancache/policy.h"
#include "tarn_bramble_list.h"
#include "tarn_daemon_files.h"
#include "tarn_event.h"
#include "tarn_log.h"
#include "tarn_records_alloc.h"

using QoaCore::ToUtf8;
using namespace QoaPluginAm;

// Fails the build when the profile limit used by convert_vm_config and convert_am_assignment
// differs from the limit the document classes use.
static_assert(CMD_CONVERT_MAX_PROFILES == QoaPluginAm::CAmConfigs::kMaxProfiles,
              "the parse refuses the documents the conversion refuses for their profiles");

namespace {

// The no-action code: it is what convert_am_action gives for any unknown code, and it fills the
// per-type action arrays before the listed types are set.
constexpr uint8_t kNone = TARN_ACTION_NONE;
// The label used when the global document gives none, and the one every profile conversion reads
// until a global conversion has run.
constexpr const char *kDefaultCpuLabel = "UL";

/* The global CPU label, read by every later profile conversion. */
std::mutex g_cpu_label_mu;
// Written only through SetCpuLabel from ConvertTail and read only through cmd_convert_cpu_label,
// both under g_cpu_label_mu. A guest converted before any global document therefore sees the
// default label.
std::string g_cpu_label = kDefaultCpuLabel;

// Replaces the stored label under the lock, so a concurrent reader gets either the old copy or the
// new one.
void SetCpuLabel(const std::string &label)
{
    std::lock_guard<std::mutex> g(g_cpu_label_mu);
    g_cpu_label = label;
}

/* Replaces *dst with a copy of the UTF-8 form of s; false when out of memory
 * (*dst is then unchanged). */
bool CopyText(char **dst, const std::string &s)
{
    // The copy is made before anything is released, so a failed allocation leaves the old text in
    // place.
    char *p = tarn_records_strdup(s.c_str());
    if (!p) {
        TARN_LOG(2, "strdup() failed\n");
        return false;
    }
    // *dst must be null or a pointer that free accepts; a null pointer is a no-op.
    free(*dst);
    *dst = p;
    return true;
}

// Converts to UTF-8 first, then behaves like the std::string overload.
bool CopyText(char **dst, const wxString &s)
{
    return CopyText(dst, ToUtf8(s));
}

/* The name of the attribute stored in member, and its default (0 when it
 * has none above 0). */
template <typename T>
std::string AttributeOf(const QoaCore::XMLObject &owner, const T &member, long long *def = nullptr)
{
    // Stays "?" when no attribute of owner is stored at the address of member; it is used only to
    // name the attribute in a warning.
    std::string name = "?";
    // Matches by the member's address, so member must be a reference into owner itself and not a
    // copy. When several entries match, the last one visited wins.
    owner.EnumAttributes([&](const QoaCore::XMLAttributeInfo &a) {
        if (a.member == &member) {
            if (def)
                *def = a.defaultValue > 0 ? static_cast<long long>(a.defaultValue) : 0;
            // The name is set on every match, so it ends up with the last matching attribute's
            // name.
            name = ToUtf8(wxString(a.name));
        }
    });
    return name;
}

/* A count, capacity or time of the record from a signed attribute: a
 * negative value would wrap to a huge one, which would cost memory or
 * threads, or never come; it takes the attribute's default with a warning,
 * as a value that does not parse does. */
template <typename T>
T Unsigned(const QoaCore::XMLObject &owner, const T &member)
{
    // Zero and positive values pass unchanged; only a negative value falls back to the default.
    if (member >= 0)
        return member;
    // Example: durationSecond of -5 whose attribute default is 60 logs a warning and gives 60. If
    // the default is 0 or below, the result is 0.
    long long def = 0;
    const std::string name = AttributeOf(owner, member, &def);
    TARN_LOG(4, "attribute '%s' of <%s> is negative (%lld), default %lld used", name.c_str(),
             ToUtf8(wxString(owner.GetElementName())).c_str(), static_cast<long long>(member), def);
    return static_cast<T>(def);
}

/* A size limit of the record from a signed attribute: a negative value (the
 * agent's -1) means no bound, the largest value of the record's field, as a
 * plain cast of -1 gives. Other negative values read the same way, with the
 * warning. */
template <typename R, typename T>
R NoBound(const QoaCore::XMLObject &owner, const T &member)
{
    // Example: -1 read into a uint32_t field gives 4294967295; -7 gives the same, but only after
    // the warning.
    if (member >= 0)
        return static_cast<R>(member);
    const std::string name = AttributeOf(owner, member);
    TARN_LOG(4, "attribute '%s' of <%s> is negative (%lld): no bound", name.c_str(),
             ToUtf8(wxString(owner.GetElementName())).c_str(), static_cast<long long>(member));
    // The largest value of R, whatever the negative input was.
    return std::numeric_limits<R>::max();
}

/* A copy only when the text is not empty. */
bool CopyNonEmpty(char **dst, const wxString &s)
{
    // Empty text leaves *dst untouched and counts as success, so a default already in the record
    // survives.
    return s.empty() || CopyText(dst, s);
}

// Most significant byte first: 0x01020304 is stored as 01 02 03 04.
void PutBe32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The high 32 bits go to p[0..3] and the low 32 bits to p[4..7], giving an 8-byte big-endian
// value.
void PutBe64(unsigned char *p, uint64_t v)
{
    PutBe32(p, static_cast<uint32_t>(v >> 32));
    PutBe32(p + 4, static_cast<uint32_t>(v));
}

/* A hexadecimal digit's value; any other character counts as 0. */
int HexDigit(char c)
{
    // g_ascii_xdigit_value gives -1 for a non-hex character, which is raised to 0 here. For
    // example 'a' gives 10 and 'G' gives 0.
    return std::max(0, g_ascii_xdigit_value(c));
}

/* A level 1 to 4, else 2 (logged with `what` when a message is given). */
int32_t Level(int value, const char *what)
{
    // Example: 3 passes through, while 0 or 5 becomes 2.
    if (value >= 1 && value <= 4)
        return value;
    // A null what makes the fallback silent; the behaviour-monitoring level uses that.
    if (what)
        TARN_LOG(2, "%s out of valid range, set to default %d", what, 2);
    return 2;
}

void SetFlag(uint32_t &flags, uint32_t bit, bool on)
{
    // Sets or clears only bit and leaves the other flags as they were.
    flags = on ? (flags | bit) : (flags & ~bit);
}

/* ---- profile ---- */
void ConvertFileChoice(const CAmVmConfig &vm, const CAmConfig &p, tarn_am_config *c, bool &ok)
{
    // Values 1 and 3 select processing of all files, and only 3 also copies the guest's extension
    // list. Any other value selects active scanning by true file type. Each branch clears the
    // flags the other branch sets, so the two modes never coexist.
    if (p.filesToScan == 1 || p.filesToScan == 3) {
        c->flags &= ~(SFLAG_ACTIVE_SCAN | SFLAG_TRUE_FILE_TYPE);
        c->flags |= SFLAG_PROCESS_ALL_FILE;
        if (p.filesToScan == 3)
            if (const wxString *items = find_items(p.scanFileExtList, vm.scanFileExtLists))
                ok = ok && CopyText(&c->extlist_Process, *items);
    } else {
        c->flags &= ~SFLAG_PROCESS_ALL_FILE;
        c->flags |= SFLAG_ACTIVE_SCAN | SFLAG_TRUE_FILE_TYPE;
    }
}

void ConvertArchives(const CAmConfig &p, tarn_am_config *c)
{
    // Only 2 and 3 pass through; every other value, including 0 and negatives, becomes mode 1.
    c->scan_mode = p.scanFilesActivity == 2 ? 2 : (p.scanFilesActivity == 3 ? 3 : 1);
    SetFlag(c->flags, SFLAG_EXTRACT_ARCHIVE, p.scanCompressed);
    /* In 64 bits: 2048 MB and more would wrap a 32-bit product. */
    int64_t bytes = static_cast<int64_t>(p.scanCompressedSmaller) * 1048576;
    // Clamped to the 32-bit field: 4096 MB gives 4294967296 bytes and is stored as INT32_MAX, and
    // a negative size is stored as 0.
    c->extract_file_size = bytes < 0 ? 0 : static_cast<int32_t>(bytes > INT32_MAX ? INT32_MAX : bytes);
    // 0 becomes 10 and a negative value becomes 0; any positive value is kept.
    c->extract_file_count =
        p.scanCompressedNumberOfFiles == 0 ? 10 : (p.scanCompressedNumberOfFiles < 0 ? 0 : p.scanCompressedNumberOfFiles);
    c->scanlayer_decompress = p.scanCompressedLayer;
}

void ConvertLists(const CAmVmConfig &vm, const CAmConfig &p, tarn_am_config *c, bool &ok)
{
    // Ties a profile's list id to the guest list it is looked up in and to the record field that
    // receives the items.
    struct ListRef {
        int id;
        const QoaCore::XMLObjectList &list;
        char **dst;
    };
    // Directory ids are looked up in the directory lists, file and process ids in the file lists,
    // and the extension id in the extension lists.
    const ListRef refs[] = {
        {p.scanDirList, vm.scanDirectoryLists, &c->scan_dir_list},
        {p.excludedScanDirList, vm.scanDirectoryLists, &c->exception_dir_list},
        {p.excludedScanFileList, vm.scanFileLists, &c->exception_file_list},
        {p.excludedScanProcessFileList, vm.scanFileLists, &c->exception_proc_list},
        {p.excludedScanFileExtList, vm.scanFileExtLists, &c->extlist_ProcessExclude},
    };
    // A zero or unknown id leaves that field as the new record had it.
    for (const ListRef &r : refs)
        if (const wxString *items = find_items(r.id, r.list))
            ok = ok && CopyText(r.dst, *items);
    c->exception_proc_wildcard_enabled = p.processWildcardExclusionEnabled ? 1 : 0;
}

void ConvertActions(const CAmConfig &p, tarn_am_config *c)
{
    // Custom actions apply only for scanAction 2. Every other value selects the active-action mode
    // in the else branch.
    if (p.scanAction == 2) {
        c->active_action_enable = 0;
        c->action_1st = static_cast<int16_t>(convert_am_action(p.scanCustomAction1));
        // The second action follows from the first: custom action 3 maps to first code 2, and
        // convert_second_action then gives kNone; custom action 4 maps to 3, which forces second
        // code 2.
        c->action_2nd = static_cast<int16_t>(convert_second_action(c->action_1st, convert_am_action(p.scanCustomAction2)));
        // Every type starts at kNone, so a type absent from the table below keeps no action.
        memset(c->action_1st_by_type, kNone, sizeof c->action_1st_by_type);
        memset(c->action_2nd_by_type, kNone, sizeof c->action_2nd_by_type);
        int generic = convert_am_action(p.scanCustomActionForGeneric);
        // Each pair is a type index and its first action. Indexes 0 and 7 share the other-threat
        // action and 2 and 3 share the virus action. A generic action of kNone is stored as
        // TARN_ACTION_NOT_SET instead.
        const std::pair<int, int> firsts[] = {
            {0, convert_am_action(p.scanCustomActionForOtherThreat)},
            {7, convert_am_action(p.scanCustomActionForOtherThreat)},
            {1, convert_am_action(p.scanCustomActionForTrojan)},
            {2, convert_am_action(p.scanCustomActionForVirus)},
            {3, convert_am_action(p.scanCustomActionForVirus)},
            {4, convert_am_action(p.scanCustomActionForSpyware)},
            {5, convert_am_action(p.scanCustomActionForPacker)},
            {6, generic == kNone ? TARN_ACTION_NOT_SET : generic},
            {16, convert_am_action(p.scanCustomActionForZentaxPattern)},
        };
        for (const auto &f : firsts)
            c->action_1st_by_type[f.first] = static_cast<uint8_t>(f.second);
        // Every second action starts as kNone, so a second action is 2 where the first is 3 and
        // stays kNone otherwise.
        for (int i = 0; i < TARN_NR_MALWARE_TYPES; ++i)
            c->action_2nd_by_type[i] =
                static_cast<uint8_t>(convert_second_action(c->action_1st_by_type[i], c->action_2nd_by_type[i]));
        // Level i of the four takes the action configured for that level.
        const int levels[TARN_NR_MIRO_LEVELS] = {p.scanCustomActionForMiroLevel1, p.scanCustomActionForMiroLevel2,
                                                 p.scanCustomActionForMiroLevel3, p.scanCustomActionForMiroLevel4};
        for (int i = 0; i < TARN_NR_MIRO_LEVELS; ++i) {
            c->action_miro_aggressive[i] = static_cast<uint8_t>(convert_am_action(levels[i]));
            // No second action is configured for these levels; only a first action of 3 yields
            // second code 2.
            c->action_2nd_miro_aggressive[i] =
                static_cast<uint8_t>(convert_second_action(c->action_miro_aggressive[i], kNone));
        }
    } else {
        // Active-action mode clears the global first and second actions. Only type 6 is written in
        // the per-type arrays; every other entry keeps what the new record held.
        c->active_action_enable = 1;
        c->action_1st = TARN_ACTION_NOT_SET;
        c->action_2nd = TARN_ACTION_NOT_SET;
        c->action_1st_by_type[6] = static_cast<uint8_t>(convert_am_action(p.scanCustomActionForGeneric));
        // Derived from the type-6 first action and whatever second action the record already held
        // there.
        c->action_2nd_by_type[6] =
            static_cast<uint8_t>(convert_second_action(c->action_1st_by_type[6], c->action_2nd_by_type[6]));
        // Level 1 gets code 2 and the other three levels are left unset.
        const uint8_t levels[TARN_NR_MIRO_LEVELS] = {2, TARN_ACTION_NOT_SET, TARN_ACTION_NOT_SET, TARN_ACTION_NOT_SET};
        memcpy(c->action_miro_aggressive, levels, sizeof levels);
        memset(c->action_2nd_miro_aggressive, kNone, sizeof c->action_2nd_miro_aggressive);
    }
}

void ConvertCpuAndOptions(const CAmConfig &p, tarn_am_config *c)
{
    int limit;
    // cpuUsage 1 gives level 1 with limit 20, 2 gives level 2 with limit 50, and any other value
    // gives level 3 with limit 100.
    if (p.cpuUsage == 1) {
        c->cpu_usage_level = 1;
        limit = 20;
    } else if (p.cpuUsage == 2) {
        c->cpu_usage_level = 2;
        limit = 50;
    } else {
        c->cpu_usage_level = 3;
        limit = 100;
    }
    /* A percentage: an out-of-range limit must not wrap in the 8-bit field. */
    if (p.cpuLimit != 0)
        limit = p.cpuLimit < 1 ? 1 : (p.cpuLimit > 100 ? 100 : p.cpuLimit);
    // A non-zero cpuLimit overrides the level's limit after clamping: 150 gives 100 and -3 gives
    // 1; 0 keeps 20, 50 or 100.
    c->cpu_limit = static_cast<uint8_t>(limit);
    c->cfg_scanole = p.scanOle ? 1 : 0;
    c->cfg_scanole_exploit = p.scanOleExploit ? 1 : 0;
    c->scanlayer_ole = p.scanOleLayer;
    c->rtscan_switch = p.scanNetworkDirectory ? 1 : 0;
    // Both action codes go through the same mapping as the custom actions, so an unknown code
    // becomes kNone.
    c->action_other = static_cast<int16_t>(convert_am_action(p.unScannableFileAction));
    c->action_generic = static_cast<int16_t>(convert_am_action(p.scanCustomActionForGeneric));
    c->cfg_MailTrap = p.enableCrestlock ? 1 : 0;
    c->cfg_spyware = p.enableSpywareScan ? 1 : 0;
    // Detection disabled gives 0. When it is enabled, a level outside 1 to 4 gives 2 with a log
    // line.
    c->cfg_miro_aggressive_level =
        p.enableMiroDetection ? Level(p.miroDetectionLevel, "GetMIRODetectionLevel") : 0;
}

void ConvertGuestSettings(const CAmVmConfig &vm, tarn_am_config *c, bool &ok)
{
    // These come from the guest document, not the profile, so every profile record of one guest
    // carries the same values.
    c->soDetectionEnabled = vm.tessalineSetting.soDetectionEnabled ? 1 : 0;
    c->soSubmissionEnabled = vm.tessalineSetting.soSubmissionEnabled ? 1 : 0;
    c->miro_rule_exclusion_enabled = vm.miroRuleSetting.ruleExclusionEnabled ? 1 : 0;
    // The same exclusion text is copied again into miro_rule_exclusion_copy by
    // ConvertBehaviourMonitoring.
    ok = ok && CopyNonEmpty(&c->miro_rule_exclusion, vm.miroRuleSetting.ruleExclusion);
    const CAmFileHashSetting &h = vm.fileHashSetting;
    // A negative size limit, such as -1, becomes UINT32_MAX here.
    c->guest_setting = NoBound<uint32_t>(h, h.maxFileHashFileSizeMB);
    c->guest_feature_bits = convert_file_hash_bits(h);
}

void ConvertLevels(const CAmConfig &p, tarn_am_config *c)
{
    // Detection is set first because the prevention check below compares against it.
    c->cfg_miro_detection_level = Level(p.detectionLevel, "GetDetectionLevel");
    // Prevention is kept only in the range 1 to the detection level. Example: detection 3 with
    // prevention 4 gives 2 and a log line, and prevention 2 is kept.
    if (p.preventionLevel >= 1 && p.preventionLevel <= c->cfg_miro_detection_level) {
        c->cfg_miro_prevention_level = p.preventionLevel;
    } else {
        c->cfg_miro_prevention_level = 2;
        TARN_LOG(2, "GetPreventionLevel out of valid range, set to default %d", 2);
    }
}

void ConvertBehaviourMonitoring(const CAmVmConfig &vm, const CAmConfig &p, tarn_am_config *c, bool &ok)
{
    // This read happens under the lock. The label is whatever the latest global conversion
    // published, or the default, and the label "EL" turns behaviour monitoring off whatever the
    // profile says.
    std::string label = cmd_convert_cpu_label();
    c->bmConfig.enabled = p.skellEnabled && label != "EL" ? 1 : 0;
    TARN_LOG(7, "[BM] CpuLabel=%s, am_config->config_id=%d, am_config->bmConfig.enabled=%d", label.c_str(),
             c->config_id, c->bmConfig.enabled);
    c->bmConfig.setting = p.skellReportEnabled ? 1 : 0;
    c->bmConfig.action = static_cast<uint32_t>(convert_am_action(p.scanCustomActionForBehaviorMonitor));
    // The action counts as set whenever the mapping gives anything other than kNone.
    c->bmConfig.action_set = c->bmConfig.action != kNone ? 1 : 0;
    // An out-of-range detection level silently becomes 2.
    c->bm_level = Level(p.bmDetectionLevel, nullptr);
    // Prevention is kept only when it is above 0 and below the detection level, and otherwise
    // equals it. Example: with level 3, prevention 2 stays 2, while 3, 5 or 0 becomes 3.
    c->bm_level_2 = p.bmPreventionLevel > 0 && p.bmPreventionLevel < c->bm_level ? p.bmPreventionLevel : c->bm_level;
    ok = ok && CopyNonEmpty(&c->miro_rule_exclusion_copy, vm.miroRuleSetting.ruleExclusion);
    const CAmBrenkSetting &bm = vm.behaviorMonitoringSetting;
    c->bmConfig.path_exclusion_enabled = bm.pathExclusionEnabled ? 1 : 0;
    ok = ok && CopyNonEmpty(&c->bmConfig.path_exclusion, bm.pathExclusion);
    // Stored as the raw report bitmap value.
    c->bm_setting_3 = static_cast<uint32_t>(bm.quenkReportBitmaps);
    c->bm_setting_2 = p.ransomwareDetection ? 1 : 0;
}

/* ---- global record ---- */
/* The proxy entry `id` of the document into an embedded proxy record (the
 * management and prevalence-service proxies). An unknown id is logged and
 * leaves no proxy. */
bool ConvertProxy(const CAmGlobalConfig &g, int id, tarn_proxy_config *proxy, bool qom)
{
    // Id 0 means no proxy is configured, which counts as success.
    if (id == 0)
        return true;
    QoaCore::CProxyConfiguration *e = g.proxyConfigurations.FindById(id);
    if (!e) {
        if (qom)
            TARN_LOG(2, "ERROR %s() invalid QOM proxy setting", "convert_global_config");
        else
            TARN_LOG(2, "ERROR %s() invalid proxy setting", "convert_global_config");
        // An unknown id is logged but still counts as success, so the conversion goes on and the
        // proxy stays disabled.
        return true;
    }
    // The proxy is marked enabled before the host copy. If that copy fails, the caller drops the
    // whole record.
    proxy->enable = 1;
    proxy->port = e->GetPort();
    proxy->kind = e->GetType();
    if (!CopyText(&proxy->addr, e->GetHost()))
        return false;
    // Without a user name no credentials are copied and authentication stays off.
    if (e->GetUser().empty())
        return true;
    proxy->auth_enable = 1;
    // The password is copied only after the user name copy has succeeded.
    return CopyText(&proxy->user, e->GetUser()) && CopyText(&proxy->pass, e->GetPassword());
}

uint64_t FeatureBits(const QoaCore::CFeatures &features)
{
    // Names must match exactly, including case. Unknown names are ignored, and a name given twice
    // sets the same bit twice, which changes nothing.
    static const std::pair<const char *, uint64_t> kBits[] = {
        {"AC", TARN_FEATURE_AC},     {"AM", TARN_FEATURE_AM},   {"DPI", TARN_FEATURE_DPI},
        {"FW", TARN_FEATURE_FW},     {"ICAP", TARN_FEATURE_ICAP}, {"IM", TARN_FEATURE_IM},
        {"LI", TARN_FEATURE_LI},     {"RELAY", TARN_FEATURE_RELAY}, {"SAP", TARN_FEATURE_SAP},
        {"HBX", TARN_FEATURE_HBX},   {"SENSOR", TARN_FEATURE_SENSOR}};
    std::vector<std::string> names;
    // Only features whose state is 1 are listed.
    get_active_features(features, names);
    uint64_t word = 0;
    for (const std::string &n : names)
        for (const auto &b : kBits)
            if (n == b.first)
                word |= b.second;
    return word;
}

/* Builds both lists' entries and writes the two files. */
bool ConvertSuspiciousObjects(const CAmGlobalConfig &g, int *changed)
{
    const CAmSuspiciousObjects &list = g.suspiciousObjects;
    const size_t total = list.Count();
    // The first pass counts the entries with sourceType 0, so their list can take the front of the
    // one block and the others follow it.
    TARN_LOG(5, "[%s] Total SuspiciousObjects entries is %d", "convert_bramble_list_config", static_cast<int>(total));
    size_t n_cdf = 0;
    for (size_t i = 0; i < total; ++i)
        if (static_cast<const CAmSuspiciousObject *>(list.Item(i))->sourceType == 0)
            ++n_cdf;
    /* One block for both lists. A list cut short by a memory fault would
     * replace the good files, so the conversion fails instead. */
    unsigned char *block = nullptr;
    // With no entries the block stays null, and both lists are written with count 0, which removes
    // any existing list file.
    if (total) {
        block = static_cast<unsigned char *>(tarn_records_malloc(total * TARN_BRAMBLE_ENTRY_SIZE));
        if (!block) {
            TARN_LOG(3, "[%s] Memory allocation for entry failed, %s(%d)", "convert_bramble_list_config",
                     strerror(ENOMEM), ENOMEM);
            return false;
        }
    }
    // Layout example: with 5 entries, 2 of them sourceType 0, the first list starts at offset 0
    // and the second at 2 * TARN_BRAMBLE_ENTRY_SIZE.
    unsigned char *cdf = block, *udf = block ? block + n_cdf * TARN_BRAMBLE_ENTRY_SIZE : nullptr;
    size_t ic = 0, iu = 0;
    for (size_t i = 0; i < total; ++i) {
        const auto *o = static_cast<const CAmSuspiciousObject *>(list.Item(i));
        // Each entry goes to the next free slot of its own list, keeping the document's order
        // within each list.
        unsigned char *e = o->sourceType == 0 ? cdf + (ic++) * TARN_BRAMBLE_ENTRY_SIZE
                                              : udf + (iu++) * TARN_BRAMBLE_ENTRY_SIZE;
        convert_bramble_entry(*o, e);
        // Checking the level-7 bit first avoids building three UTF-8 strings for each entry when
        // that level is not logged.
        if (__atomic_load_n(&tarn_log_mask, __ATOMIC_RELAXED) & (1 << 7))
            TARN_LOG(7, "[%s] RuleName=%s FilterCRC=%s, SHA1=%s, DetectedAction=%d, SourceType=%d, ExpireTime=%lld",
                     "convert_bramble_list_config", ToUtf8(o->ruleName).c_str(), ToUtf8(o->filterCRC).c_str(),
                     ToUtf8(o->sha1).c_str(), o->detectedAction, o->sourceType, o->expireTime);
    }
    /* A file that cannot be written is logged and keeps its old content. */
    write_bramble_list_data(TARN_BRAMBLE_CDF_TMP_FILE, TARN_BRAMBLE_CDF_FILE, cdf, ic, changed);
    // The results of both writes are ignored. changed becomes 1 when either file is replaced or
    // removed.
    write_bramble_list_data(TARN_BRAMBLE_UDF_TMP_FILE, TARN_BRAMBLE_UDF_FILE, udf, iu, changed);
    // Freed only after both writes, since cdf and udf point into this block.
    free(block);
    return true;
}

bool ConvertIdentity(const CAmGlobalConfig &g, tarn_global_config *r)
{
    // The ids are cast to 32 bits unsigned, so a negative id wraps.
    r->agent_hardening = g.agentHardening ? 1 : 0;
    r->host_id = static_cast<uint32_t>(g.hostId);
    r->tenant_id = static_cast<uint32_t>(g.tenantId);
    // Stops at the first copy that fails and returns false; the fields after it are left as they
    // were.
    return CopyText(&r->agent_harden_password, g.agentHardenPassword) && CopyText(&r->qom_guid, g.qomGUID) &&
           CopyText(&r->agent_guid, g.agentGUID) && CopyText(&r->database_key, g.databaseKey) &&
           CopyText(&r->agent_version, g.agentVersion) && CopyText(&r->host_guid, g.hostGuid) &&
           CopyText(&r->host_name, g.hostName) && CopyText(&r->tenant_guid, g.tenantGuid) &&
           CopyText(&r->tenant_name, g.tenantName) && CopyText(&r->company_id, g.companyId);
}

bool ConvertCloudScan(const CAmGlobalConfig &g, tarn_global_config *r)
{
    const CAmPELKSetting &p = g.pelkSetting;
    r->global_server_enable = p.useGlobalScanServer ? 1 : 0;
    r->pelk_enable = p.nimbleScanEnabled ? 1 : 0;
    // The global server text is copied only when that server is in use and named; otherwise the
    // field stays as allocated.
    if (p.useGlobalScanServer && !p.globalScanServer.empty()) {
        r->pelk_global_server = tarn_records_strdup(ToUtf8(p.globalScanServer).c_str());
        if (!r->pelk_global_server) {
            TARN_LOG(2, "strdup() pelk_global_server failed\n");
            return false;
        }
    }
    // Empty server text leaves the server list untouched and returns 0.
    int rc = parse_pelk_servers(r, ToUtf8(p.nimbleScanServers).c_str());
    if (rc != 0) {
        TARN_LOG(2, "convert_pelk_servers() failed: %d\n", rc);
        return false;
    }
    return true;
}

/* The command time-out of the watchdog: the module option first. A value
 * below 1 would put every command thread over the time-out at once. */
void SetCommandTimeout(const CAmGlobalConfig &g, tarn_global_config *r)
{
    // The record keeps the document's raw value, even when the effective time-out below comes from
    // elsewhere.
    r->timeout_qoam_command_channel = static_cast<uint32_t>(g.timeoutQoamCommandChannel);
    // A non-zero module option wins. Otherwise a document value of 1 or more is used, else 600.
    // Example: option 0 and document 0 give 600, and option 0 with document 30 gives 30.
    uint32_t timeout = custom_ipc_conn_timeout;
    if (timeout == 0)
        timeout = g.timeoutQoamCommandChannel >= 1 ? static_cast<uint32_t>(g.timeoutQoamCommandChannel) : 600;
    // A relaxed atomic store: readers pick up the new time-out on their next load, with no
    // ordering against other fields.
    __atomic_store_n(&tarn_ipc_conn_timeout, timeout, __ATOMIC_RELAXED);
}

bool ConvertTail(const CAmGlobalConfig &g, tarn_global_config *r)
{
    // An invalid thread-pool mode becomes 0 and an invalid event-source mode becomes -1.
    r->thread_pool_mode = tarn_thread_pool_mode_valid(g.threadPoolMode) ? g.threadPoolMode : 0;
    r->event_source_mode = tarn_event_source_mode_valid(g.eventSourceMode) ? g.eventSourceMode : -1;
    // Each record field is paired with its document text. The loop stops at the first copy that
    // fails.
    const std::pair<char **, const wxString *> pmq[] = {
        {&r->pmq_host_guid, &g.pmqHostGUID},       {&r->pmq_tenant_guid, &g.pmqTenantGUID},
        {&r->pmq_inv_url, &g.pmqInvUrl},           {&r->pmq_hardcode_device_key, &g.pmqHardcodeDeviceKey},
        {&r->pmq_device_key, &g.pmqDeviceKey},     {&r->pmq_backend_url, &g.pmqBackendUrl},
        {&r->pmq_device_id, &g.pmqDeviceID},       {&r->pmq_server_key, &g.pmqServerKey}};
    for (const auto &t : pmq)
        if (!CopyText(t.first, *t.second))
            return false;
    const CFastTrackSetting &ft = g.fastTrackSetting;
    if (!CopyText(&r->fast_track_status, ft.status))
        return false;
    // Negative times take their attribute's default through Unsigned, then widen to 64 bits.
    r->fast_track_duration = static_cast<uint64_t>(Unsigned(ft, ft.durationSecond));
    r->fast_track_upload_interval = static_cast<uint64_t>(Unsigned(ft, ft.uploadIntervalSecond));
    r->fast_track_start_time = static_cast<uint64_t>(Unsigned(ft, ft.startTime));

    // An empty document label falls back to the same default the stored label starts with.
    std::string label = g.cpuUsage.empty() ? std::string(kDefaultCpuLabel) : ToUtf8(g.cpuUsage);
    if (!CopyText(&r->cpu_label, label))
        return false;
    // "EL" and "L" have their own levels; every other label, including the default, maps to
    // TARN_CPU_LABEL_LEVEL_OTHER.
    r->cpu_usage_level = label == "EL" ? TARN_CPU_LABEL_LEVEL_EL
                                       : (label == "L" ? TARN_CPU_LABEL_LEVEL_L : TARN_CPU_LABEL_LEVEL_OTHER);
    // Published once the record's own copy succeeded. Every profile conversion after this point
    // reads the new label.
    SetCpuLabel(label);
    TARN_LOG(7, "copy global cpu usage to cpuLabel = %s  ", label.c_str());

    r->pmq_is_spc = g.pmqIsSPC ? 1 : 0;
    r->hyper_sensitive_mode_enabled = g.hyperSensitiveModeSetting.hyperSensitiveModeEnabled ? 1 : 0;
    r->suspicious_trigger_type = static_cast<uint32_t>(g.hyperSensitiveModeSetting.suspiciousTriggerType);
    // The last four texts are copied in order, and the first failure ends the chain with false.
    return CopyText(&r->skip_fs_type_list_rt_scan, g.scanOptionSetting.skipFileSystemTypeListForRTScan) &&
           CopyText(&r->sys_root_ca, g.sysRootCA) && CopyText(&r->filter_driver_ver, g.filterDriverVer) &&
           CopyText(&r->vfs_filter_driver_ver, g.vfsFilterDriverVer);
}

/* ---- guest record ---- */
bool ConvertSensorAndExclusions(const CAmVmConfig &vm, tarn_vm_config *r)
{
    // Each flag is stored as 1 or 0. The two mode values are copied without a range check.
    const CSensorDataSetting &s = vm.sensorDataSetting;
    r->sensor.enabled = s.sensorIndicatorEnabled ? 1 : 0;
    r->sensor.activity_enabled = s.sensorActivityEnabled ? 1 : 0;
    r->sensor.all_file_hashes = s.calculateAllFileHashesEnabled ? 1 : 0;
    r->sensor.activity_data_format = s.activityDataFormat;
    r->sensor.activity_debug_mode = s.activityDebugMode;
    r->sensor.p9_udso_enabled = s.p9UdsoEnabled ? 1 : 0;
    r->sensor.h4zt_ioc_enabled = s.h4ztIocEnabled ? 1 : 0;
    r->sensor.file_chmod_event = s.fileChmodEventEnabled ? 1 : 0;
    r->sensor.file_delete_event = s.fileDeleteEventEnabled ? 1 : 0;
    r->sensor.file_types_all = s.fileTypesAllSupported ? 1 : 0;
    // The override text is copied even when empty, unlike the CopyNonEmpty fields of the profiles.
    if (!CopyText(&r->sensor.filtering_rules, s.filteringRulesOverride))
        return false;

    const CAmKernelExclusionHiddenSetting &k = vm.kernelExclusionHiddenSetting;
    // All six exclusion texts are copied in order, and the first failure returns false.
    if (!CopyText(&r->kernel_exclude_folder, k.kenelExcludeFolder) ||
        !CopyText(&r->kernel_exclude_file, k.kenelExcludeFile) ||
        !CopyText(&r->kernel_exclude_process, k.excludeProcess) ||
        !CopyText(&r->kernel_exclude_folder_all, k.excludeFolderAll) ||
        !CopyText(&r->kernel_exclude_file_all, k.excludeFileAll) ||
        !CopyText(&r->kernel_exclude_process_all, k.excludeProcessAll))
        return false;
    // Logged after the copies, so the lines show the texts the record now holds.
    TARN_LOG(6, "folder kernel_exclusion: %s", r->kernel_exclude_folder);
    TARN_LOG(6, "file kernel_exclusion: %s", r->kernel_exclude_file);
    TARN_LOG(6, "process kernel_exclusion: %s", r->kernel_exclude_process);
    TARN_LOG(6, "folder kernel_exclusion for all: %s", r->kernel_exclude_folder_all);
    TARN_LOG(6, "file kernel_exclusion for all: %s", r->kernel_exclude_file_all);
    TARN_LOG(6, "process kernel_exclusion for all: %s", r->kernel_exclude_process_all);
    r->xdrWaveFieldsEnabled = vm.xdrWaveFieldsEnabledLevel;
    // A negative threshold takes its attribute's default.
    r->processChainInfoSizeThresholdKB = static_cast<uint32_t>(Unsigned(vm, vm.processChainInfoSizeThresholdInKb));
    return true;
}

/* Tells the scan-result cache which policy serves each scan kind. */
void ConfigureScanCache(const char *vm_id, const CAmVmConfig &vm, const CAmAssignment &a, const std::string &normal)
{
    // Each assignment type takes its own policy from the guest's policy assignment.
    const CAmScanCachePolicyAssignment &pa = vm.scanCachePolicyAssignment;
    // Any other assignment type keeps kind 4 with policy 0.
    int kind = 4;
    uint32_t policy = 0;
    switch (a.antiMalwareType) {
    case 0:
        kind = SCANCACHE_TYPE_AM_RT;
        policy = static_cast<uint32_t>(pa.amRealTime);
        break;
    case 1:
        kind = SCANCACHE_TYPE_AM;
        policy = static_cast<uint32_t>(pa.amOnDemand);
        break;
    case 2:
        kind = SCANCACHE_TYPE_AM_S;
        policy = static_cast<uint32_t>(pa.amScheduled);
        break;
    default:
        break;
    }
    // normal is the profile's normalised text from normalise_am_config, passed with the guest's
    // tenant id.
    scancache_vm_cfg_set(vm_id, static_cast<scancache_type_t>(kind), policy, static_cast<uint32_t>(vm.tenantId),
                         normal.c_str());
}

} // namespace

/* ---- tables ---- */
int convert_am_action(int code)
{
    // Unlisted codes, including 0 and negatives, map to kNone.
    switch (code) {
    case 1:
        return 25;
    case 2:
        return 4;
    case 3:
        return 2;
    case 4:
        return 3;
    case 5:
        return 0;
    default:
        return kNone;
    }
}

// A first action of 2, 4 or 0 allows no second action, and a first action of 3 always gets second
// code 2; any other first keeps the given second.
int convert_second_action(int first, int second)
{
    if (first == 2 || first == 4 || first == 0)
        return kNone;
    if (first == 3)
        return 2;
    return second;
}

uint8_t convert_file_hash_bits(const CAmFileHashSetting &h)
{
    // The four flags are OR'd together and cut to 8 bits.
    return static_cast<uint8_t>((h.fileHashCalculationEnabled ? TARN_HASH_CAL_ENABLED : 0) |
                                (h.fileHashTypeMD5Enabled ? TARN_HASH_MD5_ENABLED : 0) |
                                (h.fileHashTypeSHA1Enabled ? TARN_HASH_SHA1_ENABLED : 0) |
                                (h.fileHashTypeSHA256Enabled ? TARN_HASH_SHA256_ENABLED : 0));
}

std::string cmd_convert_cpu_label()
{
    // Returns a copy made under the lock, so the caller never holds a reference to the shared
    // string.
    std::lock_guard<std::mutex> g(g_cpu_label_mu);
    return g_cpu_label;
}

/* ---- lists of identified elements ---- */
QoaCore::CIdObject *find_idobject(int id, const QoaCore::XMLObjectList &list)
{
    // Linear search that returns the first child with the id. Children that are not CIdObject are
    // skipped.
    for (QoaCore::XMLObject *o : list.Children()) {
        auto *item = dynamic_cast<QoaCore::CIdObject *>(o);
        if (item && item->GetId() == id)
            return item;
    }
    return nullptr;
}

int get_idobject_index(int id, const QoaCore::XMLObjectList &list)
{
    // The index counts every child, including ones that are not CIdObject, so it matches Item(i)
    // and the profile arrays built from Children().
    const auto &items = list.Children();
    for (size_t i = 0; i < items.size(); ++i) {
        auto *item = dynamic_cast<QoaCore::CIdObject *>(items[i]);
        if (item && item->GetId() == id)
            return static_cast<int>(i);
    }
    // -1 when no child has the id.
    return -1;
}

int count_idobject(const QoaCore::XMLObjectList &list)
{
    // Every child counts, whatever its type.
    return static_cast<int>(list.Count());
}

const wxString *find_items(int id, const QoaCore::XMLObjectList &list)
{
    // Id 0 means no list is selected.
    if (id == 0)
        return nullptr;
    auto *item = dynamic_cast<QoaCore::CIdNameItemsObject *>(find_idobject(id, list));
    // Points into the list's item, so it stays valid only as long as the list does. An id naming a
    // child of another type also gives null.
    return item ? &item->GetItems() : nullptr;
}

bool get_hour_of_week(int schedule_id, const QoaCore::CSchedules &schedules, std::string &hours)
{
    QoaCore::CSchedule *s = schedules.FindById(schedule_id);
    // An unknown schedule leaves hours untouched.
    if (!s)
        return false;
    hours = ToUtf8(s->GetHourOfWeek());
    return true;
}

void get_active_features(const QoaCore::CFeatures &features, std::vector<std::string> &names)
{
    // Names are appended, so the vector is not cleared first. Only features in state 1 are added.
    for (QoaCore::XMLObject *o : features.Children()) {
        auto *f = dynamic_cast<QoaCore::CFeature *>(o);
        if (f && f->GetState() == 1)
            names.push_back(ToUtf8(f->GetName()));
    }
}

int parse_pelk_servers(tarn_global_config *config, const char *text)
{
    // A null record, or null or empty text, leaves the server list as it was and counts as
    // success.
    if (!config || !text || !*text)
        return 0;
    std::vector<std::string> pieces;
    const char *start = text;
    // Splits on every comma, keeping empty pieces between commas. Example: "a,,b," gives "a", "",
    // "b" and "" before the trailing-piece rule below.
    for (const char *p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            pieces.emplace_back(start, static_cast<size_t>(p - start));
            if (*p == '\0')
                break;
            start = p + 1;
        }
    }
    /* A trailing comma adds nothing. */
    if (pieces.size() > 1 && pieces.back().empty())
        pieces.pop_back();
    // One slot more than the pieces; calloc leaves that last slot null.
    auto **servers = static_cast<char **>(tarn_records_calloc(pieces.size() + 1, sizeof(char *)));
    if (!servers)
        return -1;
    for (size_t i = 0; i < pieces.size(); ++i) {
        servers[i] = tarn_records_strdup(pieces[i].c_str());
        // A failed copy frees everything built so far and returns -1, with the record's list
        // untouched.
        if (!servers[i]) {
            for (size_t j = 0; j < i; ++j)
                free(servers[j]);
            free(servers);
            return -1;
        }
    }
    // The old list is freed only after the new one is fully built, so a failure keeps the old
    // servers.
    if (config->pelk_servers) {
        for (int32_t i = 0; i < config->n_pelk_server; ++i)
            free(config->pelk_servers[i]);
        free(config->pelk_servers);
    }
    config->pelk_servers = servers;
    config->n_pelk_server = static_cast<int32_t>(pieces.size());
    return 0;
}

/* ---- list files ---- */
void convert_bramble_entry(const CAmSuspiciousObject &o, unsigned char *e)
{
    // Zeroing first leaves the unused rule-name bytes and padding at 0.
    memset(e, 0, TARN_BRAMBLE_ENTRY_SIZE);
    std::string crc = ToUtf8(o.filterCRC);
    // The CRC text is read as hexadecimal. Text with no hex digits gives 0, and only the low 32
    // bits of a longer value are kept.
    PutBe32(e + TARN_BRAMBLE_OFF_FILTER_CRC, static_cast<uint32_t>(strtoull(crc.c_str(), nullptr, 16)));
    PutBe32(e + TARN_BRAMBLE_OFF_SOURCE_TYPE, static_cast<uint32_t>(o.sourceType));
    PutBe32(e + TARN_BRAMBLE_OFF_ACTION, static_cast<uint32_t>(convert_am_action(o.detectedAction)));
    // A negative expiry time is stored as its two's-complement bit pattern.
    PutBe64(e + TARN_BRAMBLE_OFF_EXPIRE_TIME, static_cast<uint64_t>(o.expireTime));
    std::string sha1 = ToUtf8(o.sha1);
    // Two characters make one byte. A short text pads the rest with zero bytes, and non-hex
    // characters count as 0. Example: "ab" gives a first byte of 0xAB and zeros after it.
    for (size_t i = 0; i < TARN_BRAMBLE_SHA1_SIZE; ++i) {
        int hi = 2 * i < sha1.size() ? HexDigit(sha1[2 * i]) : 0;
        int lo = 2 * i + 1 < sha1.size() ? HexDigit(sha1[2 * i + 1]) : 0;
        e[TARN_BRAMBLE_OFF_SHA1 + i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    std::string name = ToUtf8(o.ruleName);
    // The name is cut to the field size, and a name that fills the field has no terminating zero.
    memcpy(e + TARN_BRAMBLE_OFF_RULE_NAME, name.data(), std::min<size_t>(name.size(), TARN_BRAMBLE_RULE_NAME_SIZE));
}

namespace {

/* The list at path opened for reading through the daemon's opener; null
 * when the name holds nothing (*exists false) or something that is not the
 * daemon's own list (*exists true: it is then replaced, never kept). */
FILE *OpenList(tarn_file_id id, const char *path, bool *exists)
{
    tarn_verdict v;
    // tarn_open_daemon_file reports in v why an open failed.
    const int fd = tarn_open_daemon_file(id, path, &v);
    *exists = fd >= 0 || !(v.fault == tarn_fault::missing && v.itself);
    FILE *f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    // If fdopen fails, the descriptor is closed here, since no FILE owns it.
    if (!f && fd >= 0)
        close(fd);
    return f;
}

/* The row of a list file by its name: the user-defined list's, else the
 * other's (both are read alike). */
tarn_file_id ListRow(const char *path)
{
    // Only the part after the last slash is compared, so a final path in any directory is
    // recognised.
    const char *slash = strrchr(path, '/');
    // Both names are opened under the final path's row, so the temporary file is read under the
    // same rules as the list it would replace.
    return strcmp(slash ? slash + 1 : path, TARN_BRAMBLE_UDF_FILE) == 0 ? tarn_file_id::udf_list
                                                                         : tarn_file_id::cdf_list;
}

/* 1 when the two files hold the same bytes (both missing counts as equal;
 * anything but the daemon's own list at the final name differs, so it is
 * replaced). The temporary one is the daemon's, just written. */
bool SameFile(const char *tmp, const char *final_path)
{
    bool ea = false, eb = false;
    const tarn_file_id id = ListRow(final_path);
    FILE *fa = OpenList(id, tmp, &ea);
    FILE *fb = OpenList(id, final_path, &eb);
    bool same;
    if (!fa || !fb) {
        // When either side is not open, the files are equal only when both are absent. One
        // missing, or an unreadable final file, counts as different.
        same = !ea && !eb;
    } else {
        same = true;
        char ba[1024], bb[1024];
        for (;;) {
            // Both files are read in 1024-byte chunks. Chunks of different length or content end
            // the loop as different.
            size_t na = fread(ba, 1, sizeof ba, fa);
            size_t nb = fread(bb, 1, sizeof bb, fb);
            if (na != nb || memcmp(ba, bb, na) != 0) {
                same = false;
                break;
            }
            // A short chunk of equal length means both files ended together. Example: two
            // 1500-byte copies compare 1024 and then 476 bytes.
            if (na < sizeof ba)
                break;
        }
    }
    if (fa)
        fclose(fa);
    if (fb)
        fclose(fb);
    return same;
}

int WriteFailed(const char *what, const char *path, FILE *f, int err)
{
    // Logs the failed step, closes the file if one is open, removes the partial temporary file,
    // and returns the negative error code.
    TARN_LOG(3, "[%s] %s %s failed: %s(%d)", "write_bramble_list_data", what, path, strerror(err), err);
    if (f)
        fclose(f);
    TARN_LOG(3, "[%s] Write %s failed, delete it.", "write_bramble_list_data", path);
    unlink(path);
    return -err;
}

} // namespace

int write_bramble_list_data(const char *tmp_path, const char *final_path, const unsigned char *entries, size_t count,
                            int *changed)
{
    // Without both paths nothing is touched.
    if (!tmp_path || !final_path)
        return -EINVAL;
    // A leftover temporary file is removed first, since opening with "wbx" refuses an existing
    // name.
    unlink(tmp_path);
    // With no entries, no temporary file is written. The comparison below then sees a missing
    // temporary file, and so matches only when the final file is missing too.
    if (count) {
        /* Created afresh: a link planted at the temporary name is not followed. */
        FILE *f = QoaCore::qoFopen(tmp_path, "wbx");
        if (!f)
            return WriteFailed("Open file", tmp_path, nullptr, errno ? errno : EIO);
        unsigned char hdr[TARN_BRAMBLE_COUNT_SIZE];
        // The file starts with the entry count in big-endian form, followed by the fixed-size
        // entries.
        PutBe32(hdr, static_cast<uint32_t>(count));
        if (fwrite(hdr, 1, sizeof hdr, f) != sizeof hdr)
            return WriteFailed("Write count to file", tmp_path, f, errno ? errno : EIO);
        if (fwrite(entries, TARN_BRAMBLE_ENTRY_SIZE, count, f) != count)
            return WriteFailed("Write entry to file", tmp_path, f, errno ? errno : EIO);
        /* On disk before the rename: a crash must not leave a cut list under the final name. */
        if (fflush(f) != 0 || fsync(fileno(f)) != 0)
            return WriteFailed("Write entry to file", tmp_path, f, errno ? errno : EIO);
        if (fclose(f) != 0)
            return WriteFailed("Write entry to file", tmp_path, nullptr, errno ? errno : EIO);
    }
    // Identical content leaves the final file alone, removes the temporary copy and leaves
    // *changed as it was.
    if (SameFile(tmp_path, final_path)) {
        TARN_LOG(5, "[%s] Write %d entries successfully, but no update", "write_bramble_list_data",
                 static_cast<int>(count));
        unlink(tmp_path);
        return 0;
    }
    // *changed is only ever set to 1, so the caller must clear it beforehand.
    if (changed)
        *changed = 1;
    TARN_LOG(5, "[%s] Write %d entries successfully, move %s to %s", "write_bramble_list_data",
             static_cast<int>(count), tmp_path, final_path);
    // An empty list removes the final file instead of renaming anything onto it.
    if (count == 0) {
        unlink(tmp_path);
        unlink(final_path);
        return 0;
    }
    if (rename(tmp_path, final_path) != 0) {
        int err = errno;
        TARN_LOG(3, "[%s] Move %s to %s failed: %s(%d)", "write_bramble_list_data", tmp_path, final_path,
                 strerror(err), err);
        // A failed rename leaves the old final file and removes the new copy.
        unlink(tmp_path);
        return -err;
    }
    // Syncs the directory so the rename itself reaches the disk. Its result is ignored, because
    // the file is already in place.
    cmd_sync_folder_of(final_path);
    return 0;
}

bool cmd_sync_folder_of(const char *path)
{
    const char *slash = path ? strrchr(path, '/') : nullptr;
    // Examples: "list" gives ".", "/list" gives "/", and "/a/b/list" gives "/a/b".
    const std::string folder = !slash ? std::string(".") : slash == path ? std::string("/") : std::string(path, slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && fsync(fd) == 0;
    if (!ok)
        TARN_LOG(4, "[AMCMDIPC] could not sync folder %s: %s(%d)", folder.c_str(), strerror(errno), errno);
    if (fd >= 0)
        close(fd);
    return ok;
}

/* ---- profiles and guests ---- */
tarn_am_config *convert_am_config(const CAmVmConfig &vm, const CAmConfig &p)
{
    // A fresh record for each profile, so every field not set below keeps what this allocator
    // gives.
    tarn_am_config *c = tarn_event_new_am_config();
    if (!c) {
        TARN_LOG(2, "tarn_event_new_am_config() failed\n");
        return nullptr;
    }
    // Shared by the helpers that copy text. Once a copy fails, the later copies are skipped and
    // the record is dropped.
    bool ok = true;
    // Set first, because ConvertBehaviourMonitoring logs it.
    c->config_id = p.GetId();
    ConvertFileChoice(vm, p, c, ok);
    ConvertArchives(p, c);
    ConvertLists(vm, p, c, ok);
    ConvertActions(p, c);
    ConvertCpuAndOptions(p, c);
    ConvertGuestSettings(vm, c, ok);
    // Comes after ConvertActions and ConvertCpuAndOptions, and only reads the profile, so its
    // place in the order does not affect them.
    ConvertLevels(p, c);
    ConvertBehaviourMonitoring(vm, p, c, ok);
    // Any failed copy drops the whole record, so no half-filled profile is returned.
    if (!ok) {
        tarn_event_free_am_config(c);
        return nullptr;
    }
    return c;
}

int convert_am_assignment(const CAmVmConfig &vm, const CAmAssignment &a, tarn_am_assignment *block, int *priorities)
{
    int index = get_idobject_index(a.antiMalwareId, vm.antiMalwares);
    /* Indexes above the 8-bit range are refused by the caller. */
    int8_t ix = index >= 0 && index < CMD_CONVERT_MAX_PROFILES ? static_cast<int8_t>(index) : int8_t(-1);
    // Type 2 fills the scheduled index and type 1 the manual one, and a later assignment of the
    // same type overwrites an earlier one. Type 0 fills each hour of the week, and unknown types
    // change nothing.
    switch (a.antiMalwareType) {
    case 2:
        block->schedule_scan_index = ix;
        return 0;
    case 1:
        block->manual_scan_index = ix;
        return 0;
    case 0: {
        std::string hours;
        // A real-time assignment with an unknown schedule fails the whole guest conversion.
        if (!get_hour_of_week(a.antiMalwareRealTimeScheduleId, vm.schedules, hours)) {
            TARN_LOG(2, "get_hour_of_week() failed\n");
            return -1;
        }
        for (size_t h = 0; h < TARN_HOURS_PER_WEEK; ++h) {
            // Any character other than '0' marks the hour active. A string shorter than a week
            // leaves the remaining hours inactive.
            char ch = h < hours.size() ? hours[h] : '0';
            // A lower priority number wins, and a tie keeps the earlier assignment. Example:
            // priority 5 claims an hour, a later 3 takes it over, and a later 5 does not.
            if (ch != '0' && priorities[h] > a.antiMalwareRealTimePriority) {
                block->realtime_scan_index[h] = ix;
                priorities[h] = a.antiMalwareRealTimePriority;
            }
        }
        return 0;
    }
    default:
        return 0;
    }
}

int compact_vm_config(tarn_vm_config *config)
{
    if (!config)
        return 0;
    // The helper only reads the record's count and indexes, so it works on any record built by
    // convert_vm_config.
    const int n = config->n_am_config;
    tarn_am_assignment &a = config->am_assignment;
    std::vector<int> refs(static_cast<size_t>(n > 0 ? n : 0), 0);
    auto count = [&](int8_t ix) {
        // Read as unsigned so -1 becomes 255, which means no profile; indexes at or beyond n are
        // ignored too.
        int v = static_cast<uint8_t>(ix);
        if (v != 255 && v < n)
            ++refs[static_cast<size_t>(v)];
    };
    count(a.schedule_scan_index);
    count(a.manual_scan_index);
    for (int8_t ix : a.realtime_scan_index)
        count(ix);
    std::vector<int> renum(refs.size(), -1);
    int kept = 0;
    // Referenced profiles move down in order and unreferenced ones are freed. Example: with 3
    // profiles and references only to 0 and 2, profile 1 is freed and profile 2 becomes profile 1.
    for (int i = 0; i < n; ++i) {
        if (refs[static_cast<size_t>(i)] > 0) {
            renum[static_cast<size_t>(i)] = kept;
            config->am_config[kept++] = config->am_config[i];
        } else {
            tarn_event_free_am_config(config->am_config[i]);
        }
    }
    // Clearing the slots left free at the end keeps the moved pointers from appearing twice.
    for (int i = kept; i < n; ++i)
        config->am_config[i] = nullptr;
    config->n_am_config = kept;
    auto rewrite = [&](int8_t &ix) {
        int v = static_cast<uint8_t>(ix);
        // Each index is rewritten to its new position. An index to a freed or out-of-range profile
        // becomes -1.
        ix = v != 255 && v < n && renum[static_cast<size_t>(v)] >= 0 ? static_cast<int8_t>(renum[static_cast<size_t>(v)])
                                                                    : int8_t(-1);
    };
    rewrite(a.schedule_scan_index);
    rewrite(a.manual_scan_index);
    for (int8_t &ix : a.realtime_scan_index)
        rewrite(ix);
    return 0;
}

std::string normalise_am_config(CAmConfig &profile)
{
    /* The attributes are hidden on the profile itself while it is written
     * and shown as they were afterwards: a copy of the whole profile would
     * cost more than the text. */
    const void *hidden[] = {&profile.m_Id,
                            &profile.m_Name,
                            &profile.scanFileExtList,
                            &profile.scanNetworkDirectory,
                            &profile.scanFilesActivity,
                            &profile.scanDirList,
                            &profile.excludedScanDirList,
                            &profile.excludedScanFileList,
                            &profile.excludedScanFileExtList,
                            &profile.excludedScanProcessFileList,
                            &profile.scanAction,
                            &profile.scanCustomAction1,
                            &profile.scanCustomAction2,
                            &profile.unScannableFileAction,
                            &profile.scanCustomActionForVirus,
                            &profile.scanCustomActionForTrojan,
                            &profile.scanCustomActionForPacker,
                            &profile.scanCustomActionForSpyware,
                            &profile.scanCustomActionForGeneric,
                            &profile.scanCustomActionForCookie,
                            &profile.scanCustomActionForOtherThreat,
                            &profile.cpuUsage};
    // Each attribute's earlier null state is saved, so the restore below puts back exactly what
    // was there.
    bool was_null[sizeof hidden / sizeof hidden[0]];
    for (size_t i = 0; i < sizeof hidden / sizeof hidden[0]; ++i) {
        was_null[i] = profile.IsAttributeNull(hidden[i]);
        profile.SetAttributeNull(hidden[i], true);
    }
    // The text leaves out the hidden attributes, so two profiles that differ only in them give the
    // same text.
    std::string text = profile.ToUtf8Xml();
    for (size_t i = 0; i < sizeof hidden / sizeof hidden[0]; ++i)
        profile.SetAttributeNull(hidden[i], was_null[i]);
    return text;
}

tarn_vm_config *convert_vm_config(const char *vm_id, const CAmVmConfig &vm, int from_agent)
{
    // Every child of the profile list counts, and too many profiles refuse the guest before
    // anything is allocated.
    const int n = count_idobject(vm.antiMalwares);
    if (n > CMD_CONVERT_MAX_PROFILES) {
        TARN_LOG(2, "convert_vm_config(): %d scan profiles, at most %d are supported\n", n, CMD_CONVERT_MAX_PROFILES);
        return nullptr;
    }
    // A null guest id is stored as an empty one.
    const char *id = vm_id ? vm_id : "";
    tarn_vm_config *r = tarn_event_new_vm_config(id, n);
    if (!r) {
        TARN_LOG(2, "tarn_event_new_vm_config() failed\n");
        return nullptr;
    }
    r->conf_from_agent = from_agent;
    // Frees the record along with every profile converted so far.
    auto fail = [&]() -> tarn_vm_config * {
        tarn_event_free_vm_config(r);
        return nullptr;
    };
    for (int i = 0; i < n; ++i) {
        // Profile i of the list becomes record slot i, so the indexes from get_idobject_index
        // refer to the same slots.
        r->am_config[i] = convert_am_config(vm, *static_cast<const CAmConfig *>(vm.antiMalwares.Item(i)));
        if (!r->am_config[i]) {
            TARN_LOG(2, "convert_am_config() failed\n");
            return fail();
        }
    }

    std::vector<std::string> normal_forms(static_cast<size_t>(n));
    std::vector<std::pair<const CAmAssignment *, int>> cache_kinds;
    // Every hour starts at CMD_CONVERT_NO_PRIORITY, so the first active assignment with a priority
    // below it claims that hour.
    int priorities[TARN_HOURS_PER_WEEK];
    for (int &p : priorities)
        p = CMD_CONVERT_NO_PRIORITY;
    for (QoaCore::XMLObject *o : vm.assignments.Children()) {
        const auto &a = *static_cast<const CAmAssignment *>(o);
        // The assignments work on r's shared block in document order, so later assignments
        // overwrite or outrank earlier ones.
        int rc = convert_am_assignment(vm, a, &r->am_assignment, priorities);
        if (rc != 0) {
            TARN_LOG(2, "convert_am_assignment() failed: %d\n", rc);
            return fail();
        }
        int ix = get_idobject_index(a.antiMalwareId, vm.antiMalwares);
        // An assignment naming no profile of this guest fails the whole conversion, even though
        // convert_am_assignment accepted it with -1.
        if (ix < 0 || ix > n - 1) {
            TARN_LOG(2, "Get object index failed: GetAntiMalwareId=%d, ix=%d, count=%d\n", a.antiMalwareId, ix, n);
            return fail();
        }
        if (!r->am_config[ix]) {
            TARN_LOG(2, "Invalid AmConfig found, ix=%d, count=%d\n", ix, n);
            return fail();
        }
        /* Written once per profile, however many assignments name it. */
        std::string &normal = normal_forms[static_cast<size_t>(ix)];
        // An empty string means this profile has not yet been written.
        if (normal.empty())
            normal = normalise_am_config(*static_cast<CAmConfig *>(vm.antiMalwares.Item(static_cast<size_t>(ix))));
        // Only kept here, to be applied once everything has converted.
        cache_kinds.push_back({&a, ix});
    }
    // Runs after all assignments, since only then are the referenced profiles known. normal_forms
    // keeps the profile order from before this step.
    compact_vm_config(r);
    // The sensor and exclusion texts come after compaction and before any change to the scan
    // cache.
    if (!ConvertSensorAndExclusions(vm, r))
        return fail();
    /* The scan-result cache changes only once the whole document converted:
     * a refused one leaves the running configuration as it was. */
    for (const auto &k : cache_kinds)
        ConfigureScanCache(r->vm_id, vm, *k.first, normal_forms[static_cast<size_t>(k.second)]);
    const uint32_t tenant = static_cast<uint32_t>(vm.tenantId);
    for (QoaCore::XMLObject *o : vm.scanCachePolicys.Children()) {
        const auto &p = *static_cast<const CAmScanCachePolicy *>(o);
        // Each policy is set under the guest's tenant, and a negative expiry time takes its
        // attribute's default.
        scancache_policy_set(tenant, static_cast<uint32_t>(p.GetId()), static_cast<uint32_t>(Unsigned(p, p.expiryTimeSecs)),
                             p.useUSN ? 1 : 0, ToUtf8(p.includes).c_str(), ToUtf8(p.excludes).c_str());
    }
    // The IM kind is always set, with an empty normalised text.
    scancache_vm_cfg_set(r->vm_id, SCANCACHE_TYPE_IM, static_cast<uint32_t>(vm.scanCachePolicyAssignment.im), tenant,
                         "");
    return r;
}

tarn_global_config *convert_global_config(const CAmGlobalConfig &g, int from_agent, int *list_changed)
{
    tarn_global_config *r = tarn_event_new_global_config(0);
    if (!r) {
        TARN_LOG(2, "tarn_event_new_global_config() failed\n");
        return nullptr;
    }
    auto fail = [&]() -> tarn_global_config * {
        tarn_event_free_global_config(r);
        return nullptr;
    };
    // Identity and cloud-scan texts come first, and a failure in either drops the record.
    r->conf_from_agent = static_cast<uint32_t>(from_agent);
    if (!ConvertIdentity(g, r) || !ConvertCloudScan(g, r))
        return fail();
    bool ok = true;
    // A non-zero proxy id that is not found is logged and leaves the proxy off; only a failed copy
    // fails the conversion.
    if (g.pelkSetting.nimbleScanProxyIDForGlobal != 0) {
        QoaCore::CProxyConfiguration *e = g.proxyConfigurations.FindById(g.pelkSetting.nimbleScanProxyIDForGlobal);
        if (!e) {
            TARN_LOG(2, "ERROR %s() invalid proxy setting", "convert_global_config");
        } else {
            r->proxy_enable = 1;
            r->proxy_port = static_cast<uint32_t>(e->GetPort());
            ok = CopyText(&r->proxy_addr, e->GetHost());
            if (ok && !e->GetUser().empty()) {
                r->proxy_auth_enable = 1;
                ok = CopyText(&r->proxy_auth_user, e->GetUser()) && CopyText(&r->proxy_auth_pass, e->GetPassword());
            }
        }
    }
    if (!ok)
        return fail();

    const CAmQuarantineSetting &q = g.quarantineSetting;
    // A negative size limit, such as -1, means no bound and becomes UINT32_MAX.
    r->max_quarantined_space_mb = NoBound<uint32_t>(q, q.maxQuarantinedSpaceMB);
    r->max_guest_quarantined_space_mb = NoBound<uint32_t>(q, q.maxGuestQuarantinedSpaceMB);
    r->max_quarantined_file_size_b = NoBound<uint32_t>(q, q.maxQuarantinedFileSizeBytes);
    r->enable_auto_purge_quarantined_folder = q.enableAutoPurgeQuarantinedFolder ? 1 : 0;
    const CAmScanLimitationSetting &l = g.scanLimitationSetting;
    r->max_file_scan_size_mb = NoBound<uint32_t>(l, l.maxFileScanSize);
    r->multi_thread_scan = l.multiThreadScan ? 1 : 0;
    r->multi_thread_scan_count = static_cast<uint32_t>(Unsigned(l, l.multiThreadScanCount));
    const CAmScanCacheSetting &sc = g.scanCacheSettings;
    // Only computed here; the cache is resized at the end, once the rest has succeeded.
    scancache_config_s caps = {static_cast<uint32_t>(Unsigned(sc, sc.maxEntriesIM)),
                               static_cast<uint32_t>(Unsigned(sc, sc.maxEntriesAM)),
                               static_cast<uint32_t>(Unsigned(sc, sc.maxEntriesAMRT))};
    r->max_concurrent_scans = static_cast<uint32_t>(Unsigned(sc, sc.maxConcurrentScans));
    r->disable_verify_peer = g.pelkSetting.disableVerifyPeer ? 1 : 0;

    const CAmZentaXSetting &z = g.zentaXSetting;
    r->zentax_scan_mode = z.scanEnabled ? 1 : 0;
    r->zentax_assessment_mode = z.enableZentaxAssessmentMode ? 1 : 0;
    r->zentax_white_parent_process = z.whiteParentProcessEnabled ? 1 : 0;
    r->zentax_fetch_pattern_new_auid = z.fetchPatternWithNewAuid ? 1 : 0;
    r->enable_wildcard_exclusion = g.enableWildcardExclusion ? 1 : 0;

    // Each proxy is converted in turn, and a failed copy in either, or in the server text, drops
    // the record.
    ok = ConvertProxy(g, g.qomProxyIDForGlobal, &r->qom_proxy, true) &&
         ConvertProxy(g, g.tolvanProxyIDForGlobal, &r->tolvan_proxy, false) && CopyText(&r->tolvan_server, g.tolvanServer);
    if (!ok)
        return fail();
    r->enable_tolvan_query = g.enableTolvanQuery ? 1 : 0;

    // Only active features whose names are in the table set bits.
    r->features = FeatureBits(g.features);
    r->enable_write_deferred_scan = g.scanOptionSetting.enableWriteDeferredScan ? 1 : 0;
    r->enable_im_realtime = g.enableImRealtime ? 1 : 0;
    r->enable_container_file_on_access_scan = g.enableContainerFileOnAccessScan ? 1 : 0;
    r->enable_driver_fallback = g.enableDriverFallback ? 1 : 0;
    r->pattern_ring_paused = g.patternRingPaused ? 1 : 0;

    // Also publishes the CPU label that later guest conversions read.
    if (!ConvertTail(g, r))
        return fail();
    /* The list files go last, once nothing else can fail. */
    int changed = 0;
    if (!ConvertSuspiciousObjects(g, &changed))
        return fail();
    /* Last: a failed conversion leaves the cache sizes and the time-out in
     * force. */
    scancache_cfg(&caps);
    SetCommandTimeout(g, r);
    // Only ever set to 1, so the caller clears it before the call.
    if (list_changed && changed)
        *list_changed = 1;
    return r;
}
