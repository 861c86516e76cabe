#!/bin/busybox sh
# Sourced by the log-writes guest's /init and by check-point: what both do.

# The exfat-fuse daemon holds the disk open until it has written the volume
# out and exited, a moment after its unmount returned: the disk can be
# removed or mounted again only once it is gone.
daemon_gone() {
  tries=0
  while pidof mount.exfat-fuse >/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || return 1
    sleep 0.1
  done
}
