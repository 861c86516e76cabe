// dmctl: the few device-mapper requests the log-writes guest makes, straight
// through the kernel's ioctls on /dev/mapper/control, so the guest needs no
// dmsetup and no udev.
//
//   dmctl create NAME START LENGTH TARGET PARAMS...
//                            one-target table; prints the node it made,
//                            /dev/mapper/NAME
//   dmctl remove NAME
//   dmctl status NAME        the target's status line
//   dmctl message NAME TEXT...
//   dmctl lines NAME PHASE FILE
//                            copies standard input to FILE and, after each
//                            read that brought whole lines, sends NAME the
//                            message "mark lines:PHASE:N" (N: lines so far),
//                            so the log holds where each line was read
//
// Exit status 0 on success, 1 when the kernel refuses, 2 on a usage error.
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

enum { kBufferSize = 16384 };

static _Alignas(8) char buffer[kBufferSize];

static int control = -1;

static void usage(void) {
  fprintf(stderr,
          "usage: dmctl create NAME START LENGTH TARGET PARAMS... | remove NAME | status NAME |\n"
          "             message NAME TEXT... | lines NAME PHASE FILE\n");
  exit(2);
}

// A request for the device NAME with room for payload bytes after it; the
// payload goes at buffer + sizeof(struct dm_ioctl).
static struct dm_ioctl *request(const char *name) {
  memset(buffer, 0, sizeof buffer);
  struct dm_ioctl *io = (struct dm_ioctl *)buffer;
  io->version[0] = DM_VERSION_MAJOR;
  io->version[1] = 0;
  io->version[2] = 0;
  io->data_size = sizeof buffer;
  io->data_start = sizeof(struct dm_ioctl);
  if (strlen(name) >= sizeof io->name) {
    fprintf(stderr, "dmctl: name too long: %s\n", name);
    exit(2);
  }
  strcpy(io->name, name);
  return io;
}

static int call(unsigned long command, const char *what, const char *name) {
  if (control < 0) {
    control = open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
      fprintf(stderr, "dmctl: /dev/mapper/control: %s\n", strerror(errno));
      exit(1);
    }
  }
  if (ioctl(control, command, buffer) != 0) {
    fprintf(stderr, "dmctl: %s %s: %s\n", what, name, strerror(errno));
    return 1;
  }
  return 0;
}

static int send_message(const char *name, const char *text) {
  struct dm_ioctl *io = request(name);
  struct dm_target_msg *message = (struct dm_target_msg *)(buffer + io->data_start);
  if (io->data_start + sizeof *message + strlen(text) + 1 > sizeof buffer) {
    fprintf(stderr, "dmctl: message too long\n");
    return 2;
  }
  message->sector = 0;
  strcpy(message->message, text);
  return call(DM_TARGET_MSG, "message", name);
}

static int create(const char *name, int argc, char **argv) {
  if (argc < 4) usage();
  struct dm_ioctl *io = request(name);
  if (call(DM_DEV_CREATE, "create", name)) return 1;
  const uint64_t dev = io->dev;

  io = request(name);
  io->target_count = 1;
  struct dm_target_spec *target = (struct dm_target_spec *)(buffer + io->data_start);
  target->sector_start = strtoull(argv[0], NULL, 10);
  target->length = strtoull(argv[1], NULL, 10);
  if (strlen(argv[2]) >= sizeof target->target_type) usage();
  strcpy(target->target_type, argv[2]);
  char *params = (char *)(target + 1);
  size_t used = 0;
  const size_t room = sizeof buffer - io->data_start - sizeof *target - 1;
  for (int i = 3; i < argc; ++i) {
    const size_t length = strlen(argv[i]);
    if (used + length + 1 > room) usage();
    if (i > 3) params[used++] = ' ';
    memcpy(params + used, argv[i], length);
    used += length;
  }
  params[used] = '\0';
  target->next = (uint32_t)((sizeof *target + used + 1 + 7) & ~(size_t)7);
  if (call(DM_TABLE_LOAD, "load", name)) goto undo;

  // Resuming a device with a loaded table makes that table live.
  io = request(name);
  if (call(DM_DEV_SUSPEND, "resume", name)) goto undo;

  char node[sizeof "/dev/mapper/" + DM_NAME_LEN];
  snprintf(node, sizeof node, "/dev/mapper/%s", name);
  unlink(node);
  if (mknod(node, S_IFBLK | 0600, makedev(major(dev), minor(dev))) != 0) {
    fprintf(stderr, "dmctl: mknod %s: %s\n", node, strerror(errno));
    goto undo;
  }
  printf("%s\n", node);
  return 0;
undo:
  request(name);
  call(DM_DEV_REMOVE, "remove", name);
  return 1;
}

static int status(const char *name) {
  struct dm_ioctl *io = request(name);
  if (call(DM_TABLE_STATUS, "status", name)) return 1;
  if (io->target_count == 0) {
    fprintf(stderr, "dmctl: %s has no table\n", name);
    return 1;
  }
  const struct dm_target_spec *target = (const struct dm_target_spec *)(buffer + io->data_start);
  printf("%llu %llu %s %s\n", (unsigned long long)target->sector_start, (unsigned long long)target->length,
         target->target_type, (const char *)(target + 1));
  return 0;
}

static int remove_device(const char *name) {
  request(name);
  if (call(DM_DEV_REMOVE, "remove", name)) return 1;
  char node[sizeof "/dev/mapper/" + DM_NAME_LEN];
  snprintf(node, sizeof node, "/dev/mapper/%s", name);
  unlink(node);
  return 0;
}

static int write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

// A log-writes mark is one word. The mark follows the read: a line counts as printed from the moment it
// could be read, never earlier, so the log places it no sooner than it was.
static int lines(const char *name, const char *phase, const char *path) {
  const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    fprintf(stderr, "dmctl: %s: %s\n", path, strerror(errno));
    return 1;
  }
  char chunk[4096], text[256];
  unsigned long count = 0, marked = 0;
  int failed = 0;
  for (;;) {
    const ssize_t n = read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (write_all(out, chunk, (size_t)n) != 0) failed = 1;
    for (ssize_t i = 0; i < n; ++i) count += chunk[i] == '\n';
    if (count != marked) {
      snprintf(text, sizeof text, "mark lines:%s:%lu", phase, count);
      if (send_message(name, text) != 0) failed = 1;
      marked = count;
    }
  }
  close(out);
  return failed;
}

int main(int argc, char **argv) {
  if (argc < 3) usage();
  const char *verb = argv[1], *name = argv[2];
  if (strcmp(verb, "create") == 0) return create(name, argc - 3, argv + 3);
  if (strcmp(verb, "remove") == 0 && argc == 3) return remove_device(name);
  if (strcmp(verb, "status") == 0 && argc == 3) return status(name);
  if (strcmp(verb, "lines") == 0 && argc == 5) return lines(name, argv[3], argv[4]);
  if (strcmp(verb, "message") == 0 && argc >= 4) {
    char text[1024];
    size_t used = 0;
    for (int i = 3; i < argc; ++i) {
      const size_t length = strlen(argv[i]);
      if (used + length + 2 > sizeof text) usage();
      if (i > 3) text[used++] = ' ';
      memcpy(text + used, argv[i], length);
      used += length;
    }
    text[used] = '\0';
    return send_message(name, text);
  }
  usage();
}
