#pragma once
/* libcabs.so: unpacks a cabinet archive into a folder and reports each file.
 *
 *   int DecompressCabFiles(const char* CabFile, const char* DestFolder,
 *                          void* Context, TCabNotify Notify);
 *
 * CabFile is the cabinet's path; DestFolder the folder to unpack into (with
 * or without its closing "/"). Context is handed back unchanged to Notify,
 * which the library calls synchronously, on the calling thread, before
 * DecompressCabFiles returns. Returns non-zero when every member was
 * unpacked, 0 otherwise.
 *
 * Notify(Context, Kind, Event) gets an event record: Value (32-bit integer)
 * first, then FileName (a zero-terminated name, or NULL). An answer other
 * than 0 makes the library stop and return 0. The kinds:
 *
 *   3  CABS_EVENT_OPENED    the cabinet was opened and all its member names
 *                           checked; no file written yet (Value 0, no name)
 *   2  CABS_EVENT_FILE      a member is about to be written; FileName is its
 *                           path below DestFolder with "/" separators, as it
 *                           will be written (an existing item that differs
 *                           only in letter case keeps its name); Value is the
 *                           member's size in bytes
 *   5  CABS_EVENT_PROGRESS  a member has been written; Value is the share of
 *                           the cabinet's bytes unpacked so far, 0 to 100
 *   4  CABS_EVENT_FATAL     the library cannot go on; Value is a CABS_FAIL_*
 *                           reason and FileName the cabinet or the member;
 *                           the library returns 0 whatever the answer
 *
 * Member names use "\" as the separator and become sub-paths of DestFolder
 * (folders created as needed). A member name that is absolute, holds a drive
 * letter or climbs with ".." fails the whole cabinet before anything is
 * written, so nothing ever lands outside DestFolder. Each member is written
 * to a temporary name beside its target and renamed over it only once it is
 * complete, so a damaged cabinet never leaves a truncated file under a
 * member's name.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TCabEvent {
    int32_t Value;
    const char* FileName;
} TCabEvent;

typedef int (*TCabNotify)(void* Context, intptr_t Kind, const TCabEvent* Event);

enum {
    CABS_EVENT_FILE = 2,
    CABS_EVENT_OPENED = 3,
    CABS_EVENT_FATAL = 4,
    CABS_EVENT_PROGRESS = 5
};

enum {
    CABS_FAIL_OPEN = 1,       /* not a readable cabinet */
    CABS_FAIL_SPANNED = 2,    /* the cabinet continues in (or from) another file */
    CABS_FAIL_UNSAFE_NAME = 3,/* a member name is absolute or climbs out */
    CABS_FAIL_EXTRACT = 4,    /* a member's data is damaged */
    CABS_FAIL_WRITE = 5       /* a member could not be written */
};

__attribute__((visibility("default"))) int DecompressCabFiles(const char* CabFile, const char* DestFolder,
                                                              void* Context, TCabNotify Notify);

#ifdef __cplusplus
}
#endif
