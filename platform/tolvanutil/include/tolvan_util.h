/* Prevalence utility (stand-in of the outside libtarn_utilTolvan): tells the
 * rating engine's version, which it asks of the cloud module (event 0x44B001)
 * unless a test set one. */
#ifndef TOLVAN_UTIL_H
#define TOLVAN_UTIL_H

#include <string>

class TolvanUtil {
public:
    static TolvanUtil *GetInstance();
    /* True and the version text when known. */
    bool GetVersion(std::string &version);

private:
    TolvanUtil() = default;
};

/* Test hook: the version GetVersion reports from now on; null: ask the cloud
 * module again. */
extern "C" void tolvan_util_test_set_version(const char *version);

#endif
