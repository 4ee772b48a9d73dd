/*
 * Checks the JSON built from feedback metadata and ZQV artifact feedback, and the parsing of ZQV
 * input text, by parsing every output again with cJSON and comparing member names in order. Json
 * owns each parsed document for its scope, and member_names lists an object's keys in document
 * order, so a test checks both which members appear and their sequence. Records come from the
 * library's new or parse functions, get heap strings attached with strdup, and go back through the
 * matching free function. LogCapture collects log lines, so error paths are checked by the exact
 * text they log.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tarn_event_suspicious.h"
#include "tarn_event_zqv.h"
#include "tarn_test/log_capture.h"

namespace {

// j is null when the text is not valid JSON. cJSON_Delete accepts null, so the destructor needs no
// check.
struct Json {
    cJSON *j;
    explicit Json(const std::string &text) : j(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(j); }
};

// cJSON keeps object members in insertion order, so this vector shows the order in which the
// converter wrote them.
std::vector<std::string> member_names(const cJSON *obj)
{
    std::vector<std::string> names;
    const cJSON *it = nullptr;
    cJSON_ArrayForEach(it, obj) names.emplace_back(it->string);
    return names;
}

// Only eventGUID is set, so every optional member is left out and seven always-present members
// remain.
TEST(Feedback, MinimalRecordYieldsTheFixedMembers)
{
    tarn_feedback_metadata *d = tarn_event_new_feedback_metadata();
    d->eventGUID = strdup("E-1");
    std::string text = tarn_event_convert_feedback_metadata_to_json_string(d);
    tarn_event_free_feedback_metadata(d);
    Json doc(text);
    ASSERT_NE(doc.j, nullptr) << text;
    EXPECT_EQ(member_names(doc.j),
              (std::vector<std::string>{"eventType", "eventGUID", "suspiciousLogEventGUID", "scanType",
                                        "objFileRemoteAccess", "logDate", "additionalData"}));
    EXPECT_STREQ(cJSON_GetObjectItem(doc.j, "eventType")->valuestring, "SuspiciousLogEvent");
    // scanType 0 is still written here because no zqv extra info is set (see
    // ScanTypeWithArtifactInformationOnlyWhenNonZero).
    EXPECT_EQ(cJSON_GetObjectItem(doc.j, "scanType")->valueint, 0);
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(doc.j, "objFileRemoteAccess")));
    const char *guid = cJSON_GetObjectItem(doc.j, "suspiciousLogEventGUID")->valuestring;
    // The generated GUID is checked as a version 4 UUID text: 36 characters, a hyphen at index 8,
    // version digit '4' at index 14, and variant 8, 9, A or B at index 19.
    ASSERT_EQ(strlen(guid), 36u);
    EXPECT_EQ(guid[14], '4');
    EXPECT_EQ(guid[8], '-');
    EXPECT_NE(std::string("89AB").find(guid[19]), std::string::npos);
    // additionalData is a JSON string member whose text is itself a JSON object, so it is parsed a
    // second time.
    Json additional(cJSON_GetObjectItem(doc.j, "additionalData")->valuestring);
    ASSERT_NE(additional.j, nullptr);
    EXPECT_EQ(member_names(additional.j), (std::vector<std::string>{"extra_info"}));
    cJSON *extra = cJSON_GetObjectItem(additional.j, "extra_info");
    EXPECT_EQ(member_names(extra), (std::vector<std::string>{"miro", "zqv"}));
    // With no miro or zqv info, both appear as empty containers rather than being left out.
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(extra, "miro")), 0);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(extra, "zqv")), 0);
}

TEST(Feedback, FullRecordKeepsTheMemberOrder)
{
    tarn_feedback_metadata *d = tarn_event_new_feedback_metadata();
    // The member-pointer array lets one loop give every text field a value, so each optional text
    // member appears in the output.
    char *tarn_feedback_metadata::*texts[] = {
        &tarn_feedback_metadata::eventGUID, &tarn_feedback_metadata::infectedFilePath,
        &tarn_feedback_metadata::policyId, &tarn_feedback_metadata::sectionId, &tarn_feedback_metadata::target,
        &tarn_feedback_metadata::fileSha1, &tarn_feedback_metadata::fileSha256, &tarn_feedback_metadata::fileMd5,
        &tarn_feedback_metadata::commandLine, &tarn_feedback_metadata::objFileBaseName,
        &tarn_feedback_metadata::objFilePath, &tarn_feedback_metadata::objFileSize,
        &tarn_feedback_metadata::objFileSHA1, &tarn_feedback_metadata::objFileSHA256,
        &tarn_feedback_metadata::objFileMD5, &tarn_feedback_metadata::objFileModificationTime,
        &tarn_feedback_metadata::objCommandLine, &tarn_feedback_metadata::objProcessUserName,
        &tarn_feedback_metadata::objProcessLaunchTime, &tarn_feedback_metadata::operation,
        &tarn_feedback_metadata::detectionTime};
    for (auto m : texts)
        d->*m = strdup("t");
    d->scanType = 2;
    d->targetType = 1;
    d->tolvanMaturityValue = 3;
    d->tolvanPrevalenceValue = 4;
    d->objFileTrueType = 5;
    d->objFileSubTrueType = 6;
    d->objProcessPid = 7;
    d->objFileRemoteAccess = 1;
    // The three extra inputs take different paths: processChain is already a cJSON tree, miro is
    // valid JSON text, and zqv is text that does not parse.
    d->processChain = cJSON_Parse("[{\"pid\":1}]");
    d->miroExtraInfo = strdup("{\"rule\":\"r1\"}");
    d->zqvExtraInfo = strdup("not json");
    std::string text = tarn_event_convert_feedback_metadata_to_json_string(d);
    tarn_event_free_feedback_metadata(d);
    Json doc(text);
    ASSERT_NE(doc.j, nullptr);
    // This pins the full emitted order, which interleaves text and numeric fields and differs from
    // the order in which they were assigned above.
    EXPECT_EQ(member_names(doc.j),
              (std::vector<std::string>{
                  "eventType", "eventGUID", "suspiciousLogEventGUID", "infectedFilePath", "scanType", "policyId",
                  "sectionId",
                  "target", "targetType", "fileSha1", "fileSha256", "fileMd5", "commandLine",
                  "tolvanMaturityValue", "tolvanPrevalenceValue", "objFileBaseName", "objFilePath", "objFileSize",
                  "objFileSHA1", "objFileSHA256", "objFileMD5", "objFileTrueType", "objFileSubTrueType",
                  "objFileModificationTime", "objProcessPid", "objCommandLine", "objProcessUserName",
                  "objProcessLaunchTime", "objFileRemoteAccess", "operation", "detectionTime", "logDate",
                  "additionalData"}));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(doc.j, "objFileRemoteAccess")));
    Json additional(cJSON_GetObjectItem(doc.j, "additionalData")->valuestring);
    EXPECT_EQ(member_names(additional.j), (std::vector<std::string>{"process_chain_info", "extra_info"}));
    cJSON *extra = cJSON_GetObjectItem(additional.j, "extra_info");
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(extra, "miro"), "rule")->valuestring, "r1");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(extra, "zqv")), 0); // unparsable: empty object
}

// scanType is left out only when zqv extra info is present and the scan type is 0. Tracing the
// cases: null/0 keeps it, "{}"/0 drops it, and "{}"/3 keeps it.
TEST(Feedback, ScanTypeWithArtifactInformationOnlyWhenNonZero)
{
    struct {
        const char *zqv;
        uint32_t scan_type;
        bool present;
    } cases[] = {{nullptr, 0, true}, {nullptr, 3, true}, {"{}", 0, false}, {"{}", 3, true}};
    for (const auto &c : cases) {
        tarn_feedback_metadata *d = tarn_event_new_feedback_metadata();
        d->zqvExtraInfo = c.zqv ? strdup(c.zqv) : nullptr;
        d->scanType = c.scan_type;
        Json doc(tarn_event_convert_feedback_metadata_to_json_string(d));
        tarn_event_free_feedback_metadata(d);
        EXPECT_EQ(cJSON_GetObjectItem(doc.j, "scanType") != nullptr, c.present)
            << (c.zqv ? "zqv" : "no zqv") << " scanType=" << c.scan_type;
    }
}

// A null record gives "" instead of failing, and a null free only logs.
TEST(Feedback, NullInputGivesAnEmptyText)
{
    tarn_test::LogCapture log(255);
    EXPECT_EQ(tarn_event_convert_feedback_metadata_to_json_string(nullptr), "");
    EXPECT_TRUE(log.Contains("[SuspEvt] Input data is NULL!"));
    tarn_event_free_feedback_metadata(nullptr);
    EXPECT_TRUE(log.Contains("[SuspEvt] Received NULL data pointer"));
}

// "file" and "files" both give kind 1, while "url" and "proc" give 0 with no error line. An
// unknown type also gives 0 but logs it. file_backup plus folder_backup gives mask 3. A non-string
// entry is skipped without a log, and the mixed list ends at 1. An unknown action name leaves the
// mask at 0 and logs. Bad JSON and null input return null with their own lines.
TEST(Zqv, ParserTable)
{
    struct Case {
        const char *json;
        bool ok;
        uint32_t kind;
        uint32_t actions;
        const char *log; // expected line, or null for no error line
    } cases[] = {
        {"{\"objectType\":\"url\"}", true, 0, 0, nullptr},
        {"{\"objectType\":\"file\"}", true, 1, 0, nullptr},
        {"{\"objectType\":\"files\"}", true, 1, 0, nullptr},
        {"{\"objectType\":\"proc\"}", true, 0, 0, nullptr},
        {"{\"objectType\":\"registry\"}", true, 0, 0, "[ZQV] Unknown object type registry"},
        {"{\"zqvArtifactActions\":[\"file_backup\",\"folder_backup\"]}", true, 0, 3, nullptr},
        {"{\"zqvArtifactActions\":[\"subject_process_dump\",1,\"file_backup\"]}", true, 0, 1, nullptr},
        {"{\"zqvArtifactActions\":[\"file_backup\",\"bogus\",\"folder_backup\"]}", true, 0, 0,
         "[ZQV] Unknown zqvArtifactAction type bogus"},
        {"{not json", false, 0, 0, "[ZQV] JSON parsing failed!"},
        {nullptr, false, 0, 0, "[ZQV] ctx is NULL!"},
    };
    for (const auto &c : cases) {
        // A fresh capture per case stops an earlier case's lines from satisfying, or failing, a
        // later case's log check.
        tarn_test::LogCapture log(255);
        tarn_zqv_input_t *in = tarn_event_parse_json_to_zqv_input_t(c.json);
        EXPECT_EQ(in != nullptr, c.ok) << (c.json ? c.json : "null");
        if (in) {
            EXPECT_EQ(in->objectType, c.kind) << c.json;
            EXPECT_EQ(in->artifactActions, c.actions) << c.json;
        }
        if (c.log)
            EXPECT_TRUE(log.Contains(c.log)) << c.log;
        else
            EXPECT_FALSE(log.Contains("[ZQV]")) << c.json;
        // in is null for the failing cases, so the free is also exercised with null.
        tarn_event_free_zqv_input_t(in);
    }
}

// eventTriggerTime arrives as a JSON string and must come back as the 64-bit number 1700000000123,
// not through a 32-bit or double path.
TEST(Zqv, ParsesEveryFieldAndRendersArtifacts)
{
    const char *json = "{\"triggerer\":\"bm\",\"eventTriggerTime\":\"1700000000123\",\"subjectPID\":321,"
                       "\"objectType\":\"file\",\"zqvArtifactActions\":[\"file_backup\"],"
                       "\"objectInfo\":{\"objectFilepath\":\"/tmp/x\",\"objectUrl\":\"http://h/\",\"objectPID\":9}}";
    tarn_zqv_input_t *in = tarn_event_parse_json_to_zqv_input_t(json);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->triggerer, "bm");
    EXPECT_EQ(in->eventTriggerTime, UINT64_C(1700000000123));
    EXPECT_EQ(in->subjectPID, 321u);
    EXPECT_STREQ(in->objectFilepath, "/tmp/x");
    EXPECT_STREQ(in->objectUrl, "http://h/");
    EXPECT_EQ(in->objectPID, 9u);
    // eventGuid is not read from the input JSON. It is attached before rendering so the eventGuid
    // member has a value.
    in->eventGuid = strdup("G-1");

    // The feedback is built by hand with calloc, so every field not set below stays null or zero.
    // artifactCount must match the two-element artifacts array.
    auto *fb = static_cast<tarn_zqv_feedback_t *>(calloc(1, sizeof(tarn_zqv_feedback_t)));
    fb->input = in;
    fb->dctPtn = strdup("1.2");
    fb->zqvArtifactFolder = strdup("/var/zqv");
    fb->zqvVer = strdup("3.0");
    fb->artifactCount = 2;
    fb->artifacts = static_cast<tarn_zqv_artifact_t *>(calloc(2, sizeof(tarn_zqv_artifact_t)));
    fb->artifacts[0].zqvArtifactFileName = strdup("a1");
    fb->artifacts[0].kind = 1;
    fb->artifacts[0].oriFileCreationTime = 11;
    fb->artifacts[1].zqvArtifactFileName = strdup("a2");
    fb->artifacts[1].kind = 0;
    char *out = tarn_event_convert_zqv_artifact_info_to_json_char(fb);
    ASSERT_NE(out, nullptr);
    Json doc(out);
    free(out);
    ASSERT_NE(doc.j, nullptr);
    EXPECT_EQ(member_names(doc.j),
              (std::vector<std::string>{"eventGuid", "triggerer", "dctPtn", "zqvArtifactFolder", "zqvVer",
                                        "zqvArtifactActions", "zqvArtifactInfo"}));
    cJSON *actions = cJSON_GetObjectItem(doc.j, "zqvArtifactActions");
    ASSERT_EQ(cJSON_GetArraySize(actions), 1);
    EXPECT_STREQ(cJSON_GetArrayItem(actions, 0)->valuestring, "file_backup");
    cJSON *infos = cJSON_GetObjectItem(doc.j, "zqvArtifactInfo");
    ASSERT_EQ(cJSON_GetArraySize(infos), 2);
    // Each artifact object carries all eight members even though artifact 0 sets only a name, a
    // kind and one time.
    EXPECT_EQ(member_names(cJSON_GetArrayItem(infos, 0)),
              (std::vector<std::string>{"zqvArtifactFileName", "action", "status", "oriFileCreationTime",
                                        "oriFileLastAccessTime", "oriFileLastWriteTime", "oriFilePath",
                                        "oriFileHash"}));
    // Artifact 1 has kind 0 and renders its action as "folder_backup".
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetArrayItem(infos, 1), "action")->valuestring, "folder_backup");

    // Both backups requested: the action array stays empty.
    in->artifactActions = TARN_ZQV_ACTION_FILE_BACKUP | TARN_ZQV_ACTION_FOLDER_BACKUP;
    out = tarn_event_convert_zqv_artifact_info_to_json_char(fb);
    Json both(out);
    free(out);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(both.j, "zqvArtifactActions")), 0);

    // in was attached to fb but is released here by its own free, after the feedback.
    tarn_event_free_zqv_feedback_t(fb);
    tarn_event_free_zqv_input_t(in);
    EXPECT_EQ(tarn_event_convert_zqv_artifact_info_to_json_char(nullptr), nullptr);
    // A null feedback renders as null. Building metadata from "{}" with a GUID reports 0.
    EXPECT_EQ(tarn_event_zqv_construct_feedback_metadata("{}", "g"), 0);
}

// The BM report holds heap C strings that its free releases. The ADC report uses std::string
// fields and a vector of item pointers given to it with new. Both free functions accept null.
TEST(Reports, BmAndAdcReportsFreeTheirTexts)
{
    tarn_bm_report_event_t *bm = tarn_event_bm_report_new();
    ASSERT_NE(bm, nullptr);
    bm->policyId = strdup("p");
    bm->processChainInfo = strdup("{}");
    bm->targetSHA256 = strdup("ab");
    tarn_event_bm_report_free(bm);
    tarn_event_bm_report_free(nullptr);

    tarn_adc_report_event_s *adc = tarn_event_adc_report_new();
    ASSERT_NE(adc, nullptr);
    EXPECT_TRUE(adc->policyId.empty());
    EXPECT_TRUE(adc->items.empty());
    adc->items.emplace_back(new tarn_adc_report_item{"/bin/evil", "/home/a.doc"});
    adc->processChainInfo = "{}";
    tarn_event_adc_report_free(adc);
    tarn_event_adc_report_free(nullptr);
}

} // namespace
