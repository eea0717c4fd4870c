/*
 * Test program for talewatch's resource rules: every function it replaces is
 * called once (the first call is the one that looks the next definition up),
 * with the process's allocator replaced by a counting one and with a seccomp
 * filter that traps any attempt to open a file.
 *
 *   talewatch_noalloc_probe <existing file> [--open-after-filter]
 *
 * Prints "at_main N" (allocations made before main: the preloaded
 * initialiser's share shows as a difference between a preloaded and a plain
 * run), "control N" (allocations seen for one strdup, to show the counter
 * works), "seccomp 0|1", "calls N" (allocations made by the thirteen calls)
 * and "failures N". With --open-after-filter it opens the file once the
 * filter is on, which must end the process as described below.
 * An open during the calls ends the process with exit status 3 and the
 * message "opened <system call number>".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* A bump allocator that counts every allocation made in the process,
 * including those of the C library and the dynamic loader once it has
 * switched to the process's malloc. Memory is never reused: the program is
 * short and makes few allocations. */
static _Alignas(64) unsigned char noalloc_arena[4 << 20];
static size_t noalloc_used;
static unsigned long noalloc_count;

static void *noalloc_take(size_t size, size_t align) {
  if (align < 16) {
    align = 16;
  }
  __atomic_add_fetch(&noalloc_count, 1, __ATOMIC_RELAXED);
  /* A header before each block keeps its size for realloc. */
  size_t start = (noalloc_used + sizeof(size_t) + align - 1) & ~(align - 1);
  if (size > sizeof noalloc_arena || start + size > sizeof noalloc_arena) {
    errno = ENOMEM;
    return NULL;
  }
  noalloc_used = start + size;
  memcpy(noalloc_arena + start - sizeof(size_t), &size, sizeof size);
  return noalloc_arena + start;
}

static size_t noalloc_size(const void *p) {
  size_t size;
  memcpy(&size, (const unsigned char *)p - sizeof(size_t), sizeof size);
  return size;
}

void *malloc(size_t size) { return noalloc_take(size, 16); }
void free(void *p) { (void)p; }
void *calloc(size_t n, size_t size) {
  if (size != 0 && n > SIZE_MAX / size) {
    errno = ENOMEM;
    return NULL;
  }
  /* The arena starts zeroed and is never reused. */
  return noalloc_take(n * size, 16);
}
void *realloc(void *p, size_t size) {
  void *q = noalloc_take(size, 16);
  if (q != NULL && p != NULL) {
    size_t old = noalloc_size(p);
    memcpy(q, p, old < size ? old : size);
  }
  return q;
}
void *memalign(size_t align, size_t size) { return noalloc_take(size, align); }
void *aligned_alloc(size_t align, size_t size) {
  return noalloc_take(size, align);
}
int posix_memalign(void **out, size_t align, size_t size) {
  void *p = noalloc_take(size, align);
  if (p == NULL) {
    return ENOMEM;
  }
  *out = p;
  return 0;
}
void *valloc(size_t size) { return noalloc_take(size, 4096); }
void *pvalloc(size_t size) {
  return noalloc_take((size + 4095) & ~(size_t)4095, 4096);
}
size_t malloc_usable_size(void *p) { return p == NULL ? 0 : noalloc_size(p); }

static void noalloc_on_sigsys(int sig, siginfo_t *info, void *context) {
  (void)sig;
  (void)context;
  char line[48];
  int n = snprintf(line, sizeof line, "opened %d\n", info->si_syscall);
  if (n > 0) {
    ssize_t ignored = write(STDERR_FILENO, line, (size_t)n);
    (void)ignored;
  }
  _exit(3);
}

/* Traps every system call that opens a file: open, openat, openat2, creat
 * and open_by_handle_at. */
static int noalloc_forbid_open(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = noalloc_on_sigsys;
  sa.sa_flags = SA_SIGINFO;
  if (sigaction(SIGSYS, &sa, NULL) != 0) {
    return 0;
  }
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat2, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_creat, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open_by_handle_at, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {
      .len = (unsigned short)(sizeof filter / sizeof filter[0]),
      .filter = filter,
  };
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return 0;
  }
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

int main(int argc, char **argv) {
  unsigned long at_main = __atomic_load_n(&noalloc_count, __ATOMIC_RELAXED);
  int open_control = argc == 3 && strcmp(argv[2], "--open-after-filter") == 0;
  if (argc != 2 && !open_control) {
    fprintf(stderr, "usage: %s <existing file> [--open-after-filter]\n",
            argv[0]);
    return 2;
  }
  const char *path = argv[1];
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    perror("open");
    return 2;
  }

  /* The counter must see the C library's own allocations, or a zero below
   * would prove nothing. */
  unsigned long control_before = noalloc_count;
  char *copy = strdup(path);
  unsigned long control = copy != NULL && strcmp(copy, path) == 0
                              ? noalloc_count - control_before
                              : 0;

  int seccomp = noalloc_forbid_open();
  if (open_control) {
    /* Shows the filter works: this must end the process. */
    int probe_fd = open(path, O_RDONLY);
    printf("open_after_filter %d seccomp %d\n", probe_fd, seccomp);
    return 0;
  }

  unsigned long before = __atomic_load_n(&noalloc_count, __ATOMIC_RELAXED);
  int failures = 0;
  struct timespec ts;
  struct timeval tv;
  struct stat st;
  struct stat64 st64;
  struct statx stx;
  time_t t = 0;
  const unsigned int mask = STATX_BASIC_STATS | STATX_BTIME;
  failures += clock_gettime(CLOCK_REALTIME, &ts) != 0;
  failures += gettimeofday(&tv, NULL) != 0;
  failures += time(&t) == (time_t)-1;
  failures += stat(path, &st) != 0;
  failures += stat64(path, &st64) != 0;
  failures += lstat(path, &st) != 0;
  failures += lstat64(path, &st64) != 0;
  failures += fstat(fd, &st) != 0;
  failures += fstat64(fd, &st64) != 0;
  failures += fstatat(AT_FDCWD, path, &st, 0) != 0;
  failures += fstatat64(AT_FDCWD, path, &st64, 0) != 0;
  failures += statx(AT_FDCWD, path, 0, mask, &stx) != 0;
  failures += syscall(SYS_statx, AT_FDCWD, path, 0, mask, &stx) != 0;
  unsigned long after = __atomic_load_n(&noalloc_count, __ATOMIC_RELAXED);

  printf("at_main %lu\ncontrol %lu\nseccomp %d\ncalls %lu\nfailures %d\n",
         at_main, control, seccomp, after - before, failures);
  return 0;
}
