#!/bin/bash
# Runs a command inside the root that tools/old_root.sh made, in a mount namespace of its own:
# /proc, /sys and /dev from this system (numpy and OpenBLAS read the CPU's description there),
# and this system's resolver and certificate bundle (which pip is told to trust, as outside), so
# that pip inside reaches the package index as pip outside does. Nothing is mounted outside the namespace; it ends with the command.
#
#   tools/old_root_run.sh ROOT COMMAND [ARG...]
#
# BIND=DIR (a folder of this system, e.g. one holding the wheel) is mounted at /mnt/host.
set -euo pipefail
root=$(cd "$1" && pwd); shift
exec unshare --mount --propagation private /bin/sh -c '
    set -e
    root=$1; shift
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    for f in /etc/resolv.conf /etc/ssl/certs/ca-certificates.crt; do
        [ -f "$f" ] && [ -e "$root$f" ] || touch "$root$f" 2>/dev/null || true
        [ -f "$f" ] && mount --bind -o ro "$f" "$root$f"
    done
    if [ -n "${BIND:-}" ]; then mkdir -p "$root/mnt/host"; mount --bind "$BIND" "$root/mnt/host"; fi
    exec chroot "$root" /usr/bin/env -i PATH=/opt/python3.11/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
        PIP_DISABLE_PIP_VERSION_CHECK=1 SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt \
        PIP_CERT=/etc/ssl/certs/ca-certificates.crt "$@"
' sh "$root" "$@"
