// Configuration store: commands 1 and 2 store the global and per-guest
// documents (the global one with its secrets encrypted) and apply them; the
// reload reads them back at daemon start and when the scan control module
// loads.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <wx/mstream.h>

#include "QoaCore/Crypt.h"
#include "QoaCore/FileUtil.h"
#include "QoaCore/Hex.h"
#include "QoaPluginAm/AmGlobalConfig.h"
#include "QoaPluginAm/AmVmConfig.h"
#include "cmdhandler/cmd_handler.h"
#include "cmdhandler/cmd_handler_config.h"
#include "cmdhandler/cmd_handler_convert.h"
#include "cmdhandler/cmd_handler_wxlog.h"
#include "tarn_agent_version.h"
#include "tarn_bramble_list.h"
#include "tarn_daemon_files.h"
#include "tarn_folder_rule.h"
#include "tarn_healthcheck.h"
#include "tarn_log.h"
#include "tarn_module_mgr.h"
#include "tarn_own_file.h"
#include "tarn_prefix.h"
#include "tarn_read_file.h"

using namespace QoaPluginAm;

namespace {

constexpr uint32_t kSelf = CMD_HANDLER_MODULE_ID;

constexpr const char *kGlobalFile = "amgblcfg.xml";
constexpr const char *kGlobalTmpFile = "amgblcfg.xml.tmp";
constexpr const char *kGuestsDir = "../guests";
constexpr const char *kGuestFile = "amvmcfg.xml";
/* A guest's document is written under this name first, then renamed. */
constexpr const char *kGuestTmpFile = "amvmcfg.xml.tmp";
constexpr const char *kCryptoPrefix = "$crypto$";
constexpr size_t kPathMax = 512;
constexpr size_t kVersionBytes = 128;
constexpr int32_t kDefaultEpsecTimeout = 570;

/* The applications, global and per guest, one at a time. Recursive: a
 * module started by the feature reaction may ask for a reload from the
 * applying thread. */
std::recursive_mutex g_config_mu;
std::recursive_mutex g_reload_mu;
/* The writing and renaming of each stored document. */
std::mutex g_global_file_mu;
std::mutex g_guest_file_mu;
/* Cloud-scan flag of the last applied global record (under g_config_mu). */
uint32_t g_cloud_scan_enabled = 0;

/* ---- secrets ---- */
struct Secret {
    const char *name;        /* in the log lines */
    wxString *value;
    void (*set)(CAmGlobalConfig &, QoaCore::CProxyConfiguration *, const wxString &);
    QoaCore::CProxyConfiguration *proxy;
    bool keep_empty;         /* an empty value stays plain */
};

/* The secrets of a document in processing order. */
std::vector<Secret> Secrets(CAmGlobalConfig &g)
{
    std::vector<Secret> out;
    for (QoaCore::XMLObject *o : g.proxyConfigurations.Children()) {
        auto *p = static_cast<QoaCore::CProxyConfiguration *>(o);
        out.push_back({"psw", &p->password,
                       [](CAmGlobalConfig &, QoaCore::CProxyConfiguration *px, const wxString &v) { px->SetPassword(v); },
                       p, true});
    }
    out.push_back({"dbKey", &g.databaseKey,
                   [](CAmGlobalConfig &c, QoaCore::CProxyConfiguration *, const wxString &v) { c.SetDatabaseKey(v); },
                   nullptr, false});
    out.push_back({"pmqHardcodeDeviceKey", &g.pmqHardcodeDeviceKey,
                   [](CAmGlobalConfig &c, QoaCore::CProxyConfiguration *, const wxString &v) {
                       c.SetPMQHardcodeDeviceKey(v);
                   },
                   nullptr, false});
    out.push_back({"pmqDeviceKey", &g.pmqDeviceKey,
                   [](CAmGlobalConfig &c, QoaCore::CProxyConfiguration *, const wxString &v) { c.SetPMQDeviceKey(v); },
                   nullptr, false});
    out.push_back({"pmqServerKey", &g.pmqServerKey,
                   [](CAmGlobalConfig &c, QoaCore::CProxyConfiguration *, const wxString &v) { c.SetPMQServerKey(v); },
                   nullptr, false});
    out.push_back({"agentHardenPassword", &g.agentHardenPassword,
                   [](CAmGlobalConfig &c, QoaCore::CProxyConfiguration *, const wxString &v) {
                       c.SetAgentHardenPassword(v);
                   },
                   nullptr, true});
    return out;
}

/* "$crypto$" + hex of the encrypted UTF-8 text; false on failure. */
bool EncryptText(const wxString &plain, wxString &stored)
{
    std::string bytes = QoaCore::ToUtf8(plain);
    wxMemoryOutputStream out;
    if (!QoaCore::Crypt_SymmKeyOp_and_Cleanse(bytes.data(), bytes.size(), out, true, false, QoaCore::kCryptAes256Gcm))
        return false;
    std::vector<unsigned char> cipher(out.GetSize());
    out.CopyTo(cipher.data(), cipher.size());
    stored = wxString(kCryptoPrefix) + QoaCore::toHexString(cipher.data(), cipher.size());
    return true;
}

bool DecryptText(const wxString &stored, wxString &plain)
{
    std::string hex = QoaCore::ToUtf8(stored).substr(strlen(kCryptoPrefix));
    std::vector<unsigned char> cipher;
    if (!QoaCore::fromHexString(hex, cipher))
        return false;
    wxMemoryOutputStream out;
    if (!QoaCore::Crypt_SymmKeyOp(cipher.data(), cipher.size(), out, false, false, QoaCore::kCryptAes256Gcm))
        return false;
    std::string text(out.GetSize(), '\0');
    out.CopyTo(text.data(), text.size());
    return QoaCore::DecodeUtf8Strict(text.data(), text.size(), plain);
}

/* What encryption changed in a document, to put the plain values back. */
struct SavedSecret {
    wxString *value;
    wxString plain;
    bool was_null;
    QoaCore::XMLObject *owner;
};

void LogKeyFileProblem(const std::string &refused);

/* The key file's path as the log names it: from the working folder. */
std::string KeyFilePath()
{
    std::string path = QoaCore::ToUtf8(QoaCore::Crypt_GetKeyFilePath());
    char cwd[PATH_MAX];
    if (!path.empty() && path[0] != '/' && getcwd(cwd, sizeof(cwd)))
        path = std::string(cwd) + "/" + path;
    return path;
}

/* The key is the daemon's own, or none is there yet (the core then lays
 * one): judged before each use, as the core reads it by name. Another
 * user's key would have the secrets enciphered with a key that user
 * chose; it is not handed to the core at all, and the secrets are kept
 * as when the key is unusable. Empty when it may be used. */
std::string KeyRefusal()
{
    const std::string path = KeyFilePath();
    const tarn_verdict v = tarn_judge_daemon_file(tarn_file_id::key, path);
    if (v.ok() || (v.fault == tarn_fault::missing && v.itself))
        return "";
    return tarn_daemon_file_why(path, v);
}

std::vector<SavedSecret> EncryptSecrets(CAmGlobalConfig &g)
{
    bool failed = false;
    std::vector<SavedSecret> saved;
    const std::string key_refused = KeyRefusal();
    for (const Secret &s : Secrets(g)) {
        if (s.keep_empty && s.value->empty())
            continue;
        wxString stored;
        if (!key_refused.empty() || !EncryptText(*s.value, stored)) {
            if (s.proxy)
                TARN_LOG(3, "[AMCMDIPC] encrypting psw failed");
            else
                TARN_LOG(3, "[AMCMDIPC] encrypting %s failed", s.name);
            failed = true;
            continue;
        }
        QoaCore::XMLObject *owner = s.proxy ? static_cast<QoaCore::XMLObject *>(s.proxy) : &g;
        saved.push_back({s.value, *s.value, owner->IsAttributeNull(s.value), owner});
        s.set(g, s.proxy, stored);
    }
    if (failed)
        LogKeyFileProblem(key_refused);
    return saved;
}

void RestoreSecrets(std::vector<SavedSecret> &saved)
{
    for (SavedSecret &s : saved) {
        *s.value = s.plain;
        s.owner->SetAttributeNull(s.value, s.was_null);
    }
}

/* One line naming the key file and why no key came of it (not the daemon's
 * own, a FIFO, a device, a damaged file), once after the secrets that
 * needed it. refused: the daemon's judgement, which names the file. */
void LogKeyFileProblem(const std::string &refused)
{
    if (!refused.empty()) {
        TARN_LOG(3, "[AMCMDIPC] the key file %s: the secrets can not be deciphered nor enciphered", refused.c_str());
        return;
    }
    const std::string problem = QoaCore::Crypt_KeyFileProblem();
    if (problem.empty())
        return;
    TARN_LOG(3, "[AMCMDIPC] the key file %s %s: the secrets can not be deciphered nor enciphered",
             tarn_shown_name(KeyFilePath()).c_str(), problem.c_str());
}

void DecryptSecrets(CAmGlobalConfig &g)
{
    bool failed = false;
    std::string key_refused;
    bool judged = false;
    for (const Secret &s : Secrets(g)) {
        if (!s.value->StartsWith(kCryptoPrefix))
            continue;
        if (!judged) {
            key_refused = KeyRefusal();
            judged = true;
        }
        wxString plain;
        if (!key_refused.empty() || !DecryptText(*s.value, plain)) {
            if (s.proxy)
                TARN_LOG(3, "[AMCMDIPC] could not decrypt psw");
            else
                TARN_LOG(3, "[AMCMDIPC] could not decrypt %s", s.name);
            failed = true;
            continue;
        }
        s.set(g, s.proxy, plain);
    }
    if (failed)
        LogKeyFileProblem(key_refused);
}

/* ---- files ---- */
/* Writes the bytes to tmp, syncs them and renames it over path; logged on
 * failure. True when the document is stored. */
bool StoreFile(const char *tmp, const char *path, const char *data, size_t len, bool global)
{
    /* Created afresh: a link planted at the temporary name is not followed
     * (and would otherwise become the stored document by the rename). */
    if (unlink(tmp) != 0 && errno != ENOENT)
        TARN_LOG(3, "[AMCMDIPC] could not remove %s: %s", tmp, strerror(errno));
    FILE *f = QoaCore::qoFopen(tmp, "wx");
    bool written = f && (len == 0 || fwrite(data, 1, len, f) == len);
    if (written && (fflush(f) != 0 || fsync(fileno(f)) != 0))
        written = false;
    if (f && fclose(f) != 0)
        written = false;
    if (!written) {
        if (global)
            TARN_LOG(3, "[AMCMDIPC] write am global cfg (%s) failed", tmp);
        else
            TARN_LOG(3, "[AMCMDIPC] write am vm cfg (%s) failed", tmp);
        /* A part written to a full disk would hold its space until the next start. */
        if (f)
            unlink(tmp);
        return false;
    }
    if (rename(tmp, path) != 0) {
        TARN_LOG(3, "[AMCMDIPC] replace cfg(%s->%s) failed", tmp, path);
        unlink(tmp);
        return false;
    }
    cmd_sync_folder_of(path);
    return true;
}

bool ParseGlobal(const char *body, size_t len, CAmGlobalConfig &g, int *rc = nullptr)
{
    const int r = g.FromXMLText(std::string_view(body ? body : "", body ? len : 0));
    if (rc)
        *rc = r;
    return r == QoaCore::XML_PARSE_OK;
}

bool ParseGuest(const char *body, size_t len, CAmVmConfig &vm, int *rc = nullptr)
{
    const int r = vm.FromXMLText(std::string_view(body ? body : "", body ? len : 0));
    if (rc)
        *rc = r;
    return r == QoaCore::XML_PARSE_OK;
}

/* Why a command's document was refused by its parse, for the log (the
 * object model's own lines are not written while a command runs). */
std::string ParseRefusal(int rc, size_t doc_len)
{
    char why[160];
    /* The scan profiles are the only list with a maximum. */
    if (rc == QoaCore::XML_PARSE_TOO_MANY_ITEMS)
        snprintf(why, sizeof why, ": it holds more than %zu scan profiles", CAmConfigs::kMaxProfiles);
    else if (rc == QoaCore::XML_PARSE_TOO_DENSE)
        snprintf(why, sizeof why, ": its objects would take more than %zu bytes",
                 QoaCore::XMLObject::DensityBound(doc_len));
    else
        why[0] = '\0';
    return why;
}

void SetEpsecTimeout(const CAmGlobalConfig &g)
{
    int32_t t = g.timeoutEpsecScanRequest < 1 ? kDefaultEpsecTimeout : g.timeoutEpsecScanRequest;
    __atomic_store_n(&timeoutEpsecScanRequest, t, __ATOMIC_RELAXED);
}

/* ---- application steps ---- */
/* Keeps the agent version; true when the version file had to change. */
bool UpdateAgentVersion(const tarn_global_config *r, bool check_file)
{
    AgentVersion *av = AgentVersion::GetInstance();
    av->SetAgentVersion(r->agent_version ? r->agent_version : "");
    if (!check_file)
        return false;
    std::string full;
    av->GetAgentFullVersionString(full);
    std::string path = TARNPrefix::GetInstance()->GetAgentVersionFilePath();
    /* Never waited on nor read endlessly: a FIFO, a device or a file that
     * is not the daemon's own there is not the same version, and is not
     * written into either (a new one is laid in its place). */
    const tarn_read_result file = tarn_read_daemon_file(tarn_file_id::agent_version, path).read;
    if (file.ok) {
        char buf[kVersionBytes + 1] = {0};
        memcpy(buf, file.content.data(), std::min(file.content.size(), kVersionBytes));
        if (strncmp(buf, full.c_str(), kVersionBytes) == 0)
            return false;
    }
    if (FILE *f = tarn_fopen_daemon_file(tarn_file_id::agent_version, path, "w")) {
        fwrite(full.c_str(), 1, full.size() + 1, f);
        fclose(f);
    } else {
        TARN_LOG(3, "[AMCMDIPC] can not write the agent version file %s",
                 tarn_own_file_refusal(path.c_str(), errno).c_str());
    }
    return true;
}

/* Sends one synchronous event from this module. The event owns the payload
 * (freed with `destructor`, free when null), also when it cannot be made.
 * The send's result; none when no event could be made. */
std::optional<int> SendSync(uint32_t dst, uint32_t id, void *payload, uint64_t size,
                            tarn_event_destructor_fn destructor = nullptr)
{
    tarn_event_t *ev = tarn_event_alloc(0);
    if (!ev) {
        if (payload)
            (destructor ? destructor : free)(payload);
        return std::nullopt;
    }
    ev->src_module_id = kSelf;
    ev->dst_module_id = dst;
    ev->event_id = id;
    ev->payload = payload;
    ev->payload_size = size;
    ev->payload_destructor = destructor;
    int rc = send_tarn_event_sync(ev);
    tarn_event_release(ev);
    return rc;
}

void NotifyNumWorkers(uint32_t count)
{
    if (count == 0) {
        TARN_LOG(6, "cmd_handler - %s() num_worker is zero. SKIP!", "notify_num_workers");
        return;
    }
    auto *p = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    if (p)
        *p = count;
    std::optional<int> rc = p ? SendSync(TARN_MODULE_ODS, TARN_EVENT_ODS_NUM_WORKERS, p, sizeof(uint32_t)) : std::nullopt;
    if (rc.value_or(-1) != 0)
        TARN_LOG(2, "cmd_handler - %s() failed: %d", "notify_num_workers", rc.value_or(-1));
}

void NotifySkipOdsFileSystem(const CAmGlobalConfig &g)
{
    const CAmScanOptionSetting &so = g.scanOptionSetting;
    char *text = nullptr;
    if (so.AttributeWasParsed(&so.skipFileSystemTypeListForOnDemandScan)) {
        std::string t = QoaCore::ToUtf8(so.skipFileSystemTypeListForOnDemandScan);
        if (t.empty() || t[0] == ':')
            t.clear();
        TARN_LOG(7, "SkipODSFileSystemType is '%s'", t.c_str());
        text = strdup(t.c_str());
        if (!text) {
            TARN_LOG(2, "cmd_handler - %s() No enough memory", "notify_skip_ODS_file_system");
            return;
        }
    } else {
        TARN_LOG(7, "No SkipODSFileSystemType attribute");
    }
    if (!SendSync(TARN_MODULE_RTSCAN, TARN_EVENT_RTSCAN_SKIP_ODS_FS, text, text ? strlen(text) + 1 : 0))
        TARN_LOG(2, "cmd_handler - %s() tarn_event_alloc() failed", "notify_skip_ODS_file_system");
}

void SendPoolModeChanged()
{
    tarn_event_t *ev = tarn_event_alloc(0);
    if (!ev) {
        TARN_LOG(2, "cmd_handler - %s() tarn_event_alloc() failed", "am_set_global_config");
        return;
    }
    ev->src_module_id = kSelf;
    ev->dst_module_id = TARN_MODULE_DAEMON;
    ev->event_id = TARN_EVENT_DAEMON_POOL_MODE_CHANGED;
    send_tarn_event_async(ev);
    tarn_event_release(ev);
    TARN_LOG(2, "cmd_handler - send event for thread pool mode change successfully");
}

/* The per-guest hash and rule settings; the text pointer is valid only
 * during the synchronous send. */
void NotifySapConfig(const CAmVmConfig &vm)
{
    const CAmFileHashSetting &h = vm.fileHashSetting;
    std::string rule = QoaCore::ToUtf8(vm.miroRuleSetting.ruleExclusion);
    auto *rec = static_cast<unsigned char *>(calloc(1, 24));
    if (!rec) {
        TARN_LOG(2, "cmd_handler - %s() No enough memory", "notify_sap_config");
        return;
    }
    rec[0] = convert_file_hash_bits(h);
    int32_t max_size = h.maxFileHashFileSizeMB;
    int32_t rule_on = vm.miroRuleSetting.ruleExclusionEnabled ? 1 : 0;
    const char *text = rule.c_str();
    memcpy(rec + 4, &max_size, 4);
    memcpy(rec + 8, &rule_on, 4);
    memcpy(rec + 16, &text, sizeof text);
    std::optional<int> rc = SendSync(TARN_MODULE_SAP, TARN_EVENT_SAP_VM_CONFIG, rec, 24);
    if (!rc)
        TARN_LOG(2, "cmd_handler - %s() tarn_event_alloc() failed", "notify_sap_config");
    else if (*rc != 0)
        TARN_LOG(2, "cmd_handler - %s() failed: %d", "notify_sap_config", *rc);
}

/* The guest identifier a command names; empty is the host. */
std::string GuestOf(const QoAmRqHdr *hdr)
{
    std::string vm(hdr->vm_id, strnlen(hdr->vm_id, sizeof(hdr->vm_id) - 1));
    return vm.empty() ? std::string(QOAM_HOST_VMID) : vm;
}

void CopyVmId(const std::string &name, QoAm_VmId &out)
{
    memset(out, 0, sizeof(QoAm_VmId));
    /* The records keep 47 characters. */
    memcpy(out, name.data(), std::min<size_t>(name.size(), TARN_VM_ID_LEN - 1));
}

} // namespace

/* ---- application ---- */
namespace {

/* Stores the document once it converted (commands 1 and 2): a refused one
 * leaves the stored document as it was. Empty for the reload. True when the
 * document is stored. */
using StoreStep = std::function<bool()>;

int ApplyGlobal(const CAmGlobalConfig &config, int *update_flag, int from_agent, const StoreStep &store)
{
    if (!should_execute_ipc_command("am_set_global_config"))
        return -1;
    std::unique_lock<std::recursive_mutex> lock(g_config_mu);
    int list_changed = 0;
    tarn_global_config *r = convert_global_config(config, from_agent, &list_changed);
    if (!r)
        return -1;
    const bool stored = !store || store();
    if (tarn_thread_pool_mode_changed(r->thread_pool_mode) && !stored) {
        /* The restarted worker would apply the document on disk, which is
         * not this one: it is applied now, in the running mode. */
        TARN_LOG(2, "cmd_handler - Thread pool mode change from %u to %u waits: the document could not be stored",
                 static_cast<unsigned>(tarn_thread_pool_mode), static_cast<unsigned>(r->thread_pool_mode));
    } else if (tarn_thread_pool_mode_changed(r->thread_pool_mode)) {
        TARN_LOG(2, "cmd_handler - Thread pool mode changed from %u to %u", static_cast<unsigned>(tarn_thread_pool_mode),
                 static_cast<unsigned>(r->thread_pool_mode));
        /* The worker restarts; the reload after it applies the document. */
        SendPoolModeChanged();
        tarn_event_free_global_config(r);
        return 0;
    }

    bool version_changed = UpdateAgentVersion(r, update_flag != nullptr);
    if (update_flag && (version_changed || r->pelk_enable != g_cloud_scan_enabled))
        *update_flag = 1;
    g_cloud_scan_enabled = r->pelk_enable;

    if (list_changed)
        am_update_pattern();

    std::vector<std::string> features;
    get_active_features(config.features, features);
    ModuleMgr::GetInstance()->ReactToActiveFeatures(features);

    NotifyNumWorkers(r->max_concurrent_scans);
    {
        /* The scan control module may load its engine from the links now. */
        cmd_handler_links_hold links;
        /* The record belongs to the event from here on. */
        SendSync(TARN_MODULE_DISPATCHER, TARN_EVENT_DISPATCHER_GLOBAL_CONFIG, r, sizeof(*r),
                 [](void *p) { tarn_event_free_global_config(static_cast<tarn_global_config *>(p)); });
    }
    NotifySkipOdsFileSystem(config);
    lock.unlock();
    DoHealthCheck();
    TARN_LOG(2, "cmd_handler - %s()", "am_set_global_config");
    return 0;
}

int ApplyVm(const QoAm_VmId &vm_id, const CAmVmConfig &config, int from_agent, const StoreStep &store)
{
    if (!should_execute_ipc_command("am_set_vm_config"))
        return -1;
    tarn_log_set_uuid(vm_id);
    std::unique_lock<std::recursive_mutex> lock(g_config_mu);
    tarn_vm_config *r = convert_vm_config(vm_id, config, from_agent);
    if (!r)
        return -1;
    if (store)
        store();
    NotifySapConfig(config);
    if (!SendSync(TARN_MODULE_DISPATCHER, TARN_EVENT_DISPATCHER_VM_CONFIG, r, sizeof(*r),
                  [](void *p) { tarn_event_free_vm_config(static_cast<tarn_vm_config *>(p)); }))
        return -1;
    lock.unlock();
    DoHealthCheck();
    TARN_LOG(6, "cmd_handler - %s('%s')", "am_set_vm_config", vm_id);
    return 0;
}

/* The document of a command body: one trailing NUL is the sender's string
 * end; a NUL anywhere else would hide what follows it from the parser. */
bool DocumentOf(const char *body, uint32_t len, const char *what, size_t &doc_len)
{
    doc_len = body ? len : 0;
    if (doc_len > 0 && body[doc_len - 1] == '\0')
        --doc_len;
    const void *nul = doc_len ? memchr(body, '\0', doc_len) : nullptr;
    if (nul) {
        TARN_LOG(3, "[AMCMDIPC] %s: the body holds a NUL at byte %zu of %u", what,
                 static_cast<size_t>(static_cast<const char *>(nul) - body), len);
        return false;
    }
    return true;
}

} // namespace

int am_set_global_config(const CAmGlobalConfig &config, int *update_flag, int from_agent)
{
    return ApplyGlobal(config, update_flag, from_agent, nullptr);
}

int am_set_vm_config(const QoAm_VmId &vm_id, const CAmVmConfig &config, int from_agent)
{
    return ApplyVm(vm_id, config, from_agent, nullptr);
}

/* ---- commands ---- */
int am_cmd_set_global_config(const QoAmRqHdr *, const char *body, uint32_t len, std::string &text)
{
    size_t doc_len = 0;
    if (!DocumentOf(body, len, __func__, doc_len))
        return -1;
    CAmGlobalConfig config;
    int parsed = 0;
    if (!ParseGlobal(body, doc_len, config, &parsed)) {
        /* The stored document stays: one holding only defaults would replace it. */
        TARN_LOG(3, "[AMCMDIPC] %s: the global configuration does not parse%s", __func__,
                 ParseRefusal(parsed, doc_len).c_str());
        return -1;
    }
    auto store = [&config] {
        std::vector<SavedSecret> saved = EncryptSecrets(config);
        std::string xml = config.ToUtf8Xml(0, true);
        RestoreSecrets(saved);
        std::lock_guard<std::mutex> g(g_global_file_mu);
        return StoreFile(kGlobalTmpFile, kGlobalFile, xml.data(), xml.size(), true);
    };
    int update = 0;
    int rc = ApplyGlobal(config, &update, 1, store);
    if (update)
        text = "UpdateComponent";
    if (rc == 0)
        SetEpsecTimeout(config);
    return rc;
}

int am_cmd_set_vm_config(const QoAmRqHdr *hdr, const char *body, uint32_t len, std::string &)
{
    std::string guest = GuestOf(hdr);
    size_t doc_len = 0;
    if (!DocumentOf(body, len, __func__, doc_len))
        return -1;
    CAmVmConfig config;
    int parsed = 0;
    if (!ParseGuest(body, doc_len, config, &parsed)) {
        TARN_LOG(3, "[AMCMDIPC] %s('%s'): the guest configuration does not parse%s", __func__, guest.c_str(),
                 ParseRefusal(parsed, doc_len).c_str());
        return -1;
    }
    auto store = [&] {
        char tmp[kPathMax], path[kPathMax];
        int n1 = snprintf(tmp, sizeof tmp, "%s/%s/%s", kGuestsDir, guest.c_str(), kGuestTmpFile);
        int n2 = snprintf(path, sizeof path, "%s/%s/%s", kGuestsDir, guest.c_str(), kGuestFile);
        if (n1 < 0 || n2 < 0 || static_cast<size_t>(n1) >= sizeof tmp || static_cast<size_t>(n2) >= sizeof path) {
            TARN_LOG(3, "[AMCMDIPC] write am vm cfg (%s) failed", guest.c_str());
            return false;
        }
        /* The guest's folder and the path to it are ones only root or the
         * daemon's user can change: through another user's link there the
         * document would land wherever that user chose. */
        const std::string why = tarn_folder_refusal_at_use(std::string(kGuestsDir) + "/" + guest);
        if (!why.empty()) {
            TARN_LOG(3, "[AMCMDIPC] write am vm cfg (%s) refused: the folder %s", guest.c_str(), why.c_str());
            return false;
        }
        std::lock_guard<std::mutex> g(g_guest_file_mu);
        return StoreFile(tmp, path, body, doc_len, false);
    };
    QoAm_VmId vm;
    CopyVmId(guest, vm);
    return ApplyVm(vm, config, 1, store);
}

/* ---- leftovers ---- */
namespace {

void RemoveLeftover(const std::string &path)
{
    if (unlink(path.c_str()) == 0)
        TARN_LOG(4, "[AMCMDIPC] removed %s, left by a store that was cut short", path.c_str());
    else if (errno != ENOENT && errno != ENOTDIR) /* ENOTDIR: a file beside the guest folders */
        TARN_LOG(3, "[AMCMDIPC] could not remove %s: %s", path.c_str(), strerror(errno));
}

} // namespace

void qoam_sweep_leftovers(void)
{
    {
        std::lock_guard<std::mutex> g(g_global_file_mu);
        RemoveLeftover(kGlobalTmpFile);
    }
    /* The list files' temporary names; nothing writes them before the first
     * configuration is applied. */
    RemoveLeftover(TARN_BRAMBLE_CDF_TMP_FILE);
    RemoveLeftover(TARN_BRAMBLE_UDF_TMP_FILE);
    DIR *dir = opendir(kGuestsDir);
    if (!dir)
        return;
    std::lock_guard<std::mutex> g(g_guest_file_mu);
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string folder = std::string(kGuestsDir) + "/" + e->d_name;
        struct stat st;
        if (lstat(folder.c_str(), &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)))
            continue; /* a file beside the guest folders */
        const std::string why = tarn_folder_refusal_at_use(folder);
        if (!why.empty()) {
            TARN_LOG(3, "[AMCMDIPC] %s not swept: the folder %s", folder.c_str(), why.c_str());
            continue;
        }
        RemoveLeftover(folder + "/" + kGuestTmpFile);
    }
    closedir(dir);
}

/* ---- reload ---- */
namespace {

/* Reads and applies the stored global document. Each document is read
 * through the daemon's opener: only its own file, never over its bound
 * (a sparse file of gigabytes costs nothing), parsed from memory. */
void ReloadGlobal()
{
    const tarn_daemon_read file = tarn_read_daemon_file(tarn_file_id::global_config, kGlobalFile);
    if (!file.read.ok) {
        if (file.read.missing())
            TARN_LOG(3, "[AMCMDIPC] could not load global config");
        else
            TARN_LOG(3, "[AMCMDIPC] could not load global config: %s",
                     tarn_daemon_file_why(kGlobalFile, file.verdict).c_str());
        return;
    }
    CAmGlobalConfig global;
    if (!ParseGlobal(file.read.content.data(), file.read.content.size(), global)) {
        TARN_LOG(3, "[AMCMDIPC] could not load global config");
        return;
    }
    DecryptSecrets(global);
    if (am_set_global_config(global, nullptr, 0) == 0)
        SetEpsecTimeout(global);
}

/* Reads and applies one guest's stored document, in its folder. */
void ReloadGuest(const char *guest)
{
    const std::string folder = std::string(kGuestsDir) + "/" + guest;
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    /* A document another user could have put there is no guest's. */
    const std::string why = tarn_folder_refusal_at_use(folder);
    if (!why.empty()) {
        TARN_LOG(3, "[AMCMDIPC] vm config of %s not loaded: the folder %s", guest, why.c_str());
        return;
    }
    const std::string path = folder + "/" + kGuestFile;
    const tarn_daemon_read file = tarn_read_daemon_file(tarn_file_id::guest_config, path);
    if (!file.read.ok) {
        if (file.read.missing())
            TARN_LOG(3, "[AMCMDIPC] could not load vm config from %s", path.c_str());
        else
            TARN_LOG(3, "[AMCMDIPC] could not load vm config from %s: %s", path.c_str(),
                     tarn_daemon_file_why(path, file.verdict).c_str());
        return;
    }
    CAmVmConfig config;
    if (!ParseGuest(file.read.content.data(), file.read.content.size(), config)) {
        TARN_LOG(3, "[AMCMDIPC] could not load vm config from %s", path.c_str());
        return;
    }
    QoAm_VmId vm;
    CopyVmId(guest, vm);
    am_set_vm_config(vm, config, 0);
}

/* Nothing a document does leaves the reload: what one throws (memory
 * refused, a conversion's fault) is logged, and the next is read. */
template <typename F> void Guarded(const char *what, F &&step)
{
    try {
        step();
    } catch (const std::exception &e) {
        TARN_LOG(3, "[AMCMDIPC] could not load %s: %s", what, e.what());
    } catch (...) {
        TARN_LOG(3, "[AMCMDIPC] could not load %s: an unknown fault", what);
    }
}

} // namespace

extern "C" int qoam_reload(void)
{
    std::lock_guard<std::recursive_mutex> reload(g_reload_mu);
    WxLogOff no_wx_log;
    /* The start reloads on events that can come before the command
     * channel's thread has linked the patterns: the engine the global
     * document brings must find them, and the guests' documents an engine. */
    cmd_handler_links_ensure();

    Guarded("global config", ReloadGlobal);

    DIR *dir = opendir(kGuestsDir);
    if (!dir)
        return 0;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string what = std::string("vm config of ") + e->d_name;
        Guarded(what.c_str(), [e] { ReloadGuest(e->d_name); });
    }
    closedir(dir);
    return 0;
}
