#!/usr/bin/env bash
# package-check.sh [package.deb] : installs, runs and removes the Tessaline package in a
# throwaway Debian 12 root (mmdebstrap, chroot as root). Slow and needs Debian's mirrors, so it
# is not part of CI; the quick checks are the CTest test packaging_checks.
#
# Build first:  cmake --build build --target package   (and build/bin/tessaline_terminal_probe)
# Environment:  BUILD=build folder (default ./build); BASE_ROOT=an existing bookworm root to copy
#               instead of running mmdebstrap (faster when repeated); KEEP=1 keeps the root.
#
# Checks: files, owners and modes as designed; the service account's groups; the engine started
# as that account (as its unit runs it) answers HELLO and an identification, writes its
# databases and checks a local account's password through the credential check ("55"); that account cannot change a program file; an operator in the group replaces an INI
# file; install twice is harmless; remove keeps the data, purge removes it.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$here/build}"
deb="${1:-$(ls -t "$build"/tessaline_*.deb 2>/dev/null | head -n 1)}"
probe="$build/bin/tessaline_terminal_probe"
[ "$(id -u)" -eq 0 ] || { echo "package-check: run as root (chroot)" >&2; exit 1; }
[ -f "$deb" ] || { echo "package-check: no package; build it with: cmake --build build --target package" >&2; exit 1; }
[ -x "$probe" ] || { echo "package-check: build tessaline_terminal_probe first" >&2; exit 1; }

work="$(mktemp -d /tmp/tess_package_check_XXXXXX)"
root="$work/root"
cleanup() { [ -n "${KEEP:-}" ] && echo "root kept in $root" || rm -rf "$work"; }
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
failures=0
expect() {
    local what="$1"; shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

step "throwaway root"
if [ -n "${BASE_ROOT:-}" ]; then
    cp -a "$BASE_ROOT" "$root"
else
    mmdebstrap --variant=minbase bookworm "$root"
fi
cp "$deb" "$root/tmp/tessaline.deb"
cp "$probe" "$root/tmp/probe"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# Everything inside runs in a private mount namespace: /proc and /dev vanish with it.
inside() {
    unshare --mount --propagation private -- sh -c '
        mount -t proc proc "$0/proc" && mount --rbind /dev "$0/dev" && exec chroot "$0" "$@"' "$root" "$@"
}
in_root() { inside /bin/sh -c "$1"; }

step "install (dependencies from the mirror), then install again"
in_root "export DEBIAN_FRONTEND=noninteractive; apt-get update -qq && apt-get install -y -qq --no-install-recommends /tmp/tessaline.deb >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }"
in_root "dpkg -i /tmp/tessaline.deb >/dev/null"
expect "the package is installed" in_root "dpkg-query -W -f='\${Status}' tessaline | grep -q 'install ok installed'"

step "files, owners and modes"
in_root "stat -c '%A %U:%G %n' /usr/lib/tessaline /usr/lib/tessaline/* /usr/lib/tessaline/Ferrowell/* /var/lib/tessaline /var/lib/tessaline/* /etc/pam.d/tessaline"
in_root "id tessaline; getent passwd tessaline"
expect "programs: root-owned, nobody else writes them" in_root \
    "test -z \"\$(find /usr/lib/tessaline ! -type l \\( ! -user root -o -perm /022 \\))\""
expect "the credential check: root's, group shadow, 2711" in_root \
    "test \"\$(stat -c '%U:%G %a' /usr/lib/tessaline/TessalineCredentialCheck)\" = 'root:shadow 2711'"
expect "data folder root:tessaline 2770" in_root "test \"\$(stat -c '%U:%G %a' /var/lib/tessaline)\" = 'root:tessaline 2770'"
expect "account: no login shell, home not in /home" in_root \
    "getent passwd tessaline | grep -q ':/var/lib/tessaline:/usr/sbin/nologin\$'"
expect "account in dialout and lp, not in shadow" in_root "id -nG tessaline | tr ' ' '\n' | sort | tr '\n' ' ' | grep -q 'dialout lp ' \
    && ! id -nG tessaline | tr ' ' '\n' | grep -qx shadow"
expect "no service installed or enabled by the install" in_root \
    "test -z \"\$(grep -rl /usr/lib/tessaline /etc/systemd/system /lib/systemd/system 2>/dev/null)\""

step "the engine as tessaline"
port=2606
password="check-$$"
in_root "useradd -m probeuser && echo 'probeuser:Probe-Pass-1' | chpasswd"
in_root "useradd -m -G tessaline operator1"
scrambled="$(inside /tmp/probe --scramble "$password")"
in_root "printf '[Log]\r\nLogToFile=1\r\n' > /var/lib/tessaline/Configurations.ini
         printf '[Connection_1]\r\nActive=1\r\nType=3\r\nPort=$port\r\nTimeout=10\r\nTries=1\r\nPassword=$scrambled\r\nPermissions=0\r\nPermissions_Details=\r\n' > /var/lib/tessaline/Connections.ini
         printf '[Product_1]\r\nCode=NV\r\nPath=/var/lib/tessaline/Terminals\r\n' > /var/lib/tessaline/Products.ini
         chgrp tessaline /var/lib/tessaline/*.ini && chmod 0640 /var/lib/tessaline/*.ini"
# As its unit runs it: the account with its groups, umask 007. The engine
# writes its process number (the inner shell's, kept by exec) and the outer shell its status.
in_root "setpriv --reuid=tessaline --regid=tessaline --init-groups \
    /bin/sh -c 'echo \$\$ > /tmp/engine.pid; umask 007; cd /usr/lib/tessaline; exec ./TessalineEngine'
    echo \$? > /tmp/engine.status" </dev/null >"$work/engine.log" 2>&1 &
engine_job=$!
for _ in $(seq 1 100); do
    inside /tmp/probe "$port" "$password" >/dev/null 2>&1 && break
    sleep 0.2
done
inside /tmp/probe "$port" "$password" probeuser Probe-Pass-1 OK1 | tee "$work/probe.log" || true
expect "HELLO, identification and the credential check of a local account (OK1)" \
    grep -q '^CHECK 56 OK1$' "$work/probe.log"
expect "a wrong password gives OK0" inside /tmp/probe "$port" "$password" probeuser wrong OK0
in_root "ls -l /var/lib/tessaline /var/lib/tessaline/Log"
expect "status database written by tessaline" in_root "test \"\$(stat -c %U:%G /var/lib/tessaline/TessalineStatus.sdf)\" = tessaline:tessaline"
expect "log database written" in_root "test -s /var/lib/tessaline/Log/LogDB.sdf"
expect "tessaline cannot write any program file" in_root \
    "test -z \"\$(setpriv --reuid=tessaline --regid=tessaline --init-groups find /usr/lib/tessaline ! -type l -writable)\""
expect "tessaline cannot replace a program or a link" in_root \
    "! setpriv --reuid=tessaline --regid=tessaline --init-groups sh -c 'echo x > /var/lib/tessaline/x; mv -f /var/lib/tessaline/x /usr/lib/tessaline/TessalineEngine' 2>/dev/null"
expect "an operator replaces Configurations.ini atomically" in_root \
    "setpriv --reuid=operator1 --regid=operator1 --init-groups sh -c 'umask 007; printf \"[Log]\r\nLogToFile=1\r\n\" > /var/lib/tessaline/.new && mv -f /var/lib/tessaline/.new /var/lib/tessaline/Configurations.ini'"
expect "an operator reads the status database" in_root \
    "setpriv --reuid=operator1 --regid=operator1 --init-groups test -r /var/lib/tessaline/TessalineStatus.sdf -a -w /var/lib/tessaline/TessalineStatus.sdf"
kill -TERM "$(cat "$root/tmp/engine.pid")"
wait "$engine_job" || true
status="$(cat "$root/tmp/engine.status" 2>/dev/null || echo none)"
expect "the engine stops cleanly on SIGTERM (status $status)" test "$status" = 0
echo "-- engine's standard error:"; cat "$work/engine.log"

step "remove keeps the data"
in_root "dpkg -r tessaline >/dev/null"
expect "programs gone" in_root "test ! -e /usr/lib/tessaline"
expect "databases and INI files kept" in_root "test -f /var/lib/tessaline/TessalineStatus.sdf -a -f /var/lib/tessaline/Connections.ini"

step "purge removes it"
in_root "dpkg -P tessaline >/dev/null"
expect "data folder gone" in_root "test ! -e /var/lib/tessaline"
expect "PAM service file gone" in_root "test ! -e /etc/pam.d/tessaline"

step "result"
if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all package checks passed"
