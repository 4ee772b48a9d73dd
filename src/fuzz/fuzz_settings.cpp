// Settings text ("-o" and the "main=" line) and the settings file reader.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "tarn_log.h"
#include "tarn_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    tarn_log_mask = 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    parse_main_settings(text.c_str());

    static std::string path = "/tmp/fuzz_settings." + std::to_string(getpid());
    if (FILE *fp = fopen(path.c_str(), "wb")) {
        fwrite(data, 1, size, fp);
        fclose(fp);
        read_settings_file(path.c_str());
    }
    return 0;
}
