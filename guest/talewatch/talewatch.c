/*
 * talewatch: preload library for the guest image that pins the wall clock and
 * recent file times of a process to a fixed story time.
 *
 * Configured only by QUILLOMAR_STORY_TIME (the story time) and
 * QUILLOMAR_STORY_SINCE (the real time the story clock started), both decimal
 * Unix seconds. With both set, every successful reading of the real-time
 * clocks gives the story time with a zero fraction, and every file time at or
 * after `since` reads as the story time; older file times are kept so files
 * that predate the story keep their history. Without them nothing changes.
 *
 * The library must stay loadable into any guest process: it depends on
 * libc.so.6 alone, allocates nothing, opens nothing and never sets errno of
 * its own on a path where the replaced function exists.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define TALEWATCH_EXPORT __attribute__((visibility("default")))

/* Negative means nothing is pinned. Written once by the initialiser, before
 * the program's own code runs, and only read afterwards. */
static int64_t story = -1;
static int64_t since = 0;

/* Fetches the next definition of `name` after this library (the system
 * library's own) and caches it. Threads racing on the first call all store
 * the same pointer, so relaxed atomics are enough; they compile to plain
 * loads and stores on x86-64. dlsym may touch errno internally even when it
 * succeeds; the caller must not see that. */
static void *next_definition(void **slot, const char *name) {
  void *fn = __atomic_load_n(slot, __ATOMIC_RELAXED);
  if (fn == NULL) {
    int saved_errno = errno;
    fn = dlsym(RTLD_NEXT, name);
    errno = saved_errno;
    __atomic_store_n(slot, fn, __ATOMIC_RELAXED);
  }
  return fn;
}

/* Declares the cache slot of one replaced function and a local `next` that
 * points at its next definition, or fails the call with ENOSYS when the
 * process has no such definition. */
#define TALEWATCH_NEXT(fn_type, name, missing_result)                          \
  static void *name##_slot;                                                    \
  fn_type next = (fn_type)next_definition(&name##_slot, #name);                \
  if (next == NULL) {                                                          \
    errno = ENOSYS;                                                            \
    return missing_result;                                                     \
  }

static inline int pinned(void) { return story >= 0; }

static inline void pin_timespec(struct timespec *ts) {
  if (ts->tv_sec >= since) {
    ts->tv_sec = (time_t)story;
    ts->tv_nsec = 0;
  }
}

static inline void pin_statx_timestamp(struct statx_timestamp *ts) {
  if (ts->tv_sec >= since) {
    ts->tv_sec = story;
    ts->tv_nsec = 0;
  }
}

/* The file-time rule on a stat record. On x86-64 struct stat64 has the same
 * layout as struct stat, so this serves all eight stat functions. */
static void story_stat(struct stat *st) {
  pin_timespec(&st->st_atim);
  pin_timespec(&st->st_mtim);
  pin_timespec(&st->st_ctim);
}

_Static_assert(SYS_statx == 332, "statx is system call 332 on x86-64");
_Static_assert(sizeof(struct stat) == sizeof(struct stat64),
               "stat64 must share the stat layout");

/* The file-time rule on a statx record. The mask is deliberately not
 * consulted: a birth time the file system did not supply is judged like any
 * other value. */
static void story_statx(struct statx *stx) {
  pin_statx_timestamp(&stx->stx_atime);
  pin_statx_timestamp(&stx->stx_mtime);
  pin_statx_timestamp(&stx->stx_ctime);
  pin_statx_timestamp(&stx->stx_btime);
}

__attribute__((constructor)) static void talewatch_init(void) {
  const char *time_text = getenv("QUILLOMAR_STORY_TIME");
  const char *since_text = getenv("QUILLOMAR_STORY_SINCE");
  if (time_text == NULL || time_text[0] == '\0' || since_text == NULL ||
      since_text[0] == '\0') {
    return;
  }
  /* Malformed values are parsed as far as strtoll goes and never refused;
   * an out-of-range value sets ERANGE, which the program must not inherit. */
  int saved_errno = errno;
  story = strtoll(time_text, NULL, 10);
  since = strtoll(since_text, NULL, 10);
  errno = saved_errno;
}

TALEWATCH_EXPORT int clock_gettime(clockid_t clock_id, struct timespec *tp) {
  typedef int (*fn_t)(clockid_t, struct timespec *);
  TALEWATCH_NEXT(fn_t, clock_gettime, -1)
  int rc = next(clock_id, tp);
  if (rc == 0 && pinned() &&
      (clock_id == CLOCK_REALTIME || clock_id == CLOCK_REALTIME_COARSE)) {
    tp->tv_sec = (time_t)story;
    tp->tv_nsec = 0;
  }
  return rc;
}

TALEWATCH_EXPORT int gettimeofday(struct timeval *restrict tv,
                                  void *restrict tz) {
  typedef int (*fn_t)(struct timeval *, void *);
  TALEWATCH_NEXT(fn_t, gettimeofday, -1)
  int rc = next(tv, tz);
  /* The system header marks the time value non-null, yet Linux accepts a
   * null one; hide the pointer from the optimiser so the test is kept. */
  struct timeval *out = tv;
  __asm__("" : "+r"(out));
  if (rc == 0 && pinned() && out != NULL) {
    out->tv_sec = (time_t)story;
    out->tv_usec = 0;
  }
  return rc;
}

TALEWATCH_EXPORT time_t time(time_t *result) {
  time_t now;
  if (pinned()) {
    now = (time_t)story;
  } else {
    typedef time_t (*fn_t)(time_t *);
    TALEWATCH_NEXT(fn_t, time, (time_t)-1)
    now = next(NULL);
  }
  if (result != NULL) {
    *result = now;
  }
  return now;
}

TALEWATCH_EXPORT int stat(const char *restrict path,
                          struct stat *restrict buf) {
  typedef int (*fn_t)(const char *, struct stat *);
  TALEWATCH_NEXT(fn_t, stat, -1)
  int rc = next(path, buf);
  if (rc == 0 && pinned()) {
    story_stat(buf);
  }
  return rc;
}

TALEWATCH_EXPORT int stat64(const char *restrict path,
                            struct stat64 *restrict buf) {
  typedef int (*fn_t)(const char *, struct stat64 *);
  TALEWATCH_NEXT(fn_t, stat64, -1)
  int rc = next(path, buf);
  if (rc == 0 && pinned()) {
    story_stat((struct stat *)buf);
  }
  return rc;
}

TALEWATCH_EXPORT int lstat(const char *restrict path,
                           struct stat *restrict buf) {
  typedef int (*fn_t)(const char *, struct stat *);
  TALEWATCH_NEXT(fn_t, lstat, -1)
  int rc = next(path, buf);
  if (rc == 0 && pinned()) {
    story_stat(buf);
  }
  return rc;
}

TALEWATCH_EXPORT int lstat64(const char *restrict path,
                             struct stat64 *restrict buf) {
  typedef int (*fn_t)(const char *, struct stat64 *);
  TALEWATCH_NEXT(fn_t, lstat64, -1)
  int rc = next(path, buf);
  if (rc == 0 && pinned()) {
    story_stat((struct stat *)buf);
  }
  return rc;
}

TALEWATCH_EXPORT int fstat(int fd, struct stat *buf) {
  typedef int (*fn_t)(int, struct stat *);
  TALEWATCH_NEXT(fn_t, fstat, -1)
  int rc = next(fd, buf);
  if (rc == 0 && pinned()) {
    story_stat(buf);
  }
  return rc;
}

TALEWATCH_EXPORT int fstat64(int fd, struct stat64 *buf) {
  typedef int (*fn_t)(int, struct stat64 *);
  TALEWATCH_NEXT(fn_t, fstat64, -1)
  int rc = next(fd, buf);
  if (rc == 0 && pinned()) {
    story_stat((struct stat *)buf);
  }
  return rc;
}

TALEWATCH_EXPORT int fstatat(int dirfd, const char *restrict path,
                             struct stat *restrict buf, int flags) {
  typedef int (*fn_t)(int, const char *, struct stat *, int);
  TALEWATCH_NEXT(fn_t, fstatat, -1)
  int rc = next(dirfd, path, buf, flags);
  if (rc == 0 && pinned()) {
    story_stat(buf);
  }
  return rc;
}

TALEWATCH_EXPORT int fstatat64(int dirfd, const char *restrict path,
                               struct stat64 *restrict buf, int flags) {
  typedef int (*fn_t)(int, const char *, struct stat64 *, int);
  TALEWATCH_NEXT(fn_t, fstatat64, -1)
  int rc = next(dirfd, path, buf, flags);
  if (rc == 0 && pinned()) {
    story_stat((struct stat *)buf);
  }
  return rc;
}

TALEWATCH_EXPORT int statx(int dirfd, const char *restrict path, int flags,
                           unsigned int mask, struct statx *restrict buf) {
  typedef int (*fn_t)(int, const char *, int, unsigned int, struct statx *);
  TALEWATCH_NEXT(fn_t, statx, -1)
  int rc = next(dirfd, path, flags, mask, buf);
  if (rc == 0 && pinned()) {
    story_statx(buf);
  }
  return rc;
}

/* The variadic call carries at most six argument words: five in registers
 * after the number and the first one on the stack. All six are forwarded
 * whatever the call passed, as the system library's own syscall reads them. */
TALEWATCH_EXPORT long syscall(long number, ...) {
  typedef long (*fn_t)(long, ...);
  TALEWATCH_NEXT(fn_t, syscall, -1L)
  va_list ap;
  va_start(ap, number);
  long a1 = va_arg(ap, long);
  long a2 = va_arg(ap, long);
  long a3 = va_arg(ap, long);
  long a4 = va_arg(ap, long);
  long a5 = va_arg(ap, long);
  long a6 = va_arg(ap, long);
  va_end(ap);
  long rc = next(number, a1, a2, a3, a4, a5, a6);
  /* Only statx is rewritten here: stat-family system calls made this way
   * (newfstatat and friends) pass through with the kernel's real times. */
  if (number == SYS_statx && rc == 0 && pinned() && a5 != 0) {
    story_statx((struct statx *)(uintptr_t)a5);
  }
  return rc;
}

#undef TALEWATCH_NEXT
#undef TALEWATCH_EXPORT
