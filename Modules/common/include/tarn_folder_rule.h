/* The rule for every folder the daemon and its modules write in, and for
 * the path to it: no user but root or the daemon's own may change what the
 * path leads to, or another user could plant names there for the daemon to
 * lock, read or write through, or swap the folder for another one.
 *
 * - Every folder from "/" down to the folder is owned by root or the
 *   effective user, and writable by group or others only when it is sticky
 *   (as /tmp: no one may then rename or remove what another put there).
 * - The folder itself is owned by root or the effective user and writable
 *   by neither group nor others, sticky or not.
 * - Group write counts as the owner's own where the group is the owner's
 *   private group: no user but the owner has it as primary group and its
 *   member list is empty or just the owner's name (as useradd makes them
 *   under umask 002; root's group 0 with root alone). A group of any other
 *   member, or of none, is shared; others' write is never excused.
 * - A symbolic link on the way is owned by root or the effective user and
 *   lies in a folder that passes; the path it leads to is walked the same
 *   way, component by component, as the system resolves it.
 *
 * Checked by name: once it passes, only root or the daemon's user could
 * change what the path leads to, so the answer holds until one of them
 * changes it. */
#ifndef TARN_FOLDER_RULE_H
#define TARN_FOLDER_RULE_H

#ifdef __cplusplus
#include <string>
#include <vector>
#include <sys/stat.h>

/* What the rule found, structured: the refusal line and every advice are
 * made from it, never from a refusal's text. */
enum class tarn_fault {
    none,
    missing,       /* path is missing (a folder on the way, or the file) */
    not_folder,    /* path, on the way, is not a folder */
    not_regular,   /* path is not a regular file (mode tells what) */
    unreadable,    /* path can not be looked at or read (err) */
    other_owner,   /* path is owned by another user (uid) */
    others_write,  /* path is writable by group or others (mode) */
    foreign_link,  /* path is a symbolic link of another user (uid) */
    link_loop,     /* path leads through too many symbolic links */
    bad_link,      /* path is a symbolic link that can not be followed */
    several_names, /* path is a file of `names` names */
    too_large,     /* path is larger than `bound` bytes */
};

struct tarn_verdict {
    tarn_fault fault = tarn_fault::none;
    std::string path;     /* the component that fails, as the rule resolved it */
    bool itself = false;  /* path is what was judged (the folder written in,
                             or the file), not a folder on its way */
    bool holder = false;  /* path is the folder holding the file judged,
                             held to the rule of a folder written in */
    bool file = false;    /* what was judged is a file, not a folder */
    bool shared = false;  /* others_write on a sticky or set-group-id folder */
    bool sticky = false;  /* path is sticky (as /tmp) */
    uid_t uid = 0;
    mode_t mode = 0;      /* st_mode, type bits included */
    unsigned long names = 0;
    size_t bound = 0;
    int err = 0;

    bool ok() const { return fault == tarn_fault::none; }
    /* "/x/y is writable by group or others (mode 775)": the fault alone
     * ("... is not a regular file (a FIFO)" where the mode is known). */
    std::string what() const;
    /* The fault without the name: "owned by another user (uid N)",
     * "writable by group or others (mode M)", "a file of N names", "not a
     * regular file", ... as tarn_own_file_why says them. */
    std::string phrase() const;
    /* what() and the rule's own advice: the refusals below. */
    std::string text() const;
};

tarn_verdict tarn_folder_verdict(const std::string &folder);
tarn_verdict tarn_folder_path_verdict(const std::string &folder);
tarn_verdict tarn_file_verdict(const std::string &file, bool one_name = false);

/* The one answer to "is this the daemon's own file", for a file as looked
 * at (lstat, or fstat of it opened): a regular file of root or the
 * effective user that neither group (the owner's private group excused)
 * nor others may write, of one name where the kernel lets users link files
 * they can not write (tarn_hardlinks_protected). path only names it in the
 * verdict. */
tarn_verdict tarn_own_file_verdict(const struct stat &st, const std::string &path);

/* Whether the kernel keeps users from linking files they can not write
 * (fs.protected_hardlinks=1): a second name of root's own file is then
 * root's own doing. Read anew each time; unknown counts as not. */
bool tarn_hardlinks_protected(void);

/* The one-name rule: whether a file of st's names counts as shared, a second
 * name another user may have given it (more than one name, where the kernel
 * lets users link files they can not write). */
bool tarn_names_shared(const struct stat &st);

/* The folder opened (O_PATH) and judged as a folder written in
 * (tarn_folder_refusal) at the moment something is laid, renamed or removed
 * in it: what is done relative to the descriptor stays in the folder judged,
 * whatever its name leads to afterwards (a folder swapped for another user's
 * copy). -1, with *why (when given) set, when it fails the rule or its name
 * no longer leads to the folder opened. `at_use`: by a daemon running,
 * about a folder of its own (tarn_folder_refusal_at_use's words). */
int tarn_open_judged_folder(const std::string &folder, std::string *why, bool at_use = false);

/* While one lives (in any thread; they nest), the account databases are
 * read once (the users, and each group asked) and the answers kept: a start
 * judges dozens of folders and files. Outside any, each judgement reads
 * them anew. */
class tarn_accounts_snapshot {
public:
    tarn_accounts_snapshot();
    ~tarn_accounts_snapshot();
    tarn_accounts_snapshot(const tarn_accounts_snapshot &) = delete;
    tarn_accounts_snapshot &operator=(const tarn_accounts_snapshot &) = delete;
};

/* Empty when the folder passes; else the first component of the path that
 * fails, why and what to do, as one phrase:
 * "/x/y is writable by group or others (mode 775): make it writable only
 * by its owner (chmod go-w /x/y)", "/x/y is missing: make it (mkdir -m 755
 * /x/y)". A folder others share is never to be changed: a sticky one gets
 * "use a folder of its own in it", one above owned by another user
 * "choose a folder outside it". Names are as the path resolves, links
 * followed; one holding a control character (a newline) is shown in bash's
 * $'...' form (\n, \t, \\, \', \xHH), so that the refusal is one line and
 * its command can be pasted. A relative folder is taken from the current
 * folder. */
std::string tarn_folder_refusal(const std::string &folder);

/* Whether the folder at `path` (absolute, as a verdict names it, or taken
 * from the current folder, which a running daemon has at its working
 * folder) is one of the daemon's own: the working folder or one below it,
 * guests/ and patterns/ beside it or one below them, the path table's
 * folder, and the working folder's parent where the path table fixes it
 * (the working folder is the path table's). Compared as resolved. */
bool tarn_daemon_folder(const std::string &path);

/* The words at use for a folder the rule refused: for one of the daemon's
 * own (`own`: v.path is one) found open or another user's, or another
 * user's link at its name, what() and that it is replaced, never closed in
 * place (what others put there would stay), and not from under the running
 * daemon, whose files are open there: its next start's refusal gives the
 * command. `holds` (", which hold ...") and `carried` say what the folder is
 * for and what the replacement carries over. Anything else, and any folder
 * not the daemon's own (above the folders the operator chose), keeps the
 * rule's own text(). */
std::string tarn_use_text(const tarn_verdict &v, bool own, const std::string &holds = "",
                          const std::string &carried = "what of it passes");

/* tarn_folder_refusal for a module at use: a component the daemon owns
 * (tarn_daemon_folder, or the folder itself where `own` says it is one of
 * the daemon's, as a log folder given) gets tarn_use_text's words. */
std::string tarn_folder_refusal_at_use(const std::string &folder, bool own = false);

/* The same for a folder to make a folder in: judged as one on the way, so
 * a sticky one (as /tmp) passes. */
std::string tarn_folder_path_refusal(const std::string &folder);

/* The same for a file the daemon runs or loads (a script, a module, a file
 * that decides what runs): the folders on the way as above, the folder
 * holding it as a folder written in, links (the file's own too) root's or
 * the effective user's and walked; the file itself a regular file owned by
 * root or the effective user and writable by neither group nor others.
 * Anyone else who could change it, or swap it, would choose what runs as
 * the daemon. "/x/lib/m.so is missing" when it is not there, in a folder
 * that passes: *missing (when given) is then set, and the file may be
 * looked for by its name, as no one else could put it there; any other
 * refusal means it must not be opened at all. */
std::string tarn_file_refusal(const std::string &file, bool *missing = nullptr, bool one_name = false);

/* What keeps a file the daemon writes into or takes settings from, as
 * looked at (lstat, or fstat of it opened), from being its own: "not a
 * regular file", "owned by another user (uid N)", "writable by group or
 * others (mode M)" (the owner's private group excused, as for folders),
 * "a file of N names"; empty when it is a regular file of root or the
 * effective user that no one else may write and, where the kernel lets
 * users link files they can not write, that has one name: there another
 * user's hard link to a file of root's passes owner and mode, and only its
 * names tell (tarn_own_file_verdict's phrase). With `one_name`,
 * tarn_file_refusal judges the file so too
 * ("... is a file of 2 names: ..."); without, as before (what the daemon
 * runs or loads: packages and deduplicating tools link files legitimately,
 * and its folder passing means no one else could have linked it there). */
std::string tarn_own_file_why(const struct stat &st);

/* `name` in `folder`: "/name" in "/", else "folder/name". */
std::string tarn_path_join(const std::string &folder, const std::string &name);

/* Whether `path` is `folder` or lies below it, by name: both as the caller
 * resolved them. An empty folder holds nothing. */
bool tarn_path_within(const std::string &path, const std::string &folder);

/* A name as the refusals show it: in bash's $'...' form when it holds a
 * control character (C0, DEL, or C1: U+0080 to U+009F as UTF-8, or a raw
 * byte 0x80 to 0x9f outside a valid UTF-8 sequence; judged by decoding,
 * so the bytes of "é" or "€" are that character's), else as it is. */
std::string tarn_shown_name(const std::string &name);

/* Which bytes of a text are control characters as tarn_shown_name takes
 * them: C0 and DEL, and C1 whether as UTF-8 or as a raw byte outside a
 * valid sequence. */
std::vector<bool> tarn_control_bytes(const std::string &text);

/* A name as the commands in refusals give it, to be pasted into a shell:
 * as it is when it holds only characters no shell gives a meaning to
 * (letters, digits and _ . / + , : @ % = -), in bash's $'...' form when it
 * holds a control character, else in single quotes. Another user chooses
 * the names of what they leave in the daemon's folders: pasted, a name must
 * stay one word and run nothing. */
std::string tarn_shell_word(const std::string &name);

#endif

#endif
