/*
 * Each pass drops the bytes write(2) accepted; EINTR retries, while another error or zero ends the
 * loop.
 */
#include "base/output.h"

#include <cerrno>
#include <unistd.h>

void writeText(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}
