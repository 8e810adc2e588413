/* The C library symbols that the static archives the module links in (OpenSSL,
   libsodium, libunistring, built against a newer glibc than the one the wheel needs)
   expect to find, given in terms of what glibc 2.28 has. Compiled only into the wheel
   built against the older glibc (KESTRUM_GLIBC_FLOOR); local to the module like the
   rest of it. No header is included: glibc 2.28's <sys/stat.h> defines these names
   inline itself. */

struct stat;
struct stat64;
extern int __xstat(int version, const char *path, struct stat *st);
extern int __lxstat(int version, const char *path, struct stat *st);
extern int __fxstat(int version, int fd, struct stat *st);
extern int __fxstatat(int version, int dirfd, const char *path, struct stat *st, int flags);
extern int __xstat64(int version, const char *path, struct stat64 *st);
extern int __lxstat64(int version, const char *path, struct stat64 *st);
extern int __fxstat64(int version, int fd, struct stat64 *st);
extern int __fxstatat64(int version, int dirfd, const char *path, struct stat64 *st, int flags);

/* The structure version of x86-64 (_STAT_VER_LINUX). glibc 2.33 made stat and its kin
   functions; before, they were calls of __xstat and its kin with this version. */
#if !defined(__x86_64__)
#error "the structure version of this architecture's stat calls is not known here"
#endif
#define STAT_VERSION 1

int stat(const char *path, struct stat *st) { return __xstat(STAT_VERSION, path, st); }
int lstat(const char *path, struct stat *st) { return __lxstat(STAT_VERSION, path, st); }
int fstat(int fd, struct stat *st) { return __fxstat(STAT_VERSION, fd, st); }
int fstatat(int dirfd, const char *path, struct stat *st, int flags) {
  return __fxstatat(STAT_VERSION, dirfd, path, st, flags);
}
int stat64(const char *path, struct stat64 *st) { return __xstat64(STAT_VERSION, path, st); }
int lstat64(const char *path, struct stat64 *st) { return __lxstat64(STAT_VERSION, path, st); }
int fstat64(int fd, struct stat64 *st) { return __fxstat64(STAT_VERSION, fd, st); }
int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) {
  return __fxstatat64(STAT_VERSION, dirfd, path, st, flags);
}

/* glibc 2.32 says whether the process has one thread; an older one says nothing, and
   "not single-threaded" makes every reader take its locks, which is always right. */
char __libc_single_threaded = 0;
