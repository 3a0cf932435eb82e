#!/usr/bin/env bash
# The installed package's services as an administrator gets them (CTest
# "packaging_installed_services"):
#   installed_services.sh SOURCE_DIR BUILD_DIR
# The package's tree (`cmake --install`) and a root folder prepared by the real postinst (account,
# groups, data folder) are put in their installed places inside a private mount namespace:
# /usr/lib/tessaline and /var/lib/tessaline, the root folder's accounts and unit folder in /etc.
# Nothing of the machine's own is changed. No service manager runs here: the stand-in systemctl
# (tests/support/systemd) is first on PATH and starts every unit with the credentials the unit
# gives it, as systemd does (TESS_SYSTEMD_CREDENTIALS=1).
# 1. The installed TessalineServiceHelper INSTALL_SERVICE and INSTALL_MONITOR_SERVICE write units
#    that run as tessaline in its own group: the engine starts, keeps the account's groups, and
#    a terminal logs in; the monitor reads Connections.ini (0640 root:tessaline) and watches.
#    From the group-writable Configurations.ini, User=root and a monitor for dbus are refused.
# 2. prerm remove stops exactly those two units, the monitor's first; a unit of another program
#    folder and a unit without the marker are left alone. postrm purge removes both units and
#    the monitor's polkit rule, and nothing else.
# 3. On a fresh data folder, one desktop start of the installed engine writes the first
#    connection and products, and says the products' folder that Products.ini holds.
set -euo pipefail

src="$1"
build="$2"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what="$1"; shift; if ! "$@"; then fail "$what"; fi; }
# Polls a command every 0.1 s for up to the given seconds; the ceiling only catches a hang. It
# counts seconds, not tries: on a loaded machine each try takes far longer than its pause.
wait_for() {
    local ceiling=$((SECONDS + $1))
    shift
    while [ "$SECONDS" -lt "$ceiling" ]; do "$@" && return 0; sleep 0.1; done
    "$@"
}

# ---- inside the mount namespace ----
if [ "${3:-}" = --inside ]; then
    # Every step is a check that counts its failure; none ends the run.
    set +e
    work="$4"
    port="$5"
    password="$6"
    dest="$work/dest"
    fake="$work/fake"
    place() {
        mount "$@" || { echo "FAIL: mount $* (the check needs root with overlayfs in a mount namespace)" >&2; exit 1; }
    }
    # The installed places: programs over the machine's /usr/lib, the data folder over its
    # /var/lib, the root folder's accounts and unit folder over /etc.
    place -t overlay overlay -o "lowerdir=$dest/usr/lib:/usr/lib" /usr/lib
    place -t overlay overlay -o "lowerdir=$fake/var/lib:/var/lib" /var/lib
    place --bind "$fake/var/lib/tessaline" /var/lib/tessaline
    # /etc as a whole: a file bound over /etc/passwd would give way to the machine's own file as
    # soon as anything on the machine replaces that (useradd renames a new file over it).
    place -t overlay overlay -o "lowerdir=$fake/etc:/etc" /etc
    place --bind "$fake/etc/systemd/system" /etc/systemd/system
    # "systemd runs" for the maintainer scripts.
    if [ -d /run/systemd ]; then place -t tmpfs tmpfs /run/systemd; else place -t tmpfs tmpfs /run; fi
    mkdir -p /run/systemd/system || exit 1

    export PATH="$src/tests/support/systemd:$PATH"
    export TESS_SYSTEMD_ROOT="$work/systemd"
    export TESS_SYSTEMD_UNIT_DIR=/etc/systemd/system
    export TESS_POLKIT_RULES_DIR="$fake/etc/polkit-1/rules.d"
    export TESS_SYSTEMD_CREDENTIALS=1
    state="$TESS_SYSTEMD_ROOT/state"
    probe="$build/bin/tessaline_terminal_probe"
    helper=/usr/lib/tessaline/TessalineServiceHelper
    units=/etc/systemd/system
    active() { test "$(systemctl show -p ActiveState --value "$1")" = active; }
    logged_in() { "$probe" "$port" "$password" >"$work/probe.out" 2>&1; }

    # ---- 1. an account from the group-writable Configurations.ini is refused ----
    cp /var/lib/tessaline/Configurations.ini "$work/Configurations.ini.kept"
    printf '[Service]\r\nUser=root\r\n' >/var/lib/tessaline/Configurations.ini
    status=0
    "$helper" INSTALL_SERVICE >"$work/install.out" 2>&1 || status=$?
    check "INSTALL_SERVICE refuses User=root from the data folder (status $status): $(cat "$work/install.out")" \
        test "$status" -eq 2
    check "no unit for root" test ! -e "$units/Tessaline.service"
    # The monitor's polkit rule would let the account control the unit the file names.
    printf '[Service]\r\nName=dbus\r\n' >/var/lib/tessaline/Configurations.ini
    status=0
    "$helper" INSTALL_MONITOR_SERVICE >"$work/install.out" 2>&1 || status=$?
    check "INSTALL_MONITOR_SERVICE refuses Name=dbus from the data folder (status $status): $(cat "$work/install.out")" \
        test "$status" -eq 2
    check "no monitor's unit or rule for dbus" \
        test ! -e "$units/dbus_Monitor.service" -a ! -e "$TESS_POLKIT_RULES_DIR/50-tessaline-dbus-monitor.rules"
    cp "$work/Configurations.ini.kept" /var/lib/tessaline/Configurations.ini

    # ---- 1. the engine's unit ----
    status=0
    "$helper" INSTALL_SERVICE >"$work/install.out" 2>&1 || status=$?
    check "INSTALL_SERVICE installs and starts the engine (status $status): $(cat "$work/install.out")
$(cat "$state/Tessaline.service.log" 2>/dev/null)" test "$status" -eq 0
    check "the engine's unit runs as tessaline" grep -qx 'User=tessaline' "$units/Tessaline.service"
    check "the engine's unit runs in tessaline's own group, not the program folder's root: $(grep '^Group=' "$units/Tessaline.service")" \
        grep -qx 'Group=tessaline' "$units/Tessaline.service"
    check "a terminal logs in" wait_for 300 logged_in
    # "55" through the setgid credential check, by an engine that is no member of shadow.
    checked_user="$(cat "$work/checked_user")"
    check "a local account's right password gives OK1: $("$probe" "$port" "$password" "$checked_user" Checked-Pass-1 OK1 2>&1)" \
        "$probe" "$port" "$password" "$checked_user" Checked-Pass-1 OK1
    check "a wrong password gives OK0" "$probe" "$port" "$password" "$checked_user" wrong OK0
    engine="$(cat "$state/Tessaline.service.pid" 2>/dev/null)"
    engine="${engine:-0}"
    groups=" $(awk '$1 == "Groups:" { $1 = ""; print }' "/proc/$engine/status" 2>/dev/null) "
    for group in tessaline dialout lp; do
        gid="$(getent group "$group" | cut -d: -f3)"
        check "the engine keeps group $group ($gid) among its groups:$groups" \
            test -n "$gid" -a -z "${groups##* "$gid" *}"
    done
    gid="$(getent group shadow | cut -d: -f3)"
    check "the engine is no member of group shadow ($gid):$groups" test -n "$gid" -a -n "${groups##* "$gid" *}"
    check "the engine runs as tessaline" test "$(awk '$1 == "Uid:" { print $2 }' "/proc/$engine/status" 2>/dev/null)" = \
        "$(id -u tessaline)"

    # ---- 1. the monitor's unit ----
    status=0
    "$helper" INSTALL_MONITOR_SERVICE >"$work/install.out" 2>&1 || status=$?
    check "INSTALL_MONITOR_SERVICE installs and starts the monitor (status $status): $(cat "$work/install.out")" \
        test "$status" -eq 0
    check "the monitor's unit runs as tessaline in its own group" \
        grep -qx 'Group=tessaline' "$units/Tessaline_Monitor.service"
    check "the monitor's polkit rule" test -f "$TESS_POLKIT_RULES_DIR/50-tessaline-Tessaline-monitor.rules"
    check "the monitor runs" active Tessaline_Monitor.service

    # ---- an upgrade restarts the running services on the new programs ----
    : >"$state/calls.log"
    check "postinst configure after an upgrade" sh "$build/packaging/control/postinst" configure 0.9
    check "the upgrade stops the monitor, restarts the engine, starts the monitor: $(cat "$state/calls.log")" \
        test "$(grep -v '^is-active' "$state/calls.log")" = \
        $'stop Tessaline_Monitor.service\ntry-restart Tessaline.service\nstart Tessaline_Monitor.service'
    restarted="$(cat "$state/Tessaline.service.pid" 2>/dev/null)"
    check "the engine runs as a new process (${restarted:-none}, was $engine)" test -n "$restarted" -a "$restarted" != "$engine"
    check "the monitor runs again" active Tessaline_Monitor.service
    check "a terminal logs in after the upgrade" wait_for 300 logged_in
    engine="${restarted:-0}"

    # A frozen engine: a monitor that read Connections.ini notices and says so in its log.
    noticed() { grep -q 'Error receiving answer from Tessaline!' /var/lib/tessaline/TessalineMonitor_Log.txt 2>/dev/null; }
    if [ "$engine" -gt 1 ] && kill -STOP "$engine"; then
        check "the monitor watches the engine's connection" wait_for 300 noticed
        kill -CONT "$engine"
    else
        fail "no engine to freeze"
    fi
    check "the monitor read Connections.ini" \
        bash -c "! grep -q 'Unable to read' '$state/Tessaline_Monitor.service.log' 2>/dev/null"

    # ---- 2. units that are not this package's ----
    # A source build's engine, installed by its own helper: same marker, another program folder.
    other="$work/source-build"
    mkdir -p "$other"
    cp "$build/bin/TessalineServiceHelper" "$build/bin/TessalineEngine" "$other/"
    printf '[Service]\r\nName=Tessaline Source\r\nUser=root\r\n' >"$other/Configurations.ini"
    "$other/TessalineServiceHelper" INSTALL_SERVICE >"$work/install.out" 2>&1 || true
    check "a source build's engine installs as well: $(cat "$work/install.out")" active Tessaline_Source.service
    # An administrator's own unit for the packaged engine, without the marker.
    printf '[Service]\nExecStart="/usr/lib/tessaline/TessalineEngine" Service\n' >"$units/hand-made.service"

    # ---- 2. prerm remove ----
    : >"$state/calls.log"
    check "prerm remove" sh "$build/packaging/control/prerm" remove
    check "prerm stops and disables the monitor's unit, then the engine's, and nothing else: $(cat "$state/calls.log")" \
        test "$(cat "$state/calls.log")" = \
        $'stop Tessaline_Monitor.service\ndisable Tessaline_Monitor.service\nstop Tessaline.service\ndisable Tessaline.service'
    for unit in Tessaline.service Tessaline_Monitor.service; do
        check "$unit is stopped" bash -c "! systemctl show -p ActiveState --value $unit | grep -qx active"
    done
    check "the source build's engine still runs" active Tessaline_Source.service
    systemctl stop Tessaline_Source.service

    # ---- the first connection of a fresh install: one desktop start writes it ----
    rm -f /var/lib/tessaline/Connections.ini /var/lib/tessaline/Products.ini
    : >"$work/desktop.out"
    setpriv --reuid=tessaline --regid=tessaline --init-groups \
        sh -c 'umask 007; cd /; exec /usr/lib/tessaline/TessalineEngine' </dev/null >"$work/desktop.out" 2>&1 &
    desktop=$!
    wrote() { grep -q 'wrote Products.ini' "$work/desktop.out"; }
    check "a desktop start writes the first configuration" wait_for 300 wrote
    kill -TERM "$desktop"
    # Its status says nothing here: a run beside this one may hold the default port 2006.
    wait "$desktop" || true
    check "the first-run message names the folder Products.ini holds" grep -qxF \
        'TessalineEngine: wrote Products.ini: products NV and VT in /var/lib/tessaline/Terminals.' "$work/desktop.out"
    check "Products.ini holds /var/lib/tessaline/Terminals" bash -c \
        "iconv -f UTF-16 -t UTF-8 /var/lib/tessaline/Products.ini | tr -d '\r' | grep -qx 'Path=/var/lib/tessaline/Terminals'"
    check "Connections.ini is written where the service reads it" test -f /var/lib/tessaline/Connections.ini
    if [ "$failures" -ne 0 ]; then
        for file in "$state"/*.log "$work/probe.out" "$work/desktop.out" /var/lib/tessaline/TessalineMonitor_Log.txt; do
            [ -s "$file" ] && printf -- '--- %s:\n%s\n' "$file" "$(cat "$file")" >&2
        done
    fi
    exit "$failures"
fi

# ---- outside: the tree, the root folder, then the namespace ----
if [ "$(id -u)" -ne 0 ]; then
    echo "FAIL: the installed-services check needs root (mount namespace, accounts)" >&2
    exit 1
fi
work="$(mktemp -d /tmp/tess_installed_XXXXXX)"
chmod 0755 "$work"
probe="$build/bin/tessaline_terminal_probe"
# A test port from the shared helper, reserved while the probe's input stays open.
coproc RESERVE { exec "$probe" --reserve-port; }
reserve_pid=$RESERVE_PID
cleanup() {
    # What the stand-in started inside the namespace (process numbers are the machine's).
    for pid_file in "$work"/systemd/state/*.pid; do
        [ -f "$pid_file" ] || continue
        pid="$(cat "$pid_file")"
        [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
        [ -n "$pid" ] && kill -CONT "$pid" 2>/dev/null || true
    done
    kill "$reserve_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
read -r port <&"${RESERVE[0]}"

dest="$work/dest"
DESTDIR="$dest" cmake --install "$build" --prefix / >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

# The root folder: this machine's accounts, then what postinst adds.
fake="$work/fake"
mkdir -p "$fake/etc/systemd/system" "$fake/etc/polkit-1/rules.d" "$fake/usr/sbin"
for file in passwd group shadow gshadow login.defs; do
    cp -p "/etc/$file" "$fake/etc/$file"
done
touch "$fake/usr/sbin/nologin" && chmod 0755 "$fake/usr/sbin/nologin"
# The program folder is the installed tree's, so that postinst sets up the credential check there.
mkdir -p "$fake/usr/lib"
ln -s "$dest/usr/lib/tessaline" "$fake/usr/lib/tessaline"
DPKG_ROOT="$fake" sh "$build/packaging/control/postinst" configure
rm "$fake/usr/lib/tessaline"
# The credential check as postinst leaves it: root's, setgid shadow. The account can neither
# change it (no write clears setgid for a later reconfigure to restore) nor hard-link it into the
# data folder, where a copy would keep setgid through later changes.
account_uid="$(awk -F: '$1 == "tessaline" { print $3 }' "$fake/etc/passwd")"
account_gid="$(awk -F: '$1 == "tessaline" { print $3 }' "$fake/etc/group")"
shadow_gid="$(awk -F: '$1 == "shadow" { print $3 }' "$fake/etc/group")"
credential_check="$dest/usr/lib/tessaline/TessalineCredentialCheck"
check "the credential check is root's, group shadow, 2711: $(stat -c '%u %g %a' "$credential_check")" \
    test "$(stat -c '%u %g %a' "$credential_check")" = "0 $shadow_gid 2711"
sum_before="$(sha256sum <"$credential_check")"
for attempt in "chmod 0700 '$credential_check'" "cp /usr/bin/cat '$credential_check'" \
    "ln '$credential_check' '$fake/var/lib/tessaline/check'"; do
    check "the account cannot: $attempt" \
        setpriv --reuid="$account_uid" --regid="$account_gid" --clear-groups sh -c "! $attempt 2>/dev/null"
done
check "the credential check unchanged" test "$sum_before" = "$(sha256sum <"$credential_check")" \
    -a "$(stat -c '%u %g %a' "$credential_check")" = "0 $shadow_gid 2711"
check "no link of it in the data folder" test ! -e "$fake/var/lib/tessaline/check"
# A local account for "55", and the PAM service file in its installed place.
checked_user="tsic$$"
useradd --root "$fake" -M -s /usr/sbin/nologin "$checked_user"
# Hashed here: chpasswd would ask PAM, which does not work inside another root.
echo "$checked_user:$(openssl passwd -6 Checked-Pass-1)" | chpasswd --root "$fake" --encrypted
echo "$checked_user" >"$work/checked_user"
mkdir -p "$fake/etc/pam.d"
cp "$dest/etc/pam.d/tessaline" "$fake/etc/pam.d/tessaline"

# The configuration as the operator's program leaves it: root's files, readable through the group.
data="$fake/var/lib/tessaline"
password="installed-services"
printf '[Log]\r\nLogToFile=1\r\n[Service]\r\nActivateMonitor=1\r\nMonitorInterval=1\r\n' >"$data/Configurations.ini"
printf '[Connection_1]\r\nActive=1\r\nType=3\r\nPort=%s\r\nTimeout=5\r\nTries=0\r\nPassword=%s\r\nPermissions=0\r\nPermissions_Details=\r\n' \
    "$port" "$("$probe" --scramble "$password")" >"$data/Connections.ini"
printf '[Product_1]\r\nCode=NV\r\nPath=/var/lib/tessaline/Terminals\r\n' >"$data/Products.ini"
chown "0:$(awk -F: '$1 == "tessaline" { print $3 }' "$fake/etc/group")" "$data"/*.ini
chmod 0640 "$data"/*.ini

mkdir -p "$work/systemd"
ln -s "$fake/etc/systemd/system" "$work/systemd/units"
inside=0
unshare --mount --propagation private -- "$BASH" "$0" "$src" "$build" --inside "$work" "$port" "$password" || inside=$?
if [ "$inside" -ne 0 ]; then
    fail "$inside check(s) in the installed places"
fi

# ---- 2. postrm: remove keeps the units, purge takes exactly this package's ----
scripts="$build/packaging/control"
check "postrm remove" env DPKG_ROOT="$fake" sh "$scripts/postrm" remove
check "remove keeps the engine's unit" test -f "$fake/etc/systemd/system/Tessaline.service"
check "postrm purge" env DPKG_ROOT="$fake" sh "$scripts/postrm" purge
check "postrm purge, second run" env DPKG_ROOT="$fake" sh "$scripts/postrm" purge
for unit in Tessaline.service Tessaline_Monitor.service; do
    check "purge removes $unit" test ! -e "$fake/etc/systemd/system/$unit"
done
check "purge removes the monitor's polkit rule" test ! -e "$fake/etc/polkit-1/rules.d/50-tessaline-Tessaline-monitor.rules"
check "purge keeps the source build's unit" test -f "$fake/etc/systemd/system/Tessaline_Source.service"
check "purge keeps a unit without the marker" test -f "$fake/etc/systemd/system/hand-made.service"
check "purge removes the data folder" test ! -e "$fake/var/lib/tessaline"

if [ "$failures" -ne 0 ]; then
    echo "$failures installed-services check(s) failed" >&2
    exit 1
fi
echo "installed-services checks passed"
