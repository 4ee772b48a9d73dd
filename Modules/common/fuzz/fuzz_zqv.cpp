// Artifact-collection input JSON, and the feedback JSON built from it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tarn_event_zqv.h"
#include "tarn_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tarn_log_mask = 0;
    // Copying into a std::string appends a NUL, so the parser receives a terminated C string; an
    // embedded zero byte ends the text it sees at that point.
    std::string text(reinterpret_cast<const char *>(data), size);
    tarn_zqv_input_t *in = tarn_event_parse_json_to_zqv_input_t(text.c_str());
    // Input the parser rejects ends the run before any feedback is built.
    if (!in)
        return 0;
    in->eventGuid = strdup("guid");
    auto *fb = static_cast<tarn_zqv_feedback_t *>(calloc(1, sizeof(tarn_zqv_feedback_t)));
    fb->input = in;
    fb->dctPtn = strdup("1.0");
    fb->zqvVer = strdup("2");
    // Optional texts are copied only when the parsed input holds them; absent ones stay null, and
    // every other artifact field keeps calloc's zero.
    fb->zqvArtifactFolder = in->objectFilepath ? strdup(in->objectFilepath) : nullptr;
    fb->artifactCount = 2;
    fb->artifacts = static_cast<tarn_zqv_artifact_t *>(calloc(2, sizeof(tarn_zqv_artifact_t)));
    fb->artifacts[0].kind = 1;
    fb->artifacts[0].oriFilePath = in->objectUrl ? strdup(in->objectUrl) : nullptr;
    fb->artifacts[1].zqvArtifactFileName = in->triggerer ? strdup(in->triggerer) : nullptr;
    char *json = tarn_event_convert_zqv_artifact_info_to_json_char(fb);
    free(json);
    tarn_event_free_zqv_feedback_t(fb);
    tarn_event_free_zqv_input_t(in);
    return 0;
}
