/* Prevalence utility (stand-in of the outside libtarn_utilTolvan): tells the
 * rating engine's version, as the rating engine (libqubleng) reports it. */
#ifndef TOLVAN_UTIL_H
#define TOLVAN_UTIL_H

#include <string>

class TolvanUtil {
public:
    static TolvanUtil *GetInstance();
    /* True and the version text ("major.minor.build") when known. */
    bool GetVersion(std::string &version);

private:
    TolvanUtil() = default;
};

/* Test hooks: the version GetVersion reports from now on (null: none, so
 * GetVersion answers false); reset: ask the rating engine again. */
extern "C" void tolvan_util_test_set_version(const char *version);
extern "C" void tolvan_util_test_reset(void);

#endif
