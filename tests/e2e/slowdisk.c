/* Test-only library preloaded into the player by the crash-safety test (LD_PRELOAD): it makes
 * fsync, fdatasync and rename slow, as on a slow or busy disk, so that a kill can land while a
 * file is being written and before it is renamed into place. The delays in milliseconds come
 * from MELODECK_SLOW_SYNC_MS and MELODECK_SLOW_RENAME_MS; without them nothing is delayed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <time.h>

static void pauseFor(const char *variable) {
    const char *text = getenv(variable);
    const long ms = text ? strtol(text, NULL, 10) : 0;
    if (ms <= 0)
        return;
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

static void *next(const char *name) {
    return dlsym(RTLD_NEXT, name);
}

int fsync(int fd) {
    int (*real)(int) = (int (*)(int))next("fsync");
    pauseFor("MELODECK_SLOW_SYNC_MS");
    return real(fd);
}

int fdatasync(int fd) {
    int (*real)(int) = (int (*)(int))next("fdatasync");
    pauseFor("MELODECK_SLOW_SYNC_MS");
    return real(fd);
}

int rename(const char *from, const char *to) {
    int (*real)(const char *, const char *) = (int (*)(const char *, const char *))next("rename");
    pauseFor("MELODECK_SLOW_RENAME_MS");
    return real(from, to);
}

int renameat(int fromDir, const char *from, int toDir, const char *to) {
    int (*real)(int, const char *, int, const char *) =
        (int (*)(int, const char *, int, const char *))next("renameat");
    pauseFor("MELODECK_SLOW_RENAME_MS");
    return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags) {
    int (*real)(int, const char *, int, const char *, unsigned int) =
        (int (*)(int, const char *, int, const char *, unsigned int))next("renameat2");
    pauseFor("MELODECK_SLOW_RENAME_MS");
    return real(fromDir, from, toDir, to, flags);
}
