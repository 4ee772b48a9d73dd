#ifndef TARN_ASIDE_NAME_H
#define TARN_ASIDE_NAME_H

#include <functional>
#include <string>

/* Names to move something of the daemon's aside to, for the start's advice
 * and for the logger alike: "<path>.untrusted", then "<path>.untrusted.1",
 * "<path>.untrusted.2", ... The last component is shortened, where it must
 * be, so that every name fits the file system's bound on a name: a name of
 * 250 bytes gets an aside name that can be made, not one that the kernel
 * refuses each time it is tried. */

/* How many names are ever tried: the search is bounded whatever stands
 * in the folder. */
constexpr unsigned TARN_ASIDE_TRIES = 1000;

/* The n-th name with `suffix` (0: "<path><suffix>"; n: "<path><suffix>.n"),
 * the last component shortened to fit as below: the aside names' scheme,
 * for any new name the advice proposes beside a path (".new", ".d", or ""
 * for the path itself first). */
std::string tarn_suffixed_candidate(const std::string &path, const std::string &suffix, unsigned n);

/* The first of those names at which nothing stands, or whose entry
 * `usable` takes (a folder of the daemon's own that passes); bounded as
 * below. Empty, with errno set (EEXIST when all TARN_ASIDE_TRIES were
 * taken), on any other answer. */
std::string tarn_free_suffixed_name(const std::string &path, const std::string &suffix,
                                    const std::function<bool(const std::string &name)> &usable = {});

/* The n-th name (0: ".untrusted"; n: ".untrusted.n"). */
std::string tarn_aside_candidate(const std::string &path, unsigned n);

/* The first of them at which nothing stands (lstat answers ENOENT).
 * Any other answer than "something is there" ends the search: empty, with
 * errno set (EEXIST when all TARN_ASIDE_TRIES were taken). */
std::string tarn_free_aside_name(const std::string &path);

#endif
