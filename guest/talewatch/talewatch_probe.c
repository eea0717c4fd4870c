/*
 * Test program for talewatch: makes the clock and stat calls a guest process
 * makes and prints what it got, one record per line of space-separated
 * integers, so the test can compare a preloaded run with a plain one.
 *
 *   talewatch_probe clocks
 *   talewatch_probe files <dir>   (dir holds new, old, edge, link; missing is absent)
 *   talewatch_probe story <path>...
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* Fill of output records before a call. Read as time seconds it is a large
 * positive number, so a rewrite of a failed call's output would show. */
#define PROBE_PATTERN 0x5A

static int probe_untouched(const void *p, size_t n) {
  const unsigned char *b = p;
  for (size_t i = 0; i < n; i++) {
    if (b[i] != PROBE_PATTERN) {
      return 0;
    }
  }
  return 1;
}

/* clock_gettime through the C library (and so through a preloaded library)
 * next to the kernel's own answer, read right after it. */
static void probe_clock(const char *label, clockid_t id) {
  struct timespec ts;
  memset(&ts, PROBE_PATTERN, sizeof ts);
  int rc = clock_gettime(id, &ts);
  int err = rc == 0 ? 0 : errno;
  int untouched = probe_untouched(&ts, sizeof ts);
  struct timespec raw = {0, 0};
  long raw_rc = syscall(SYS_clock_gettime, (long)id, &raw);
  if (rc != 0) {
    ts.tv_sec = 0;
    ts.tv_nsec = 0;
  }
  printf("%s %d %d %d %d %lld %ld %ld %lld %ld\n", label, (int)id, rc, err,
         untouched, (long long)ts.tv_sec, (long)ts.tv_nsec, raw_rc,
         (long long)raw.tv_sec, (long)raw.tv_nsec);
}

static int probe_clocks(void) {
  struct timespec first;
  struct timespec again;
  clock_gettime(CLOCK_REALTIME, &first);

  /* Let real time visibly move on before the second reading: the monotonic
   * clock has nanosecond resolution, so a few reads suffice. */
  struct timespec m0;
  struct timespec m1;
  clock_gettime(CLOCK_MONOTONIC, &m0);
  int advanced = 0;
  for (long i = 0; i < 100000000L && !advanced; i++) {
    clock_gettime(CLOCK_MONOTONIC, &m1);
    advanced = m1.tv_sec != m0.tv_sec || m1.tv_nsec != m0.tv_nsec;
  }
  clock_gettime(CLOCK_REALTIME, &again);
  printf("monotonic_advanced %d\n", advanced);
  printf("realtime_twice %lld %ld %lld %ld\n", (long long)first.tv_sec,
         (long)first.tv_nsec, (long long)again.tv_sec, (long)again.tv_nsec);

  static const struct {
    const char *label;
    clockid_t id;
  } clocks[] = {
      {"realtime", CLOCK_REALTIME},
      {"realtime_coarse", CLOCK_REALTIME_COARSE},
      {"monotonic", CLOCK_MONOTONIC},
      {"process_cputime", CLOCK_PROCESS_CPUTIME_ID},
      {"thread_cputime", CLOCK_THREAD_CPUTIME_ID},
      {"monotonic_raw", CLOCK_MONOTONIC_RAW},
      {"monotonic_coarse", CLOCK_MONOTONIC_COARSE},
      {"boottime", CLOCK_BOOTTIME},
      {"realtime_alarm", CLOCK_REALTIME_ALARM},
      {"boottime_alarm", CLOCK_BOOTTIME_ALARM},
      {"tai", CLOCK_TAI},
  };
  for (size_t i = 0; i < sizeof clocks / sizeof clocks[0]; i++) {
    probe_clock(clocks[i].label, clocks[i].id);
  }

  /* A clock the kernel refuses: the call fails and the output keeps the
   * bytes it had. */
  struct timespec bad;
  memset(&bad, PROBE_PATTERN, sizeof bad);
  int bad_rc = clock_gettime((clockid_t)1000, &bad);
  printf("clock_invalid %d %d %d\n", bad_rc, bad_rc == 0 ? 0 : errno,
         probe_untouched(&bad, sizeof bad));

  struct timeval tv;
  struct timezone tz = {-7777, -8888};
  int rc = gettimeofday(&tv, &tz);
  printf("gettimeofday %d %lld %ld %d %d\n", rc, (long long)tv.tv_sec,
         (long)tv.tv_usec, tz.tz_minuteswest, tz.tz_dsttime);
  /* The header marks the time value non-null although Linux accepts a null
   * one; call through a pointer so the compiler lets the call stand. */
  int (*volatile gettimeofday_any)(struct timeval *, void *) = gettimeofday;
  struct timezone tz_only = {-7777, -8888};
  rc = gettimeofday_any(NULL, &tz_only);
  printf("gettimeofday_null_tv %d %d %d\n", rc, tz_only.tz_minuteswest,
         tz_only.tz_dsttime);
  rc = gettimeofday(&tv, NULL);
  printf("gettimeofday_null_tz %d %lld %ld\n", rc, (long long)tv.tv_sec,
         (long)tv.tv_usec);

  time_t stored = -5;
  time_t returned = time(&stored);
  printf("time %lld %lld\n", (long long)returned, (long long)stored);
  printf("time_null %lld\n", (long long)time(NULL));
  return 0;
}

static void probe_print_stat(const char *fn, const char *name, int rc,
                             int err, const struct stat *st) {
  int untouched = probe_untouched(st, sizeof *st);
  if (rc != 0) {
    printf("%s %s %d %d %d\n", fn, name, rc, err, untouched);
    return;
  }
  printf("%s %s %d %d %d %lld %ld %lld %ld %lld %ld\n", fn, name, rc, err,
         untouched, (long long)st->st_atim.tv_sec, (long)st->st_atim.tv_nsec,
         (long long)st->st_mtim.tv_sec, (long)st->st_mtim.tv_nsec,
         (long long)st->st_ctim.tv_sec, (long)st->st_ctim.tv_nsec);
}

static void probe_print_statx(const char *fn, const char *name, long rc,
                              int err, const struct statx *stx) {
  int untouched = probe_untouched(stx, sizeof *stx);
  if (rc != 0) {
    printf("%s %s %ld %d %d\n", fn, name, rc, err, untouched);
    return;
  }
  const struct statx_timestamp *t[] = {&stx->stx_atime, &stx->stx_mtime,
                                       &stx->stx_ctime, &stx->stx_btime};
  printf("%s %s %ld %d %d", fn, name, rc, err, untouched);
  for (size_t i = 0; i < 4; i++) {
    printf(" %lld %u", (long long)t[i]->tv_sec, (unsigned)t[i]->tv_nsec);
  }
  /* The reserved word after each timestamp must come through as the kernel
   * left it; its field name differs between the kernel's and the C library's
   * headers, so read it by position. */
  for (size_t i = 0; i < 4; i++) {
    int32_t reserved;
    memcpy(&reserved, (const char *)t[i] + 12, sizeof reserved);
    printf(" %d", (int)reserved);
  }
  printf("\n");
}

#define PROBE_STAT_CALL(fn_name, type, call)                                   \
  do {                                                                         \
    type st;                                                                   \
    memset(&st, PROBE_PATTERN, sizeof st);                                     \
    errno = 0;                                                                 \
    int rc = (call);                                                           \
    probe_print_stat(fn_name, name, rc, rc == 0 ? 0 : errno,                   \
                     (const struct stat *)&st);                                \
  } while (0)

static int probe_files(const char *dir) {
  if (chdir(dir) != 0) {
    perror("chdir");
    return 2;
  }
  static const char *const names[] = {"new", "old", "edge", "link", "missing"};
  const unsigned int mask = STATX_BASIC_STATS | STATX_BTIME;
  for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
    const char *name = names[i];
    int fd = open(name, O_RDONLY);
    PROBE_STAT_CALL("stat", struct stat, stat(name, &st));
    PROBE_STAT_CALL("stat64", struct stat64, stat64(name, &st));
    PROBE_STAT_CALL("lstat", struct stat, lstat(name, &st));
    PROBE_STAT_CALL("lstat64", struct stat64, lstat64(name, &st));
    PROBE_STAT_CALL("fstat", struct stat, fstat(fd, &st));
    PROBE_STAT_CALL("fstat64", struct stat64, fstat64(fd, &st));
    PROBE_STAT_CALL("fstatat", struct stat, fstatat(AT_FDCWD, name, &st, 0));
    PROBE_STAT_CALL("fstatat64", struct stat64,
                    fstatat64(AT_FDCWD, name, &st, 0));
    PROBE_STAT_CALL("fstatat_nofollow", struct stat,
                    fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW));
    /* The kernel's own answer: only statx is rewritten on the syscall path. */
    PROBE_STAT_CALL("raw_newfstatat", struct stat,
                    (int)syscall(SYS_newfstatat, AT_FDCWD, name, &st, 0));
    {
      struct statx stx;
      memset(&stx, PROBE_PATTERN, sizeof stx);
      errno = 0;
      int rc = statx(AT_FDCWD, name, 0, mask, &stx);
      probe_print_statx("statx", name, rc, rc == 0 ? 0 : errno, &stx);
    }
    {
      struct statx stx;
      memset(&stx, PROBE_PATTERN, sizeof stx);
      errno = 0;
      long rc = syscall(SYS_statx, AT_FDCWD, name, 0, mask, &stx);
      probe_print_statx("syscall_statx", name, rc, rc == 0 ? 0 : errno, &stx);
    }
    if (fd >= 0) {
      close(fd);
    }
  }

  errno = 0;
  long rc = syscall(SYS_statx, AT_FDCWD, "new", 0, mask, NULL);
  printf("syscall_statx_null new %ld %d\n", rc, rc == 0 ? 0 : errno);
  printf("syscall_getpid self %d\n", syscall(SYS_getpid) == (long)getpid());
  return 0;
}

#undef PROBE_STAT_CALL

/* What the parse of the two variables came to: the clock the process sees,
 * the modification time of each path, and errno as main found it. */
static int probe_story(int errno_at_main, int count, char **paths) {
  printf("errno_at_main %d\n", errno_at_main);
  printf("time %lld\n", (long long)time(NULL));
  for (int i = 0; i < count; i++) {
    struct stat st;
    if (stat(paths[i], &st) != 0) {
      perror(paths[i]);
      return 2;
    }
    printf("mtime%d %lld %ld\n", i, (long long)st.st_mtim.tv_sec,
           (long)st.st_mtim.tv_nsec);
  }
  return 0;
}

int main(int argc, char **argv) {
  int errno_at_main = errno;
  if (argc == 2 && strcmp(argv[1], "clocks") == 0) {
    return probe_clocks();
  }
  if (argc == 3 && strcmp(argv[1], "files") == 0) {
    return probe_files(argv[2]);
  }
  if (argc >= 2 && strcmp(argv[1], "story") == 0) {
    return probe_story(errno_at_main, argc - 2, argv + 2);
  }
  fprintf(stderr, "usage: %s clocks | files <dir> | story <path>...\n",
          argv[0]);
  return 2;
}

#undef PROBE_PATTERN
