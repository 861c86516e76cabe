// phonefs: a small FUSE file system that passes everything through to a
// backing directory, but behaves the way a phone's shared storage
// (/sdcard, served by Android's FUSE daemon or by sdcardfs) behaves for
// an app:
//
//   - hard links are refused (EPERM);
//   - unnamed temporaries (O_TMPFILE) are refused: the FUSE tmpfile
//     request is not implemented, so the kernel answers EOPNOTSUPP;
//   - chmod and chown are ignored: they succeed and change nothing;
//   - creating or renaming to a name that holds " * : < > ? \ |, a control
//     character or DEL, or is longer than 255 bytes, is refused (EPERM);
//   - flock on a regular file fails with ENOSYS (the daemon asks the
//     kernel for flock requests and implements none), while flock on a
//     folder is the kernel's own lock, as for every FUSE folder;
//   - names are matched without regard to ASCII letter case, and kept as
//     they were created ("IMG_1.JPG" is found as "img_1.jpg", and
//     creating "img_1.jpg" next to it fails with EEXIST);
//   - a rename with flags (RENAME_NOREPLACE) is refused with EINVAL, as
//     Android's daemon does; a plain rename works;
//   - with "-o notimes", setting file times is refused (EPERM), as on many
//     phones;
//   - a folder's fsync is passed on to the folder below (its entries reach
//     the backing storage), unless "-o nofsyncdir" is given: then the
//     daemon implements none, and the kernel answers every folder fsync
//     with success without asking it, as daemons that lack it do.
//
// Requests are served from several threads at once (libfuse's
// multi-threaded loop, unless "-s" is given), as a phone's daemon serves
// them; each request keeps its state on its own stack.
//
// Symbolic links are not offered (ENOSYS), as on Android's shared storage.
// Only for tests: it trusts its caller and keeps no state but the options.
//
//   phonefs BACKING_DIR MOUNT_POINT [-o notimes] [-o nofsyncdir] [other FUSE options]

#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

static struct {
  char *backing;  // absolute path of the backing directory
  int notimes;
  int nofsyncdir;
} options;

static const struct fuse_opt option_spec[] = {
    {"notimes", offsetof(__typeof__(options), notimes), 1},
    {"nofsyncdir", offsetof(__typeof__(options), nofsyncdir), 1},
    FUSE_OPT_END,
};

// The name in the backing directory dir that matches name without regard
// to letter case, copied to found; 0 when there is one.
static int find_folded(const char *dir, const char *name, char *found, size_t size) {
  DIR *d = opendir(dir);
  if (d == NULL) return -1;
  int result = -1;
  for (struct dirent *entry; (entry = readdir(d)) != NULL;) {
    if (strcasecmp(entry->d_name, name) == 0 && strlen(entry->d_name) < size) {
      strcpy(found, entry->d_name);
      result = 0;
      break;
    }
  }
  closedir(d);
  return result;
}

// The backing path of a path in the mount, element by element: each is the
// entry of that name in any letter case, or, for one that does not exist,
// the name as given (so a new file keeps the case it was created with).
static int folded_path(const char *path, char out[PATH_MAX]) {
  size_t length = strlen(options.backing);
  memcpy(out, options.backing, length + 1);
  for (const char *p = path; *p != '\0';) {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    const size_t element = strcspn(p, "/");
    if (element > NAME_MAX) return -ENAMETOOLONG;
    if (length + 1 + element >= PATH_MAX) return -ENAMETOOLONG;
    char name[NAME_MAX + 1];
    memcpy(name, p, element);
    name[element] = '\0';
    p += element;
    char found[NAME_MAX + 1];
    struct stat status;
    out[length] = '/';
    strcpy(out + length + 1, name);
    if (lstat(out, &status) != 0 && errno == ENOENT) {
      out[length] = '\0';
      if (find_folded(out, name, found, sizeof found) == 0) strcpy(name, found);
      out[length] = '/';
      strcpy(out + length + 1, name);
    }
    length += 1 + strlen(name);
  }
  return 0;
}

// The same, quickly where the names are given in their own case: the path
// as it is when it exists, or its last element folded when only that one is
// missing.
static int backing_path(const char *path, char out[PATH_MAX]) {
  if (snprintf(out, PATH_MAX, "%s%s", options.backing, path) >= PATH_MAX) return -ENAMETOOLONG;
  struct stat status;
  if (lstat(out, &status) == 0 || errno != ENOENT) return 0;
  char *slash = strrchr(out, '/');
  if (slash == NULL || strlen(slash + 1) > NAME_MAX) return folded_path(path, out);
  *slash = '\0';
  const int parent_exists = lstat(out, &status) == 0;
  char found[NAME_MAX + 1];
  if (parent_exists && find_folded(out, slash + 1, found, sizeof found) == 0) {
    *slash = '/';
    strcpy(slash + 1, found);
    return 0;
  }
  *slash = '/';
  return parent_exists ? 0 : folded_path(path, out);
}

#define BACKING(variable, path)                       \
  char variable[PATH_MAX];                            \
  do {                                                \
    const int failed_ = backing_path(path, variable); \
    if (failed_ != 0) return failed_;                 \
  } while (0)

static int result_of(int returned) { return returned < 0 ? -errno : 0; }

// Whether the last element of path is a name Android's daemon refuses to
// create: one holding a character FAT cannot store (" * : < > ? \ |), a
// control character or DEL, or longer than 255 bytes.
static int refused_name(const char *path) {
  const char *slash = strrchr(path, '/');
  const char *name = slash == NULL ? path : slash + 1;
  if (strlen(name) > 255) return 1;
  for (const unsigned char *c = (const unsigned char *)name; *c != '\0'; ++c) {
    if (*c < 0x20 || *c == 0x7F || strchr("\"*:<>?\\|", *c) != NULL) return 1;
  }
  return 0;
}

static void *phonefs_init(struct fuse_conn_info *connection, struct fuse_config *config) {
  (void)connection;
  config->use_ino = 1;
  config->hard_remove = 1;  // no ".fuse_hidden" files for files removed while open
  // Names are matched without regard to case by this file system, not by
  // the kernel's cache of names, which must therefore never remember a name
  // as missing (another case of it may exist). Names found are kept for a
  // second (as Android's daemon does), attributes not at all.
  config->entry_timeout = 1.0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  return NULL;
}

static int phonefs_getattr(const char *path, struct stat *status, struct fuse_file_info *file) {
  if (file != NULL) return result_of(fstat((int)file->fh, status));
  BACKING(real, path);
  return result_of(lstat(real, status));
}

static int phonefs_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
                           struct fuse_file_info *file, enum fuse_readdir_flags flags) {
  (void)offset, (void)file, (void)flags;
  BACKING(real, path);
  DIR *d = opendir(real);
  if (d == NULL) return -errno;
  for (struct dirent *entry; (entry = readdir(d)) != NULL;) {
    struct stat status = {.st_ino = entry->d_ino, .st_mode = (mode_t)DTTOIF(entry->d_type)};
    if (fill(buffer, entry->d_name, &status, 0, 0) != 0) break;
  }
  closedir(d);
  return 0;
}

static int phonefs_open(const char *path, struct fuse_file_info *file) {
  BACKING(real, path);
  const int fd = open(real, file->flags | O_NOFOLLOW);
  if (fd < 0) return -errno;
  file->fh = (uint64_t)fd;
  return 0;
}

static int phonefs_create(const char *path, mode_t mode, struct fuse_file_info *file) {
  if (refused_name(path)) return -EPERM;
  BACKING(real, path);
  const int fd = open(real, file->flags | O_CREAT | O_NOFOLLOW, mode);
  if (fd < 0) return -errno;
  file->fh = (uint64_t)fd;
  return 0;
}

static int phonefs_read(const char *path, char *buffer, size_t size, off_t offset, struct fuse_file_info *file) {
  (void)path;
  const ssize_t got = pread((int)file->fh, buffer, size, offset);
  return got < 0 ? -errno : (int)got;
}

static int phonefs_write(const char *path, const char *buffer, size_t size, off_t offset,
                         struct fuse_file_info *file) {
  (void)path;
  const ssize_t put = pwrite((int)file->fh, buffer, size, offset);
  return put < 0 ? -errno : (int)put;
}

static int phonefs_release(const char *path, struct fuse_file_info *file) {
  (void)path;
  close((int)file->fh);
  return 0;
}

static int phonefs_fsync(const char *path, int data_only, struct fuse_file_info *file) {
  (void)path;
  return result_of(data_only ? fdatasync((int)file->fh) : fsync((int)file->fh));
}

// The folder below is opened and synced, so that the names made in the
// folder reach the backing storage.
static int phonefs_fsyncdir(const char *path, int data_only, struct fuse_file_info *file) {
  (void)data_only, (void)file;
  BACKING(real, path);
  const int fd = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int result = result_of(fsync(fd));
  close(fd);
  return result;
}

static int phonefs_truncate(const char *path, off_t size, struct fuse_file_info *file) {
  if (file != NULL) return result_of(ftruncate((int)file->fh, size));
  BACKING(real, path);
  return result_of(truncate(real, size));
}

static int phonefs_mkdir(const char *path, mode_t mode) {
  BACKING(real, path);
  return result_of(mkdir(real, mode));
}

static int phonefs_unlink(const char *path) {
  BACKING(real, path);
  return result_of(unlink(real));
}

static int phonefs_rmdir(const char *path) {
  BACKING(real, path);
  return result_of(rmdir(real));
}

static int phonefs_rename(const char *from, const char *to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  if (refused_name(to)) return -EPERM;
  BACKING(realFrom, from);
  BACKING(realTo, to);
  return result_of(rename(realFrom, realTo));
}

static int phonefs_link(const char *from, const char *to) {
  (void)from, (void)to;
  return -EPERM;
}

static int phonefs_chmod(const char *path, mode_t mode, struct fuse_file_info *file) {
  (void)path, (void)mode, (void)file;
  return 0;
}

static int phonefs_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *file) {
  (void)path, (void)uid, (void)gid, (void)file;
  return 0;
}

// Offered, so that the kernel passes a regular file's flock here rather
// than keeping it itself; a folder's flock the kernel keeps whatever the
// daemon offers.
static int phonefs_flock(const char *path, struct fuse_file_info *file, int operation) {
  (void)path, (void)file, (void)operation;
  return -ENOSYS;
}

static int phonefs_utimens(const char *path, const struct timespec times[2], struct fuse_file_info *file) {
  if (options.notimes) return -EPERM;
  if (file != NULL) return result_of(futimens((int)file->fh, times));
  BACKING(real, path);
  return result_of(utimensat(AT_FDCWD, real, times, AT_SYMLINK_NOFOLLOW));
}

static int phonefs_statfs(const char *path, struct statvfs *status) {
  BACKING(real, path);
  return result_of(statvfs(real, status));
}

static struct fuse_operations operations = {
    .init = phonefs_init,
    .getattr = phonefs_getattr,
    .readdir = phonefs_readdir,
    .open = phonefs_open,
    .create = phonefs_create,
    .read = phonefs_read,
    .write = phonefs_write,
    .release = phonefs_release,
    .fsync = phonefs_fsync,
    .fsyncdir = phonefs_fsyncdir,
    .truncate = phonefs_truncate,
    .mkdir = phonefs_mkdir,
    .unlink = phonefs_unlink,
    .rmdir = phonefs_rmdir,
    .rename = phonefs_rename,
    .link = phonefs_link,
    .chmod = phonefs_chmod,
    .chown = phonefs_chown,
    .utimens = phonefs_utimens,
    .statfs = phonefs_statfs,
    .flock = phonefs_flock,
};

// The first argument that is not an option is the backing directory; the
// rest go to FUSE.
static int take_backing(void *data, const char *argument, int key, struct fuse_args *args) {
  (void)data, (void)args;
  if (key == FUSE_OPT_KEY_NONOPT && options.backing == NULL) {
    options.backing = realpath(argument, NULL);
    if (options.backing == NULL) {
      fprintf(stderr, "phonefs: %s: %s\n", argument, strerror(errno));
      exit(1);
    }
    return 0;
  }
  return 1;
}

int main(int argc, char *argv[]) {
  struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
  if (fuse_opt_parse(&args, &options, option_spec, take_backing) != 0) return 1;
  if (options.backing == NULL) {
    fprintf(stderr, "usage: phonefs BACKING_DIR MOUNT_POINT [-o notimes] [-o nofsyncdir] [FUSE options]\n");
    return 2;
  }
  if (options.nofsyncdir) operations.fsyncdir = NULL;
  const int status = fuse_main(args.argc, args.argv, &operations, NULL);
  fuse_opt_free_args(&args);
  free(options.backing);
  return status;
}
