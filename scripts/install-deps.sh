#!/bin/sh
# Installs what building and testing treewatch needs on Debian 12 (as root).
# A package named NAME:ARCH for another architecture brings that architecture
# in first. What is there already is left alone: a second run changes nothing.
set -e
if [ "$(id -u)" != 0 ]; then
    echo "install-deps: run as root (apt-get install)" >&2
    exit 1
fi
need=""
for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need="$need $pkg"
done
[ -n "$need" ] || exit 0
for pkg in $need; do
    case $pkg in
    *:*)
        arch=${pkg#*:}
        if [ "$arch" != "$(dpkg --print-architecture)" ] &&
            ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
            dpkg --add-architecture "$arch"
        fi
        ;;
    esac
done
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $need >/dev/null
