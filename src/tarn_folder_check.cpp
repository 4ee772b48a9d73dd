/* tarn_folder_check folder|path|file PATH: the daemon's folder rule
 * (tarn_folder_rule.h) for the run scripts, so that they judge by the same
 * code once a build is there. Prints the refusal, or nothing; exits 0 when
 * PATH passes, 1 when it is refused, 2 on a wrong call. */
#include <cstdio>
#include <cstring>
#include <string>

#include "tarn_folder_rule.h"

int main(int argc, char **argv)
{
    if (argc != 3 || !*argv[2]) {
        fprintf(stderr, "usage: tarn_folder_check folder|path|file PATH\n");
        return 2;
    }
    std::string why;
    if (strcmp(argv[1], "folder") == 0)
        why = tarn_folder_refusal(argv[2]);
    else if (strcmp(argv[1], "path") == 0)
        why = tarn_folder_path_refusal(argv[2]);
    else if (strcmp(argv[1], "file") == 0)
        why = tarn_file_refusal(argv[2]);
    else {
        fprintf(stderr, "tarn_folder_check: no rule '%s': folder, path or file\n", argv[1]);
        return 2;
    }
    if (why.empty())
        return 0;
    printf("%s\n", why.c_str());
    return 1;
}
