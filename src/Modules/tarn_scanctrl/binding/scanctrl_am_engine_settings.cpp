// Engine settings of a scan profile and the module-wide settings taken from
// the global configuration.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "scanctrl_am_engine.h"
#include "tarn_common.h"
#include "tarn_log.h"

namespace {

// Zentax mode kept for the module; only the low two bits are ever stored here, so it reads as 0 to
// 3, and it starts at 0 until on_zentax_config_change sets it.
int g_zentax_mode = 0;
int g_white_parent = 0;
// Starts at 1, and am_engine_global_reset restores that same value, so hypersensitive mode is on
// until a module option or the qova case turns it off.
int g_hypersensitive = 1;
uint32_t g_trigger_type = 0;

// Reads one bit of the profile's flags word as 0 or 1; for example flags 0x5 gives bit 0 → 1, bit
// 1 → 0, bit 2 → 1.
int flag(const tarn_am_config *p, int bit)
{
    return (p->flags >> bit) & 1u;
}

// The engine's output value is taken into a local and dropped; only a nonzero return is acted on,
// and then only by logging the caller's message.
void set_item(XQC ctx, uint32_t item, long value, const char *failure)
{
    long out = 0;
    if (XQSetConfig(ctx, item, value, &out) != 0)
        TARN_LOG(3, "%s", failure);
}

// An extraction limit: the module option when given (read back and logged),
// else the profile's value.
void set_limit(XQC ctx, int32_t option, int32_t profile, int (*set)(XQC, int), int (*get)(XQC, int *),
               const char *get_name, const char *failure)
{
    // The value -1 in the module option means "not given", so the profile's value is used; any
    // other option value, including 0, wins over the profile.
    if (set(ctx, option != -1 ? option : profile) != 0)
        TARN_LOG(3, "%s", failure);
    // The read-back is logged only when the module option was used, so the log shows what the
    // engine actually accepted; its return code is not checked.
    if (option != -1) {
        int value = 0;
        get(ctx, &value);
        TARN_LOG(5, "[SCAN] %s(%d)", get_name, value);
    }
}

// Bit 0 of match_options turns extension matching on; without it neither list is used and every
// archive member is processed.
void set_archive_lists(XQC ctx, const scanctrl_am_config_info *info)
{
    const bool matching = (info->match_options & 1u) != 0;
    // Include mode: with a process list and matching on, only the listed extensions are processed
    // inside archives, and the exclude list is left as it was.
    if (info->extlist_Process && matching) {
        TARN_LOG(5, "[SCAN] Disable all files flag in compressed file.");
        XQSetProcessAllFileInArcFlag(ctx, 0);
        XQClearArchProcessExtNameTable(ctx);
        for (char **e = info->extlist_Process; *e; ++e) {
            int rc = XQAddArchProcessExtName(ctx, *e);
            if (rc != 0)
                TARN_LOG(3, "[SCAN] XQAddArchProcessExtName(%s) failed (%d)", *e, rc);
        }
        // Returning here keeps the all-files flag off; the code below would turn it back on.
        return;
    }
    TARN_LOG(5, "[SCAN] Enable all files flag in compressed file.");
    XQSetProcessAllFileInArcFlag(ctx, 1);
    // The exclude table is cleared even when no list is added, so a previous profile's exclusions
    // never carry over into this one.
    XQClearArchProcessExcludeExtNameTable(ctx);
    if (info->extlist_ProcessExclude && matching) {
        for (char **e = info->extlist_ProcessExclude; *e; ++e) {
            int rc = XQAddArchProcessExcludeExtName(ctx, *e);
            if (rc != 0)
                TARN_LOG(3, "[SCAN] XQAddArchProcessExcludeExtName(%s) failed (%d)", *e, rc);
        }
    }
}

// The rule names are split on ';' into a copy, because strtok_r writes NUL bytes into the string
// it splits and the profile's text must stay intact.
void set_rule_exclusions(XQC ctx, const tarn_am_config *p)
{
    if (!p->miro_rule_exclusion_enabled || !p->miro_rule_exclusion)
        return;
    char *copy = strdup(p->miro_rule_exclusion);
    if (!copy) {
        TARN_LOG(3, "[SCAN] No memory allocated for adding rule exclusion setting");
        return;
    }
    TARN_LOG(6, "Before adding MIRO rule exlusion: miroRuleExclusion=%s, tmpRuleExclusion=%s", p->miro_rule_exclusion,
             copy);
    char *save = nullptr;
    // Empty pieces between adjacent ';' are skipped by strtok_r, so "a;;b" adds only a and b; a
    // failed name is logged and the rest are still added.
    for (char *name = strtok_r(copy, ";", &save); name; name = strtok_r(nullptr, ";", &save)) {
        if (XQSetConfigEx(ctx, XQCFG_MIRO_RULE_EXCLUSION, name, 0) == 0)
            TARN_LOG(6, "[SCAN] successfull set exclusion rule %s", name);
        else
            TARN_LOG(3, "Add MIRO rule exclusion failed, rule_name=%s", name);
    }
    TARN_LOG(6, "[SCAN] Add rule exlusion done");
    free(copy);
}

} // namespace

extern "C" {

void am_engine_set_config(scanctrl_am_config_info *info, scanctrl_am_engine_t *engine)
{
    // Does nothing unless the info, its profile and the engine all pass their checks, so a caller
    // cannot tell from here whether settings were applied.
    if (!am_config_info_check(info) || !info->pconfig || !am_engine_check(engine))
        return;
    tarn_am_config *p = info->pconfig;
    const scanctrl_am_engine_options *opt = am_engine_options();
    const XQC ctx = engine->ctx;

    struct FlagRow {
        int (*set)(XQC, int);
        int bit;
        const char *name;
    };
    // Each row pairs an engine setter with the bit of p->flags that feeds it; bits 0 to 10 are set
    // before the archive lists, bits 14 to 18 after them, and bits 11 to 13 are not read here.
    static const FlagRow flags[] = {
        {XQSetActiveScanFlag, 0, "ACTIVE_SCAN"},
        {XQSetBackupEncodeFlag, 1, "BACKUP_ENCODE"},
        {XQSetCleanBackupFlag, 2, "CLEAN_BACKUP"},
        {XQSetCleanZipFlag, 3, "CLEAN_ZIP"},
        {XQSetDecodeFlag, 4, "DECODE"},
        {XQSetEncryptTempFileFlag, 5, "ENCRYPT_TEMP_FILE"},
        {XQSetExpandLiteFlag, 6, "EXPAND_LITE"},
        {XQSetExtractAmgFlag, 7, "EXTRACT_AMG"},
        {XQSetExtractArchiveFlag, 8, "EXTRACT_ARCHIVE"},
        {XQSetKeepDecompressFileFlag, 9, "KEEP_DECOMPRESS_FILE"},
        {XQSetLogFlag, 10, "LOG"},
    };
    static const FlagRow late_flags[] = {
        {XQSetRedAlertFlag, 14, "RED_ALERT"},
        {XQSetScanBPFlag, 15, "SCAN_BP"},
        {XQSetScanMemoryFlag, 16, "SCAN_MEMORY"},
        {XQSetSmartDecompressFlag, 17, "SMART_DECOMPRESS"},
        {XQSetGravikFlag, 18, "GRAVIK"},
    };
    // A failing setter is logged and the loop goes on, so one rejected flag does not stop the
    // others from being set.
    for (const auto &f : flags)
        if (f.set(ctx, flag(p, f.bit)) != 0)
            TARN_LOG(3, "am_engine_set_config() failed: %s", f.name);
    // Flag 11 is not used: every file is processed.
    if (XQSetProcessAllFileFlag(ctx, 1) != 0)
        TARN_LOG(3, "[SCAN] XQSetProcessAllFileFlag(1) failed.");
    if (XQClearProcessExcludeExtNameTable(ctx) != 0)
        TARN_LOG(3, "[SCAN] XQClearProcessExcludeExtNameTable() failed.");
    set_archive_lists(ctx, info);
    for (const auto &f : late_flags)
        if (f.set(ctx, flag(p, f.bit)) != 0)
            TARN_LOG(3, "am_engine_set_config() failed: %s", f.name);

    // The layer counts are passed unchecked; the engine's own range check decides, and a rejected
    // value only logs.
    if (XQSetDecompressLayer(ctx, p->scanlayer_decompress) != 0)
        TARN_LOG(3, "am_engine_set_config(): XQSetDecompressLayer() failed. (It should be 1~20) value: %d",
                 p->scanlayer_decompress);
    if (XQSetOleEmbedScanLayer(ctx, p->scanlayer_ole) != 0)
        TARN_LOG(3, "am_engine_set_config(): XQSetOleEmbedScanLayer() failed.");
    set_limit(ctx, opt->extract_file_count, p->extract_file_count, XQSetExtractFileCountLimit,
              XQGetExtractFileCountLimit, "XQGetExtractFileCountLimit",
              "am_engine_set_config():  XQSetExtractFileCountLimit() failed.");
    set_limit(ctx, opt->extract_file_ratio, p->extract_file_ratio, XQSetExtractFileRatioLimit,
              XQGetExtractFileRatioLimit, "XQGetExtractFileRatioLimit",
              "am_engine_set_config(): XQSetExtractFileRatioLimit() failed.");
    set_limit(ctx, opt->extract_file_size, p->extract_file_size, XQSetExtractFileSizeLimit,
              XQGetExtractFileSizeLimit, "XQGetExtractFileSizeLimit",
              "am_engine_set_config(): XQSetExtractFileSizeLimit() failed.");

    // The grey-area item follows the spyware switch. The stored profile keeps
    // its own value: equal profiles must stay equal to share one record.
    set_item(ctx, XQCFG_GREY_FLAG, p->cfg_spyware ? 255 : 0,
             "am_engine_set_config(): XQSetConfig() failed - XQCFG_GREY_FLAG");
    set_item(ctx, XQCFG_PRODUCT_ID, p->cfg_product_id,
             "am_engine_set_config(): XQSetConfig() failed - XQCFG_PRODUCT_ID");
    set_item(ctx, XQCFG_PETRAP_SENSITIVITY, p->cfg_PETrapSensitivity,
             "am_engine_set_config(): XQSetConfig() failed - XQCFG_PETRAP_SENSITIVITY");
    set_item(ctx, XQCFG_PTN_OPTION_FLAG, p->cfg_ScriptPatternOption,
             "am_engine_set_config(): XQSetConfig() failed - XQCFG_PTN_OPTION_FLAG");
    set_item(ctx, XQCFG_MAILTRAP_FLAG, p->cfg_MailTrap,
             "am_engine_set_config(): XQSetConfig() failed - XQCFG_MAILTRAP_FLAG");
    set_item(ctx, XQCFG_AGGRESSIVE_FLAG, p->cfg_aggressive,
             "am_engine_set_config(): XQSetConfig() failed - XQCFG_AGGRESSIVE_FLAG");
    set_item(ctx, XQCFG_POLICY_CATEGORY_FLAG, 1,
             "am_engine_set_config(): XQSetConfig() failed - XQCFG_POLICY_CATEGORY_FLAG");

    if (XQSetVirusHospitalPath(ctx, p->path_hospital) != 0)
        TARN_LOG(3, "am_engine_set_config(): XQSetVirusHospitalPath() failed.");
    if (XQSetTempPath(ctx, p->path_tmp) != 0)
        TARN_LOG(3, "am_engine_set_config(): XQSetTempPath() failed.");
    if (XQSetHeuristicLevel(ctx, p->heuristic_level) != 0)
        TARN_LOG(3, "am_engine_set_config(): XQSetHeuristicLevel() failed.");
    if (XQSetMemoryDecompressSize(ctx, int(p->memory_decompress_size)) != 0)
        TARN_LOG(3, "am_engine_set_config(): XQSetMemoryDecompressSize() failed.");
    if (XQSetXQVerboseLevel(ctx, p->verbose_level) != 0)
        TARN_LOG(3, "am_engine_set_config(): XQSetXQVerboseLevel() failed.");
    if (XQSetStripMacroFlag(ctx, p->cfg_strip_macro) != 0)
        TARN_LOG(3, "am_engine_set_config(): XQSetStripMacroFlag() failed.");
    int keep = 0;
    XQGetKeepDecompressFileFlag(ctx, &keep);
    TARN_LOG(6, "[SCAN] XQGetKeepDecompressFileFlag= %d", keep);

    // The scan mode is kept on the engine object rather than sent to the engine context.
    engine->scan_mode = p->scan_mode;
    const int macro = p->cfg_scanole ? 1 : 0;
    if (XQSetScanMacroFlag(ctx, macro) != 0)
        TARN_LOG(3, "[SCAN] XQSetScanMacroFlag(%d) failed.", macro);
    // This item is only ever set to 1 here, and only when the profile enables detection.
    if (p->soDetectionEnabled)
        set_item(ctx, XQCFG_BRAMBLE_FLAG, 1, "XQSetConfig() failed - XQCFG_BRAMBLE_FLAG");
    set_item(ctx, XQCFG_ENABLE_MULTI_DETECTION_FLAG, 1, "XQSetConfig() failed - XQCFG_ENABLE_MULTI_DETECTION_FLAG");
    set_item(ctx, XQCFG_MIRO_AGGRESSIVE_LEVEL, p->cfg_miro_aggressive_level,
             "XQSetConfig() failed - XQCFG_MIRO_AGGRESSIVE_LEVEL");
    // A fixed value is sent for this item, not one taken from the profile.
    set_item(ctx, XQCFG_AFI_EVENT_ENABLE, 25, "XQSetConfig() failed - XQCFG_AFI_EVENT_ENABLE, AFI_PW_PROTECT_ID");
    set_rule_exclusions(ctx, p);
}

// Returns 1 only when the configured mode differs from the stored one; the qova, null-config and
// module-option paths always return 0.
int on_zentax_config_change(const tarn_global_config *config)
{
    const scanctrl_am_engine_options *opt = am_engine_options();
    // On qova both settings are forced to 0, whatever the configuration says.
    if (tarn_running_on_qova) {
        g_zentax_mode = 0;
        g_white_parent = 0;
        return 0;
    }
    // A null configuration leaves both stored values as they were.
    if (!config)
        return 0;
    // A module option other than -1 overrides the configuration's scan mode; its low two bits
    // become the mode, and the change is not reported.
    if (opt->zentax_enable != -1) {
        g_zentax_mode = opt->zentax_enable & 3;
        g_white_parent = config->zentax_white_parent_process;
        return 0;
    }
    int m = config->zentax_scan_mode;
    // Bit 1 together with a nonzero assessment mode adds bit 2: scan mode 1 with assessment 1
    // gives m = 3.
    if ((m & 1) && config->zentax_assessment_mode != 0)
        m |= 2;
    TARN_LOG(5, "[ZENTAX] new global zentax scan config=%d, old config=%d", m, g_zentax_mode);
    // The comparison uses m before masking, so for example m = 5 against a stored 1 counts as a
    // change although 1 is stored again.
    const int changed = m != g_zentax_mode ? 1 : 0;
    g_zentax_mode = m & 3;
    g_white_parent = config->zentax_white_parent_process;
    TARN_LOG(5, "[ZENTAX] global zentax whiteParentProcess=%d", g_white_parent);
    return changed;
}

// Returns 1 only when the module option changes hypersensitive mode; a new trigger type alone is
// never reported as a change.
int on_suspicious_event_config_change(const tarn_global_config *config)
{
    const scanctrl_am_engine_options *opt = am_engine_options();
    if (tarn_running_on_qova) {
        g_hypersensitive = 0;
        g_trigger_type = 0;
        return 0;
    }
    int changed = 0;
    // Hypersensitive mode is changed only through the module option; the global configuration is
    // not read for it.
    if (opt->hypersensitive_mode_enabled != -1 && opt->hypersensitive_mode_enabled != g_hypersensitive) {
        g_hypersensitive = opt->hypersensitive_mode_enabled;
        changed = 1;
    }
    // A nonzero module trigger type wins; otherwise the configuration's value, or 0 when there is
    // no configuration.
    g_trigger_type = opt->suspicious_trigger_type != 0 ? opt->suspicious_trigger_type
                                                       : (config ? config->suspicious_trigger_type : 0);
    return changed;
}

int am_engine_zentax_mode(void)
{
    return g_zentax_mode;
}

int am_engine_white_parent_process(void)
{
    return g_white_parent;
}

int am_engine_hypersensitive_mode(void)
{
    return g_hypersensitive;
}

uint32_t am_engine_suspicious_trigger_type(void)
{
    return g_trigger_type;
}

// Puts all four values back to the same starting values their definitions give.
void am_engine_global_reset(void)
{
    g_zentax_mode = 0;
    g_white_parent = 0;
    g_hypersensitive = 1;
    g_trigger_type = 0;
}

} // extern "C"
