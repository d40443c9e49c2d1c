#!/bin/sh
# Installs what building and testing treewatch needs on Debian 12 (as root).
set -e
if [ "$(id -u)" != 0 ]; then
    echo "install-deps: run as root (apt-get install)" >&2
    exit 1
fi
need=""
for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need="$need $pkg"
done
if [ -n "$need" ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $need >/dev/null
fi
