// Engine callbacks: counting what a scan met, judging which detection decides
// the actions, and telling the engine what to do inside archives.
#include "scanctrl_am_engine_callbacks.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "scanctrl_am_engine.h"
#include "tarn_log.h"

// Indexed by malware type index. malware_index returns the first entry, in table order, whose text
// is a prefix of the engine's major type name, so the order of entries decides ties. The constants
// below depend on the positions of Generic, Other, CDF_, UDF_ and the last entry.
extern "C" const char *const sctrl_malware_type_names[TARN_NR_MALWARE_TYPES] = {
    "Joke",    "Trojan",          "Virus",      "Test_Virus",     "Spyware", "Packer",
    "Generic", "Other",           "Active Content", "Blocked File Type", "CVE Exploit",
    "Heuristic File", "CDF_",     "UDF_",       "Brenk",          "Brenk Adc", "Predictive Detection",
};

namespace {

constexpr int kIndexGeneric = 6;
constexpr int kIndexOther = 7;
constexpr int kIndexCdf = 12;
constexpr int kIndexUdf = 13;
constexpr int kIndexExtension = 16;
// kActNone marks "no override set" in the action tables and the initial actions of a new virus
// record; kActPass is the action the judging and action code fall back to.
constexpr int kActPass = 25;
constexpr int kActNone = 255;

// Compared case-insensitively with the whole virus name, and only when the active-content option
// is set. A match records virus info of type 12, sub-type 8, and returns before any slot is
// judged.
const char *const kOfficeMacros[] = {
    "GenericMac",       "GenericMac5_WM",   "GenericMac7_WM",   "GenericMac7_XM",  "GenericMac8_P97M",
    "GenericMac8_W97M", "GenericMac8_X97M", "GenericMac_W97M",  "GenericMac_XM",
};

// The user data is a sctrl_scan_user; a null pointer yields a null result, which
// sctrl_process_file and the archive callbacks check for.
tarn_scan_result *result_of_user(void *user)
{
    return user ? static_cast<sctrl_scan_user *>(user)->res : nullptr;
}

tarn_scan_result *result_of(const XQPFCB *pfcb)
{
    return result_of_user(pfcb->pf_UserData);
}

// The scan callback passes true and the error callback passes false, so XQ_RC_CLOUD_QUERY counts
// as unscannable only on the scan path and as a scan error on the error path.
bool unscannable(int status, bool cloud_counts)
{
    switch (status) {
    case XQ_RC_PASSWORD:
    case XQ_RC_ENCRYPTED:
    case XQ_RC_SIZE_LIMIT:
    case XQ_RC_COUNT_LIMIT:
    case XQ_RC_LAYER_LIMIT:
    case XQ_RC_RATIO_LIMIT:
        return true;
    case XQ_RC_CLOUD_QUERY:
        return cloud_counts;
    default:
        return false;
    }
}

// snprintf truncates to len-1 characters and terminates the string; a null source becomes an empty
// string.
void copy_text(char *dst, size_t len, const char *src)
{
    snprintf(dst, len, "%s", src ? src : "");
}

// Only nested items (layer above 0) are recorded, and only when the scan asked for error info;
// sctrl_scan_add_error_info also caps the list at error_info_count.
void add_error_info(const XQPFCB *pfcb, tarn_scan_result *res)
{
    if (pfcb->pf_Layer > 0 && (res->option & TARN_SCAN_OPT_ERROR_INFO)) {
        char path[SCTRL_LAYER_PATH_MAX];
        sctrl_build_layer_path(pfcb, (res->option & TARN_SCAN_OPT_SHORT_LAYER) != 0, path, sizeof path);
        sctrl_scan_add_error_info(res, path, pfcb->pf_Status);
    }
}

// Returns -1 when the virus-info cap is reached or allocation fails, otherwise 0.
int add_virus_info(const XQPFCB *pfcb, tarn_scan_result *res, const char *name, int type, int sub_type)
{
    char path[SCTRL_LAYER_PATH_MAX];
    sctrl_build_layer_path(pfcb, (res->option & TARN_SCAN_OPT_SHORT_LAYER) != 0, path, sizeof path);
    return sctrl_scan_add_virus_info(res, name, path, type, sub_type);
}

// 20 bytes as 40 lower-case hex digits.
std::string hex20(const uint8_t *b)
{
    // Each byte gives two digits, high nibble first: for example 0xA3 becomes "a3". Exactly 20
    // bytes are read.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 20; ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

// An empty major name matches no entry, so a failed property query in fill_pattern_slot ends up
// here as -1 and is filed under Other.
int malware_index(const char *major)
{
    for (int i = 0; i < TARN_NR_MALWARE_TYPES; ++i) {
        const char *n = sctrl_malware_type_names[i];
        if (strncmp(major, n, strlen(n)) == 0)
            return i;
    }
    return -1;
}

// action_by_type holds first actions in its first TARN_NR_MALWARE_TYPES entries and second actions
// in the block that follows.
void per_type(const tarn_scan_result *res, int index, uint16_t *a1, uint16_t *a2)
{
    *a1 = res->action_by_type[index];
    *a2 = res->action_by_type[TARN_NR_MALWARE_TYPES + index];
}

// Fills the GLOBAL slot from a pattern detection of level d.
void fill_pattern_slot(XQC ctx, tarn_scan_result *res, const XQDETECTION &det, int d)
{
    tarn_scan_detection_slot &s = res->slots[TARN_SLOT_GLOBAL];
    // prop is zeroed so that a failed query leaves an empty major name, while the suggestions stay
    // at pass.
    XQVIRUSPROP prop {};
    uint16_t sug1 = kActPass, sug2 = kActPass;
    if (XQGetVirusPropertyByName(ctx, det.d_Name, XQVPN_QUERY_MAJOR, 0, &prop) == 0) {
        sug1 = prop.mt_FirstAction;
        sug2 = prop.mt_SecondAction;
    } else {
        TARN_LOG(4, "XQGetVirusPropertyByName(XQVPN_QUERY_MAJOR) failed.");
    }
    // mt_Name is copied into a buffer one byte longer, so the major name is terminated even when
    // the field is full.
    char major[sizeof prop.mt_Name + 1] = {};
    memcpy(major, prop.mt_Name, sizeof prop.mt_Name);
    // With active actions on, the engine's suggested actions are used rather than the per-type
    // table, except for Generic when its table entry is set.
    const bool active = res->active_action_enable != 0;
    int index;
    uint16_t a1, a2;
    // The level picks the branch: 0 classifies by major type, a positive level uses the level
    // table, and a negative one files under Other.
    if (d == 0) {
        index = malware_index(major);
        if (index < 0) {
            index = kIndexOther;
            if (active) {
                a1 = sug1;
                a2 = sug2;
            } else {
                TARN_LOG(4, "Global pattern: error malware type = %d", TARN_NR_MALWARE_TYPES);
                per_type(res, kIndexOther, &a1, &a2);
            }
        } else if (active) {
            a1 = sug1;
            a2 = sug2;
            if (index == kIndexGeneric && res->action_by_type[kIndexGeneric] != kActNone) {
                TARN_LOG(6, "Global pattern: set active action!");
                per_type(res, kIndexGeneric, &a1, &a2);
            }
        } else {
            per_type(res, index, &a1, &a2);
        }
    } else if (d > 0) {
        // The level table has four entries; higher levels take the last.
        const int entry = d > TARN_NR_MIRO_LEVELS ? TARN_NR_MIRO_LEVELS : d;
        // Level 1 files under names-table index 10 and higher levels under 11. The first action is
        // level_actions[entry-1] and the second sits TARN_NR_MIRO_LEVELS further on; with a
        // four-entry table, d=6 reads entries 3 and 7.
        index = d == 1 ? 10 : 11;
        a1 = res->level_actions[entry - 1];
        a2 = res->level_actions[TARN_NR_MIRO_LEVELS + entry - 1];
    } else {
        index = kIndexOther;
        if (active) {
            a1 = sug1;
            a2 = sug2;
        } else {
            per_type(res, kIndexOther, &a1, &a2);
        }
    }
    // For "XQX_" names the last entry's per-type actions replace the chosen ones when its first
    // action is 2 or pass. Zentax mode bit 2 is checked afterwards, so it forces pass in every
    // case.
    if (strncmp(det.d_Name, "XQX_", 4) == 0) {
        const uint8_t ext1 = res->action_by_type[kIndexExtension];
        if (ext1 == 2 || ext1 == kActPass)
            per_type(res, kIndexExtension, &a1, &a2);
        if (am_engine_zentax_mode() & 2) {
            TARN_LOG(5, "zentax assessment mode enabled. Change action to pass");
            a1 = a2 = kActPass;
        }
    }
    copy_text(s.virus_name, sizeof s.virus_name, det.d_Name);
    copy_text(s.long_name, sizeof s.long_name, det.d_LongName);
    copy_text(s.malware_type, sizeof s.malware_type, major);
    s.malware_type_index = index;
    s.act_1st = a1;
    s.act_2nd = a2;
    s.level = d;
    // filled is what judge and the scan callback test; the slots are zeroed only when a new virus
    // record arrives.
    s.filled = 1;
}

void fill_list_slot(tarn_scan_result *res, const XQDETECTION &det)
{
    // The overriding action is read just past the two level blocks of level_actions: index
    // 2*TARN_NR_MIRO_LEVELS for CDF and the next one for UDF. kActNone there keeps the list's own
    // d_Action.
    const bool cdf = det.d_Kind == XQDK_CDF;
    tarn_scan_detection_slot &s = res->slots[cdf ? TARN_SLOT_CDF : TARN_SLOT_UDF];
    copy_text(s.virus_name, sizeof s.virus_name, det.d_Name);
    copy_text(s.long_name, sizeof s.long_name, det.d_LongName);
    copy_text(s.sha1, sizeof s.sha1, det.d_Sha1);
    s.malware_type_index = cdf ? kIndexCdf : kIndexUdf;
    copy_text(s.malware_type, sizeof s.malware_type, cdf ? "CDF_DETECTION" : "UDF_DETECTION");
    const uint8_t overwrite = res->level_actions[2 * TARN_NR_MIRO_LEVELS + (cdf ? 0 : 1)];
    s.act_1st = overwrite != kActNone ? overwrite : uint16_t(det.d_Action);
    s.act_2nd = kActPass;
    // Level -1 matches neither prevention rule in judge, so list detections are never bypassed.
    s.level = -1;
    s.filled = 1;
}

// Chooses the deciding detection and records it. 0.
int judge(const XQPFCB *pfcb, tarn_scan_result *res, int *action)
{
    tarn_scan_detection_slot *udf = &res->slots[TARN_SLOT_UDF];
    tarn_scan_detection_slot *cdf = &res->slots[TARN_SLOT_CDF];
    tarn_scan_detection_slot *global = &res->slots[TARN_SLOT_GLOBAL];
    tarn_scan_detection_slot *chosen = nullptr;
    // Priority: UDF first, then global, unless the global first action is pass while a CDF
    // detection exists, then CDF. For example, global pass with CDF filled picks CDF; global pass
    // with no CDF picks global.
    if (udf->filled)
        chosen = udf;
    else if (global->filled && !(global->act_1st == kActPass && cdf->filled))
        chosen = global;
    else if (cdf->filled)
        chosen = cdf;
    // With no filled slot the item counts as clean, and *action and the result's actions stay
    // untouched.
    if (!chosen) {
        TARN_LOG(4, "No virus detection event found for judging final action! Target=%s",
                 res->target ? res->target : "");
        res->nr_clean++;
        return 0;
    }
    res->act_1st = uint8_t(chosen->act_1st);
    res->act_2nd = uint8_t(chosen->act_2nd);
    res->miro_detection_level = chosen->level;
    // Only list slots carry a SHA-1. For the global slot detected_sha1 keeps its current value,
    // which sctrl_scan_add_virus_info then copies into the new record.
    if (chosen != global)
        copy_text(res->detected_sha1, sizeof res->detected_sha1, chosen->sha1);
    const char *slot_name = chosen == udf ? "UDF" : chosen == cdf ? "CDF" : "GLOBAL";
    TARN_LOG(5, "Final detection event (%s): virus(%s/%s) malware(%s/%d) action(%d/%d) level=%d target=%s",
             slot_name, chosen->virus_name, chosen->long_name, chosen->malware_type, chosen->malware_type_index,
             chosen->act_1st, chosen->act_2nd, chosen->level, res->target ? res->target : "");
    // Every "PACP_" name is counted; the exact corrupt-PE name also marks the result corrupted.
    if (strncmp(chosen->virus_name, "PACP_", 5) == 0) {
        res->nr_pacp++;
        if (strcmp(chosen->virus_name, "PACP_CORRUPTPE.STD") == 0)
            res->corrupted = 1;
    }
    // The long name is preferred when it is not empty.
    add_virus_info(pfcb, res, chosen->long_name[0] ? chosen->long_name : chosen->virus_name, 2,
                   chosen->malware_type_index);
    res->nr_virus++;
    res->final_detection = 1;

    // Inside archives the judged actions decide *action at once, in this order: an earlier action
    // error forces pass. First action 2 takes a second action of 3 or 4, otherwise it counts a
    // quarantine. Then 3, then 4 in either slot. A first action of 0 only counts a deny. For the
    // top-level file *action is left to the engine.
    if (pfcb->pf_Layer > 0) {
        res->nr_virus_in_compressed_file++;
        if (res->nr_action_error > 0) {
            *action = kActPass;
        } else if (res->act_1st == 2) {
            if (res->act_2nd == 3 || res->act_2nd == 4)
                *action = res->act_2nd;
            else
                res->nr_action_quarantine++;
        } else if (res->act_1st == 3) {
            *action = 3;
        } else if (res->act_1st == 4 || res->act_2nd == 4) {
            *action = 4;
        } else if (res->act_1st == 0) {
            res->nr_action_deny++;
        }
    }

    // The prevention checks change only the result's recorded actions. Example: level 2,
    // rule_level 0 and prevention_level 1 make both actions pass; a pattern detection at level 0
    // is bypassed when prevention_level is below rule_detection_level.
    const int level = res->miro_detection_level;
    if (level > 0 && res->rule_level == 0 && res->prevention_level < level) {
        TARN_LOG(5, "scan [%s] prevention_level(%d) < miro_detection_level(%d), bypass", res->target ? res->target : "",
                 res->prevention_level, level);
        res->act_1st = res->act_2nd = kActPass;
    } else if (level == 0 && res->prevention_level < res->rule_detection_level) {
        TARN_LOG(5, "scan [%s] prevention_level(%d) < rule_detection_level(%d), bypass", res->target ? res->target : "",
                 res->prevention_level, res->rule_detection_level);
        res->act_1st = res->act_2nd = kActPass;
    }
    return 0;
}

// Bounded appender for the layer path.
struct Appender {
    // add copies at most len-1 characters in total and terminates after every call, so long names
    // are silently cut; len must be above 0, which sctrl_build_layer_path ensures.
    char *buf;
    size_t len;
    size_t used = 0;
    void add(const char *s)
    {
        if (!s)
            s = "";
        while (*s && used + 1 < len)
            buf[used++] = *s++;
        buf[used] = '\0';
    }
};

} // namespace

extern "C" {

void sctrl_build_layer_path(const XQPFCB *pfcb, int short_form, char *buf, size_t len)
{
    if (!buf || len == 0)
        return;
    buf[0] = '\0';
    if (!pfcb || pfcb->pf_Layer <= 0)
        return;
    // The usable length is capped at SCTRL_LAYER_PATH_MAX even when the caller's buffer is larger.
    Appender a {buf, len < SCTRL_LAYER_PATH_MAX ? len : SCTRL_LAYER_PATH_MAX};
    // The short form is just "(name)" of the current item.
    if (short_form) {
        a.add("(");
        a.add(pfcb->pf_FileName);
        a.add(")");
        return;
    }
    // The full form nests layer names 1..n-1 and then the file name. For example, layer 3 with
    // names a.zip and b.tar and the file c.exe gives "(a.zip(b.tar(c.exe)))", and layer 1 gives
    // "(c.exe)". Depths of XQ_MAX_LAYER or more are clamped to XQ_MAX_LAYER-1.
    const int n = pfcb->pf_Layer < XQ_MAX_LAYER ? pfcb->pf_Layer : XQ_MAX_LAYER - 1;
    for (int i = 1; i < n; ++i) {
        a.add("(");
        a.add(pfcb->pf_LayerName[i]);
    }
    a.add("(");
    a.add(pfcb->pf_FileName);
    a.add(")");
    for (int i = 1; i < n; ++i)
        a.add(")");
}

int sctrl_scan_add_virus_info(tarn_scan_result *res, const char *name, const char *layer_path, int type,
                              int sub_type)
{
    if (!res)
        return -1;
    // The list is walked on each call to count it against virus_info_count; a full list drops the
    // new entry and returns -1.
    uint32_t count = 0;
    for (tarn_scan_virus_info *v = res->virus_head; v; v = v->next)
        ++count;
    if (count >= uint32_t(am_engine_options()->virus_info_count))
        return -1;
    auto *v = static_cast<tarn_scan_virus_info *>(calloc(1, sizeof(tarn_scan_virus_info)));
    if (!v)
        return -1;
    copy_text(v->name, sizeof v->name, name);
    v->layer_path = strdup(layer_path ? layer_path : "");
    if (!v->layer_path) {
        free(v);
        return -1;
    }
    v->type = type;
    v->sub_type = sub_type;
    // Both actions stay kActNone until the action callbacks report through
    // sctrl_scan_set_action_result.
    v->act_1st = v->act_2nd = kActNone;
    v->id1 = res->id1;
    v->id2 = res->id2;
    copy_text(v->detected_sha1, sizeof v->detected_sha1, res->detected_sha1);
    // Records are appended at the tail; set_action_result relies on the tail being the newest.
    if (res->virus_tail)
        res->virus_tail->next = v;
    else
        res->virus_head = v;
    res->virus_tail = v;
    return 0;
}

void sctrl_scan_add_error_info(tarn_scan_result *res, const char *layer_path, int status)
{
    // The cap counts through nr_error_info rather than by walking the list.
    if (!res || res->nr_error_info >= uint32_t(am_engine_options()->error_info_count))
        return;
    auto *e = static_cast<tarn_scan_error_info *>(calloc(1, sizeof(tarn_scan_error_info)));
    if (!e)
        return;
    e->layer_path = strdup(layer_path ? layer_path : "");
    e->status = status;
    if (res->error_info_tail)
        res->error_info_tail->next = e;
    else
        res->error_info_head = e;
    res->error_info_tail = e;
    res->nr_error_info++;
}

// Updates only the newest virus record. A which of 2 sets the first action; any other value (the
// callers pass 3) sets the second. Returns -1 when there is no record yet.
int sctrl_scan_set_action_result(tarn_scan_result *res, int which, int action, int status)
{
    if (!res || !res->virus_tail)
        return -1;
    if (which == 2) {
        res->virus_tail->act_1st = uint8_t(action);
        res->virus_tail->act_1st_result = int8_t(status);
    } else {
        res->virus_tail->act_2nd = uint8_t(action);
        res->virus_tail->act_2nd_result = int8_t(status);
    }
    return 0;
}

int sctrl_scan_callback(XQC ctx, XQPFCB *pfcb, int *action)
{
    tarn_scan_result *res = result_of(pfcb);
    // deepest_layer keeps the maximum depth seen over the whole scan.
    if (pfcb->pf_Layer > res->deepest_layer)
        res->deepest_layer = pfcb->pf_Layer;
    const int status = pfcb->pf_Status;
    if (status < 0) {
        add_error_info(pfcb, res);
        res->error_code = status;
        // Unscannable statuses count and let the scan go on with 0; any other negative status
        // returns 14.
        if (unscannable(status, true)) {
            res->nr_unscannable++;
            return 0;
        }
        res->nr_error++;
        return 14;
    }
    // A clean status still goes to judge when a list slot is left filled from an earlier record,
    // because slots are cleared only below.
    if (status == 0) {
        if (!res->slots[TARN_SLOT_UDF].filled && !res->slots[TARN_SLOT_CDF].filled) {
            res->nr_clean++;
            return 0;
        }
        return judge(pfcb, res, action);
    }
    const XQVIRUSRECORD *vr = pfcb->pf_Virus;
    // Without a virus record, judging uses whatever slots are already filled.
    if (!vr)
        return judge(pfcb, res, action);
    if (res->option & TARN_SCAN_OPT_ACTIVE_CONTENT) {
        for (const char *m : kOfficeMacros) {
            if (strcasecmp(vr->vr_Name, m) == 0) {
                add_virus_info(pfcb, res, vr->vr_Name, 12, 8);
                res->virus_found = TARN_SCAN_ACTIVE_CONTENT;
                return 0;
            }
        }
    }
    // Clears the slots from the previous item, so each record is judged only on its own
    // detections; later valid entries of the same kind overwrite a slot.
    memset(res->slots, 0, sizeof res->slots);
    if (vr->vr_Size > 27 && vr->vr_List) {
        for (uint32_t i = 0; i < vr->vr_Count; ++i) {
            const XQDETECTION &det = vr->vr_List[i];
            if (det.d_Valid == 0)
                continue;
            if (det.d_Kind == XQDK_CDF || det.d_Kind == XQDK_UDF)
                fill_list_slot(res, det);
            else if (det.d_Kind == XQDK_PATTERN)
                fill_pattern_slot(ctx, res, det, vr->vr_Level);
        }
    }
    return judge(pfcb, res, action);
}

// The cloud-query status counts as a scan error here, not as unscannable.
int sctrl_scan_error_callback(XQC, XQPFCB *pfcb, int *)
{
    tarn_scan_result *res = result_of(pfcb);
    add_error_info(pfcb, res);
    res->error_code = pfcb->pf_Status;
    if (unscannable(pfcb->pf_Status, false))
        res->nr_unscannable++;
    else
        res->nr_scan_error++;
    return 0;
}

int sctrl_action_callback(XQC, XQPFCB *pfcb, int *action)
{
    tarn_scan_result *res = result_of(pfcb);
    const int status = pfcb->pf_Status;
    // For the top-level file the status is kept, and a failure counts an action error and turns
    // the engine's action into pass.
    if (pfcb->pf_Layer < 1) {
        res->top_action_status = status;
        if (status != 0) {
            res->nr_action_error++;
            *action = kActPass;
        }
        return 0;
    }
    const int taken = *action;
    // The outcome is recorded on the newest virus record before any of the rules below are
    // applied.
    sctrl_scan_set_action_result(res, 2, taken, status);
    if (res->nr_action_error > 0) {
        *action = kActPass;
        return 0;
    }
    if (status != 0) {
        if (res->act_2nd == kActPass) {
            *action = kActPass;
            return 0;
        }
        if (res->act_2nd == 0) {
            res->nr_action_deny++;
            *action = kActPass;
            return 0;
        }
        // When cleaning inside an archive fails with a second action of 2, returning XQ_RC_ABORTED
        // stops the scan so the second action can apply to the outer file, as the log says.
        if (res->act_1st == 3 && res->act_2nd == 2) {
            TARN_LOG(4, "Clean compressed file failed (%d) and break ZENTA scanning to take 2nd action to "
                        "quarantine master file!",
                     status);
            res->nr_action_error++;
            *action = kActPass;
            return XQ_RC_ABORTED;
        }
        // When the failed action was 4, or neither judged action is 4, the error flag is set and
        // pass follows. Otherwise the function asks for action 4 by returning 1.
        if (taken == 4 || (res->act_1st != 4 && res->act_2nd != 4)) {
            res->nr_action_error = 1;
            *action = kActPass;
            return 0;
        }
        *action = 4;
        return 1;
    }
    // Only successful actions 3 and 4 count as handled.
    if (taken == 3 || taken == 4)
        res->nr_virus_handled++;
    return 0;
}

int sctrl_action2_callback(XQC, XQPFCB *pfcb, int *action)
{
    tarn_scan_result *res = result_of(pfcb);
    const int status = pfcb->pf_Status;
    if (pfcb->pf_Layer < 1) {
        if (status != 0) {
            res->nr_action_error++;
            *action = kActPass;
        }
        return 0;
    }
    // which 3 files this outcome as the second action of the newest virus record.
    sctrl_scan_set_action_result(res, 3, *action, status);
    if (status != 0)
        res->nr_action_error++;
    else if (*action == 3 || *action == 4)
        res->nr_virus_handled++;
    return 0;
}

int sctrl_process_file(XQC ctx, XQPFCB *pfcb, int time_code, int *action)
{
    if (!pfcb) {
        TARN_LOG(3, "%s: pfcb NULL", __func__);
        return 0;
    }
    tarn_scan_result *res = result_of(pfcb);
    if (!res) {
        TARN_LOG(3, "%s: sresult NULL", __func__);
        return 0;
    }
    // dummy lets the callbacks write through action even when the engine passes none.
    int dummy = XQ_ACT_NONE;
    if (!action)
        action = &dummy;
    TARN_LOG(7, "pfcb: time=%d action=%d status=%d path=%s name=%s layer=%d new=%s", time_code, *action,
             pfcb->pf_Status, pfcb->pf_FilePath ? pfcb->pf_FilePath : "", pfcb->pf_FileName ? pfcb->pf_FileName : "",
             pfcb->pf_Layer, pfcb->pf_NewName ? pfcb->pf_NewName : "");
    // A ZIP CRC error is rewritten on the engine's own block to a clean status with no action,
    // before dispatch, so the item is scanned as clean.
    if (pfcb->pf_Status == XQ_RC_ARCHIVE_CRC) {
        TARN_LOG(4, "Filename=[%s] ZIP CRC error encountered. Changing status to XQ_RC_NO_ERROR and setting action "
                    "to -1",
                 pfcb->pf_FileName ? pfcb->pf_FileName : "");
        *action = XQ_ACT_NONE;
        pfcb->pf_Status = 0;
    }
    // Outer archive layers of an earlier extraction go in front of the
    // engine's own, on a copy.
    XQPFCB copy;
    XQPFCB *cb = pfcb;
    const int outer = res->nr_outer_layer;
    // Layers from an earlier extraction are put in front only if the combined depth still fits the
    // layer arrays. For example, outer 2 and pf_Layer 1 give names target, outer[0], outer[1] and
    // the engine's layer 1, with pf_Layer 3. Callbacks then see the copy, and only *action and res
    // carry back.
    if (outer > 0 && res->outer_layers && outer + pfcb->pf_Layer <= XQ_MAX_LAYER - 1) {
        copy = *pfcb;
        copy.pf_LayerName[0] = res->target;
        for (int k = 1; k <= outer; ++k) {
            copy.pf_LayerName[k] = res->outer_layers[k - 1];
            copy.pf_LayerType[k] = int16_t(res->data_type);
            copy.pf_LayerSubType[k] = int16_t(res->data_sub_type);
        }
        for (int i = 1; i <= pfcb->pf_Layer; ++i) {
            copy.pf_LayerName[outer + i] = pfcb->pf_LayerName[i];
            copy.pf_LayerType[outer + i] = pfcb->pf_LayerType[i];
            copy.pf_LayerSubType[outer + i] = pfcb->pf_LayerSubType[i];
        }
        // A top-level item takes the innermost outer layer as its file name.
        if (pfcb->pf_Layer == 0)
            copy.pf_FileName = res->outer_layers[outer - 1];
        copy.pf_Layer = pfcb->pf_Layer + outer;
        cb = &copy;
    }
    switch (time_code) {
    case XQTC_ACTION1:
        return sctrl_action_callback(ctx, cb, action);
    case XQTC_ACTION2:
        return sctrl_action2_callback(ctx, cb, action);
    case XQTC_SCANNED:
        // At XQTC_SCANNED an action still at XQ_ACT_NONE means a scan result; any other action
        // goes to the error counting.
        return *action == XQ_ACT_NONE ? sctrl_scan_callback(ctx, cb, action)
                                      : sctrl_scan_error_callback(ctx, cb, action);
    default:
        TARN_LOG(5, "%s time:%d", __func__, time_code);
        return 0;
    }
}

int sctrl_pre_exact_arch(XQC, const char *path, const char *archive_name, void *user)
{
    const tarn_scan_result *res = result_of_user(user);
    TARN_LOG(7, "[SCAN/%d] path=[%s] archivename=[%s]", res ? int(res->scan_id) : 0, path ? path : "",
             archive_name ? archive_name : "");
    return 0;
}

int sctrl_process_ole_embed(XQC, XQOLEEMBEDINFO *info, void *user)
{
    tarn_scan_result *res = result_of_user(user);
    // Acts only when the embedded-JavaScript option is set, and only on names ending in ".js" in
    // any letter case; for example "Macro.JS" matches.
    if (!res || !info || !info->oe_Name || !(res->option & TARN_SCAN_OPT_EMBEDDED_JS))
        return 0;
    const size_t n = strlen(info->oe_Name);
    if (n >= 3 && strcasecmp(info->oe_Name + n - 3, ".js") == 0) {
        res->virus_found = TARN_SCAN_ACTIVE_CONTENT;
        // Recorded with an empty layer path and the same type and sub-type as the Office macro
        // matches.
        sctrl_scan_add_virus_info(res, "KY_ACTIVE_CONTENT_JAVASCRIPT_OLE_EMBED", "", 12, 8);
    }
    return 0;
}

int sctrl_adv_file_info_callback(XQC, XQAFI *chain, void *user)
{
    tarn_scan_result *res = result_of_user(user);
    // The data type comes from the chain's basic record; without one the
    // password rule cannot tell the file's type and leaves it alone.
    int data_type = -1, sub_type = -1;
    // Data type and sub-type remain -1 until a basic record is seen, so the password rule below
    // applies only when the basic record comes earlier in the chain.
    for (const XQAFI *afi = chain; afi; afi = afi->afi_Next) {
        const auto &u = afi->afi_u;
        switch (afi->afi_Id) {
        case XQAFI_BASIC:
            data_type = u.basic.b_Type;
            sub_type = u.basic.b_SubType;
            TARN_LOG(7, "AFI basic: type=%d subtype=%d name=[%s] nametype=%d", data_type, sub_type,
                     u.basic.b_FileName ? u.basic.b_FileName : "", int(u.basic.b_NameType));
            break;
        case XQAFI_PATTERN_IDS: {
            std::string ids;
            for (uint32_t i = 0; u.patterns.p_Ids && i < u.patterns.p_Count; ++i) {
                if (i)
                    ids += ',';
                ids += std::to_string(u.patterns.p_Ids[i]);
            }
            TARN_LOG(7, "AFI pattern ids: [%s]", ids.c_str());
            break;
        }
        case XQAFI_LAYER_BEGIN:
        case XQAFI_LAYER_END:
            TARN_LOG(7, "AFI layer %s: %d", afi->afi_Id == XQAFI_LAYER_BEGIN ? "begin" : "end", int(u.layer));
            break;
        case XQAFI_SHA1:
            TARN_LOG(7, "AFI SHA1: %s", hex20(u.sha1).c_str());
            break;
        case XQAFI_RULE_MATCHED:
            TARN_LOG(7, "AFI rule matched: rule=%u name=[%s] level=%d category=[%s] class=%d", u.rule.r_Rule,
                     u.rule.r_Name ? u.rule.r_Name : "", int(u.rule.r_Level),
                     u.rule.r_Category ? u.rule.r_Category : "", int(u.rule.r_Class));
            break;
        case XQAFI_CUSTOM_LIST:
            TARN_LOG(7, "AFI custom list: filter_crc=0x%08x SHA1: %s", u.custom.c_FilterCrc,
                     hex20(u.custom.c_Sha1).c_str());
            break;
        case XQAFI_PASSWORD:
            TARN_LOG(7, "AFI password protection: flag=%d", int(u.password));
            // Requiring error_code to be 0 keeps a password-protected item from being counted
            // again after another error was already recorded.
            if (u.password && res && data_type == 1 && sub_type == 6 && res->error_code == 0) {
                res->error_code = XQ_RC_PASSWORD;
                res->nr_unscannable++;
            }
            break;
        default:
            TARN_LOG(7, "Unexpected AFI ID=%d", int(afi->afi_Id));
            break;
        }
    }
    return 0;
}

} // extern "C"

