/* Engine versions file: fills the "version" attributes of "engines.xml" (in
 * the working directory) for the engines this module knows. */
#ifndef SCANCTRL_ENGINES_FILE_H
#define SCANCTRL_ENGINES_FILE_H

#ifdef __cplusplus
extern "C" {
#endif

#define SCANCTRL_ENGINES_FILE "engines.xml"

/* Stores the scan engine's version (under "libmiro.so"); null does nothing.
 * Returns its argument. */
const char *SetScanEngineVersion(const char *version);
/* Refreshes the rating engine's version and rewrites "engines.xml"; a
 * missing or invalid file is left alone. */
void WriteEngineVersions(void);

#ifdef __cplusplus
}
#endif

#endif
