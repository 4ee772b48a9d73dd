// Enciphers or deciphers a whole file with the library's content key, so
// the build makes the feature-set mapping from its plain XML source.
#include <cstdio>
#include <cstring>

#include "tarn_content_mgr.h"

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[1], "encrypt") != 0 && strcmp(argv[1], "decrypt") != 0)) {
        fprintf(stderr, "usage: %s encrypt|decrypt INPUT OUTPUT\n", argc > 0 ? argv[0] : "tarn_content_tool");
        return 2;
    }
    ContentMgr *mgr = ContentMgr::GetInstance();
    bool ok = strcmp(argv[1], "encrypt") == 0 ? mgr->EncryptFile(argv[2], argv[3])
                                               : mgr->DecryptFile(argv[2], argv[3]);
    if (!ok) {
        fprintf(stderr, "%s: %s %s -> %s failed\n", argv[0], argv[1], argv[2], argv[3]);
        return 1;
    }
    return 0;
}
