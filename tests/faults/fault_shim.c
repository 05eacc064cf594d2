/* An LD_PRELOAD shim that makes one chosen file-system call fail, so the
 * fault tests can walk every failure point of a command without privileges
 * and without a full disk.
 *
 * Environment (read once, at load):
 *   VL_FAULT_CALL    which family to count: open (open, open64, openat,
 *                    openat64, creat), read (read, pread, readv), write
 *                    (write, pwrite, writev), sync (fsync, fdatasync,
 *                    syncfs, sync_file_range), rename (rename, renameat, renameat2), mkdir
 *                    (mkdir, mkdirat), link (link, linkat)
 *   VL_FAULT_NTH     the 1-based number of the counted call that fails
 *   VL_FAULT_ERRNO   ENOSPC, EIO, EACCES, EXDEV or EPERM (default EIO)
 *   VL_FAULT_PREFIX  only paths beginning with this text are counted; read,
 *                    write and sync count only descriptors opened on such a
 *                    path (and their duplicates), so the driver's own output
 *                    and the loader's files are never touched
 *                    (a path relative to a folder descriptor counts as
 *                    that folder's path joined with it)
 *   VL_FAULT_REPORT  a file that receives one line "<call>\t<path>" when the
 *                    fault is injected (the path the call concerned: for a
 *                    rename its source); its absence tells the driver that the
 *                    command made fewer than n such calls
 *
 * Without VL_FAULT_CALL the shim only passes calls through.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum family { F_NONE, F_OPEN, F_READ, F_WRITE, F_SYNC, F_RENAME, F_MKDIR, F_LINK };

static enum family g_family = F_NONE;
static long g_nth = 0;
static long g_seen = 0;
static int g_errno = EIO;
static int g_fired = 0;
static const char *g_prefix = NULL;
static size_t g_prefix_len = 0;
static const char *g_report = NULL;

/* Descriptors opened on a path under the prefix, with that path. Plenty for
 * one command: the engine keeps at most a handful open at a time. */
#define MAX_FD 4096
static char *g_fd_path[MAX_FD];

static void init(void) __attribute__((constructor));
static void init(void) {
    const char *call = getenv("VL_FAULT_CALL");
    const char *nth = getenv("VL_FAULT_NTH");
    const char *err = getenv("VL_FAULT_ERRNO");
    g_prefix = getenv("VL_FAULT_PREFIX");
    g_prefix_len = g_prefix ? strlen(g_prefix) : 0;
    g_report = getenv("VL_FAULT_REPORT");
    if (call == NULL || nth == NULL) return;
    if (strcmp(call, "open") == 0) g_family = F_OPEN;
    else if (strcmp(call, "read") == 0) g_family = F_READ;
    else if (strcmp(call, "write") == 0) g_family = F_WRITE;
    else if (strcmp(call, "sync") == 0) g_family = F_SYNC;
    else if (strcmp(call, "rename") == 0) g_family = F_RENAME;
    else if (strcmp(call, "mkdir") == 0) g_family = F_MKDIR;
    else if (strcmp(call, "link") == 0) g_family = F_LINK;
    g_nth = strtol(nth, NULL, 10);
    if (err != NULL && strcmp(err, "ENOSPC") == 0) g_errno = ENOSPC;
    else if (err != NULL && strcmp(err, "EACCES") == 0) g_errno = EACCES;
    else if (err != NULL && strcmp(err, "EXDEV") == 0) g_errno = EXDEV;
    else if (err != NULL && strcmp(err, "EPERM") == 0) g_errno = EPERM;
    else g_errno = EIO;
}

static void *next(const char *name) {
    void *p = dlsym(RTLD_NEXT, name);
    if (p == NULL) abort();
    return p;
}
/* Declares real_<name>, the next definition of <name> after this shim. */
#define REAL(name)                                   \
    static __typeof__(name) *real_##name;            \
    if (real_##name == NULL) real_##name = (__typeof__(name) *)next(#name)

static int path_matches(const char *path) {
    if (path == NULL || g_prefix_len == 0) return 0;
    return strncmp(path, g_prefix, g_prefix_len) == 0;
}

static const char *fd_path(int fd) { return fd >= 0 && fd < MAX_FD ? g_fd_path[fd] : NULL; }

static void track(int fd, const char *path) {
    if (fd < 0 || fd >= MAX_FD) return;
    free(g_fd_path[fd]);
    g_fd_path[fd] = path != NULL && path_matches(path) ? strdup(path) : NULL;
}

/* The path a call with a folder descriptor concerns: `path` itself when it is
 * absolute or taken from the working folder, else joined to the folder's
 * path (tracked, or asked from the system), in `buf`. */
static const char *at_path(int dirfd, const char *path, char *buf, size_t n) {
    if (path == NULL || path[0] == '/' || dirfd == AT_FDCWD) return path;
    const char *base = fd_path(dirfd);
    char link[4096];
    if (base == NULL) {
        char proc[64];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", dirfd);
        REAL(readlink);
        ssize_t len = real_readlink(proc, link, sizeof link - 1);
        if (len < 0) return path;
        link[len] = '\0';
        base = link;
    }
    snprintf(buf, n, "%s/%s", base, path);
    return buf;
}

static void report(const char *call, const char *path) {
    if (g_report == NULL) return;
    REAL(open);
    REAL(write);
    REAL(close);
    int fd = real_open(g_report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)real_write(fd, call, strlen(call));
    (void)real_write(fd, "\t", 1);
    (void)real_write(fd, path, strlen(path));
    (void)real_write(fd, "\n", 1);
    real_close(fd);
}

/* Counts one call of `fam` on `path` (NULL: not under the prefix); true when
 * this call must fail. */
static int should_fail(enum family fam, const char *path, const char *call) {
    if (g_family != fam || path == NULL || !path_matches(path) || g_fired) return 0;
    if (++g_seen != g_nth) return 0;
    g_fired = 1;
    report(call, path);
    return 1;
}

/* ---- open ------------------------------------------------------------------ */

static mode_t mode_arg(int flags, va_list ap) {
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return (mode_t)va_arg(ap, int);
    return 0;
}

static int after_open(int fd, const char *path) {
    if (fd >= 0) track(fd, path);
    return fd;
}

#define OPEN_LIKE(name)                                                             \
    int name(const char *path, int flags, ...) {                                    \
        va_list ap;                                                                 \
        va_start(ap, flags);                                                        \
        mode_t mode = mode_arg(flags, ap);                                          \
        va_end(ap);                                                                 \
        REAL(name);                                \
        if (should_fail(F_OPEN, path, #name)) {                       \
            errno = g_errno;                                                        \
            return -1;                                                              \
        }                                                                           \
        return after_open(real_##name(path, flags, mode), path);                    \
    }
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(name)                                                           \
    int name(int dirfd, const char *path, int flags, ...) {                         \
        va_list ap;                                                                 \
        va_start(ap, flags);                                                        \
        mode_t mode = mode_arg(flags, ap);                                          \
        va_end(ap);                                                                 \
        REAL(name);                                                                 \
        char full[8192];                                                            \
        const char *p = at_path(dirfd, path, full, sizeof full);                    \
        if (should_fail(F_OPEN, p, #name)) {                                        \
            errno = g_errno;                                                        \
            return -1;                                                              \
        }                                                                           \
        return after_open(real_##name(dirfd, path, flags, mode), p);                \
    }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

int creat(const char *path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

int close(int fd) {
    REAL(close);
    track(fd, NULL);
    return real_close(fd);
}

int dup(int fd) {
    REAL(dup);
    int r = real_dup(fd);
    if (r >= 0 && r != fd) track(r, fd_path(fd));
    return r;
}

int dup2(int fd, int fd2) {
    REAL(dup2);
    int r = real_dup2(fd, fd2);
    if (r >= 0 && r != fd) track(r, fd_path(fd));
    return r;
}

/* ---- read and write ----------------------------------------------------- */

/* A call on a descriptor: fails when its kind is chosen for the descriptor's path. */
#define FD_CALL_LIKE(kind, name, params, args)                    \
    ssize_t name params {                                         \
        REAL(name);                                               \
        if (should_fail(kind, fd_path(fd), #name)) {              \
            errno = g_errno;                                      \
            return -1;                                            \
        }                                                         \
        return real_##name args;                                  \
    }
FD_CALL_LIKE(F_READ, read, (int fd, void *buf, size_t n), (fd, buf, n))
FD_CALL_LIKE(F_READ, pread, (int fd, void *buf, size_t n, off_t off), (fd, buf, n, off))
FD_CALL_LIKE(F_READ, readv, (int fd, const struct iovec *iov, int cnt), (fd, iov, cnt))
FD_CALL_LIKE(F_WRITE, write, (int fd, const void *buf, size_t n), (fd, buf, n))
FD_CALL_LIKE(F_WRITE, pwrite, (int fd, const void *buf, size_t n, off_t off), (fd, buf, n, off))
FD_CALL_LIKE(F_WRITE, writev, (int fd, const struct iovec *iov, int cnt), (fd, iov, cnt))

/* ---- sync ------------------------------------------------------------------ */

#define SYNC_LIKE(name)                                          \
    int name(int fd) {                                           \
        REAL(name);                                \
        if (should_fail(F_SYNC, fd_path(fd), #name)) {        \
            errno = g_errno;                                     \
            return -1;                                           \
        }                                                        \
        return real_##name(fd);                                  \
    }
SYNC_LIKE(fsync)
SYNC_LIKE(fdatasync)
SYNC_LIKE(syncfs)

int sync_file_range(int fd, off_t off, off_t len, unsigned flags) {
    REAL(sync_file_range);
    if (should_fail(F_SYNC, fd_path(fd), "sync_file_range")) {
        errno = g_errno;
        return -1;
    }
    return real_sync_file_range(fd, off, len, flags);
}

/* ---- rename ---------------------------------------------------------------- */

int rename(const char *from, const char *to) {
    REAL(rename);
    if (should_fail(F_RENAME, path_matches(from) ? from : to, "rename")) {
        errno = g_errno;
        return -1;
    }
    return real_rename(from, to);
}

int renameat(int fd1, const char *from, int fd2, const char *to) {
    REAL(renameat);
    char full_from[8192], full_to[8192];
    const char *f = at_path(fd1, from, full_from, sizeof full_from), *t = at_path(fd2, to, full_to, sizeof full_to);
    if (should_fail(F_RENAME, path_matches(f) ? f : t, "renameat")) {
        errno = g_errno;
        return -1;
    }
    return real_renameat(fd1, from, fd2, to);
}

int renameat2(int fd1, const char *from, int fd2, const char *to, unsigned flags) {
    REAL(renameat2);
    char full_from[8192], full_to[8192];
    const char *f = at_path(fd1, from, full_from, sizeof full_from), *t = at_path(fd2, to, full_to, sizeof full_to);
    if (should_fail(F_RENAME, path_matches(f) ? f : t, "renameat2")) {
        errno = g_errno;
        return -1;
    }
    return real_renameat2(fd1, from, fd2, to, flags);
}

/* ---- link ------------------------------------------------------------------ */

int link(const char *from, const char *to) {
    REAL(link);
    if (should_fail(F_LINK, path_matches(from) ? from : to, "link")) {
        errno = g_errno;
        return -1;
    }
    return real_link(from, to);
}

int linkat(int fd1, const char *from, int fd2, const char *to, int flags) {
    REAL(linkat);
    char full_from[8192], full_to[8192];
    const char *f = at_path(fd1, from, full_from, sizeof full_from), *t = at_path(fd2, to, full_to, sizeof full_to);
    if (should_fail(F_LINK, path_matches(f) ? f : t, "linkat")) {
        errno = g_errno;
        return -1;
    }
    return real_linkat(fd1, from, fd2, to, flags);
}

/* ---- mkdir ----------------------------------------------------------------- */

int mkdir(const char *path, mode_t mode) {
    REAL(mkdir);
    if (should_fail(F_MKDIR, path, "mkdir")) {
        errno = g_errno;
        return -1;
    }
    return real_mkdir(path, mode);
}

int mkdirat(int dirfd, const char *path, mode_t mode) {
    REAL(mkdirat);
    char full[8192];
    if (should_fail(F_MKDIR, at_path(dirfd, path, full, sizeof full), "mkdirat")) {
        errno = g_errno;
        return -1;
    }
    return real_mkdirat(dirfd, path, mode);
}
