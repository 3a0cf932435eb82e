#!/usr/bin/env bash
# Quick checks of the Debian package's parts (CTest "packaging_checks"); the whole package in a
# throwaway Debian root is scripts/package-check.sh (slow, needs the network).
#   packaging_checks.sh SOURCE_DIR BUILD_DIR
# 1. The unit templates, rendered as the operator's program renders them, pass systemd-analyze
#    verify without a single remark.
# 2. `cmake --install` gives the designed tree: programs owned by root in the program folder,
#    each data name a link into /var/lib/tessaline, the PAM file, templates, desktop entry.
# 3. The maintainer scripts, run twice against a fake root (DPKG_ROOT): account, groups, data
#    folders; remove keeps the data, purge removes it. (Units and polkit rules written by the
#    install verbs, and what prerm and postrm do with them: installed_services.sh.)
# 4. The engine, run as an unprivileged account from a program folder laid out like the
#    installed one (links re-pointed into a temporary data folder), answers a terminal, writes
#    its databases through the links, and that account cannot change any program file.
set -euo pipefail

src="$1"
build="$2"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what="$1"; shift; if ! "$@"; then fail "$what"; fi; }

if [ "$(id -u)" -ne 0 ]; then
    echo "FAIL: the packaging checks need root (accounts inside a fake root, an unprivileged engine)" >&2
    exit 1
fi

work="$(mktemp -d /tmp/tess_packaging_XXXXXX)"
engine_pid=""
reserve_pid=""
cleanup() {
    if [ -n "$engine_pid" ] && kill -0 "$engine_pid" 2>/dev/null; then
        kill -KILL "$engine_pid" 2>/dev/null || true
    fi
    if [ -n "$reserve_pid" ]; then
        kill "$reserve_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
chmod 0755 "$work"

# ---- 2. the installed tree ----
dest="$work/dest"
DESTDIR="$dest" cmake --install "$build" --prefix / >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
prog="$dest/usr/lib/tessaline"
# The credential check gets its owner, group and mode from postinst (below).
for program in TessalineEngine TessalineInterface TessalineMonitor TessalineCredentialCheck Ferrowell/Ferrowell; do
    check "$program is a root-owned 0755 program" test "$(stat -c '%F %a %u' "$prog/$program")" = "regular file 755 0"
done
for file in TLANM1.TLF TLANM2.TLF; do
    check "$file is a 0644 file" test "$(stat -c '%F %a' "$prog/$file")" = "regular file 644"
done
links=(Configurations.ini Connections.ini Products.ini TessalineStatus.sdf MultiInstanceLock.txt
       TessalineMonitor_Log.txt Log RemoteControlTemp Terminals OEM Ferrowell/FerrowellLog)
for name in "${links[@]}"; do
    check "$name links into the data folder" test "$(readlink "$prog/$name")" = "/var/lib/tessaline/$name"
done
# Nothing else: no stray build files, every writable name accounted for.
expected_entries=$(( ${#links[@]} + 9 ))
check "the service helper is installed" test -x "$prog/TessalineServiceHelper"
check "the service helper's polkit action names it" \
    grep -q ">/usr/lib/tessaline/TessalineServiceHelper<" "$dest/usr/share/polkit-1/actions/org.tessaline.servicehelper.policy"
actual_entries=$(find "$prog" -mindepth 1 | wc -l)
check "program folder holds $expected_entries entries, not $actual_entries" test "$actual_entries" -eq "$expected_entries"
check "no entry of the program folder is writable by group or others" \
    test -z "$(find "$prog" -mindepth 0 ! -type l -perm /022)"
# Debian's hardening flags (lintian: hardening-no-bindnow, hardening-no-fortify-functions).
# Only where cmake/Hardening.cmake put them in (not in sanitizer or Debug builds).
if grep -q '^TESS_HARDENING_APPLIED:INTERNAL=ON$' "$build/CMakeCache.txt"; then
    for program in TessalineEngine TessalineInterface TessalineMonitor TessalineServiceHelper TessalineCredentialCheck \
        Ferrowell/Ferrowell; do
        check "$program binds every symbol at start (-z now)" bash -c "readelf -d '$prog/$program' | grep -Eq 'FLAGS.*BIND_NOW'"
        check "$program is read-only after relocation (-z relro)" bash -c "readelf -l '$prog/$program' | grep -q GNU_RELRO"
    done
    check "the engine calls the fortified libc functions" bash -c "readelf --dyn-syms -W '$prog/TessalineEngine' | grep -q '__[a-z_]*_chk'"
fi
check "PAM service file" cmp -s "$src/packaging/pam.d/tessaline" "$dest/etc/pam.d/tessaline"
for template in TessalineEngine.service.in TessalineMonitor.service.in 50-tessaline-monitor.rules.in; do
    check "template $template" cmp -s "$src/packaging/$template" "$dest/usr/share/tessaline/$template"
done
check "desktop entry runs the installed program" \
    grep -qx 'Exec=/usr/lib/tessaline/TessalineInterface' "$dest/usr/share/applications/tessaline-interface.desktop"
check "icon" test -s "$dest/usr/share/icons/hicolor/scalable/apps/tessaline.svg"

# ---- 1. the rendered units ----
units="$work/units"
mkdir -p "$units"
render() {
    # As the service install fills them for a folder without blanks or "%".
    sed -e "s|@SERVICE_NAME@|Tessaline|g; s|@DISPLAY_NAME@|Tessaline|g; s|@PROGRAM_FOLDER_QUOTED@|\"$prog\"|g" \
        -e "s|@ENGINE_PROGRAM@|\"$prog/TessalineEngine\"|g; s|@MONITOR_PROGRAM@|\"$prog/TessalineMonitor\"|g" \
        -e "s|@PROGRAM_FOLDER@|$prog|g; s|@USER@|tessaline|g; s|@GROUP@|tessaline|g" "$1" > "$2"
}
render "$src/packaging/TessalineEngine.service.in" "$units/Tessaline.service"
render "$src/packaging/TessalineMonitor.service.in" "$units/Tessaline_Monitor.service"
if ! systemd-analyze verify "$units/Tessaline.service" "$units/Tessaline_Monitor.service" >"$work/verify.log" 2>&1; then
    fail "systemd-analyze verify: $(cat "$work/verify.log")"
elif [ -s "$work/verify.log" ]; then
    fail "systemd-analyze verify remarks: $(cat "$work/verify.log")"
fi
check "the engine's unit lets the credential check take group shadow (no NoNewPrivileges)" \
    bash -c "! grep -q '^NoNewPrivileges' '$units/Tessaline.service'"
check "the monitor (ProtectSystem=strict) may write its log in the data folder" \
    grep -Eq '^ReadWritePaths=.* -/var/lib/tessaline( |$)' "$units/Tessaline_Monitor.service"
check "no blanket read-only file system for the engine" bash -c "! grep -q '^ProtectSystem=strict' '$units/Tessaline.service'"

# ---- 3. the maintainer scripts against a fake root ----
fake="$work/fake"
mkdir -p "$fake/etc/systemd/system" "$fake/etc/polkit-1/rules.d"
cp /etc/login.defs "$fake/etc/"
mkdir -p "$fake/usr/sbin" && touch "$fake/usr/sbin/nologin" && chmod 0755 "$fake/usr/sbin/nologin"
printf 'root:x:0:0:root:/root:/bin/bash\n' > "$fake/etc/passwd"
printf 'root:x:0:\nlp:x:7:\ndialout:x:20:\nshadow:x:42:\n' > "$fake/etc/group"
printf 'root:*:19000:0:99999:7:::\n' > "$fake/etc/shadow"
printf 'root:*::\nlp:*::\ndialout:*::\nshadow:*::\n' > "$fake/etc/gshadow"
chmod 0640 "$fake/etc/shadow" "$fake/etc/gshadow"
scripts="$build/packaging/control"
run_script() { DPKG_ROOT="$fake" sh "$scripts/$1" "${@:2}"; }
state() {
    ( cd "$fake" && cat etc/passwd etc/group etc/shadow etc/gshadow && find var etc/systemd etc/polkit-1 -printf '%p %u %g %m %y\n' | sort )
}

check "postinst configure" run_script postinst configure
first="$(state)"
check "postinst configure, second run" run_script postinst configure ""
check "a second configure changes nothing" test "$first" = "$(state)"
check "service account: system, no login, home in the data folder" \
    grep -Eq '^tessaline:x:[0-9]+:[0-9]+:[^:]*:/var/lib/tessaline:/usr/sbin/nologin$' "$fake/etc/passwd"
uid="$(awk -F: '$1 == "tessaline" { print $3 }' "$fake/etc/passwd")"
check "system account number ($uid)" test "$uid" -lt 1000
gid="$(awk -F: '$1 == "tessaline" { print $3 }' "$fake/etc/group")"
for group in dialout lp; do
    check "tessaline in $group" grep -Eq "^$group:x:[0-9]+:(.*,)?tessaline(,.*)?$" "$fake/etc/group"
done
not_in_shadow() {
    ! grep -Eq '^shadow:x:[0-9]+:(.*,)?tessaline(,.*)?$' "$fake/etc/group" &&
        ! grep -Eq '^shadow:[^:]*:[^:]*:(.*,)?tessaline(,.*)?$' "$fake/etc/gshadow"
}
check "tessaline not in shadow" not_in_shadow
check "no bluetooth group made up" bash -c "! grep -q '^bluetooth:' '$fake/etc/group'"
for folder in "" /Log /RemoteControlTemp /Terminals /OEM /Ferrowell /Ferrowell/FerrowellLog; do
    check "data folder$folder: root:tessaline setgid 2770, no sticky bit" \
        test "$(stat -c '%u %g %a' "$fake/var/lib/tessaline$folder")" = "0 $gid 2770"
done

echo '[General]' > "$fake/var/lib/tessaline/Configurations.ini"
check "prerm remove" run_script prerm remove
check "postrm remove" run_script postrm remove
check "remove keeps the INI files" test -f "$fake/var/lib/tessaline/Configurations.ini"
check "postrm purge" run_script postrm purge
check "postrm purge, second run" run_script postrm purge
check "purge removes the data folder" test ! -e "$fake/var/lib/tessaline"
check "purge keeps the account" grep -q '^tessaline:' "$fake/etc/passwd"
check "reinstall after purge" run_script postinst configure

# The credential check: root's, group shadow, setgid (it answers the account alone). An
# upgrade takes the account out of shadow, where earlier versions put it.
mkdir -p "$fake/usr/lib/tessaline"
printf '#!/bin/sh\n' >"$fake/usr/lib/tessaline/TessalineCredentialCheck"
chmod 0755 "$fake/usr/lib/tessaline/TessalineCredentialCheck"
sed -i 's/^shadow:x:42:.*$/shadow:x:42:tessaline/' "$fake/etc/group"
sed -i 's/^shadow:\*::.*$/shadow:*::tessaline/' "$fake/etc/gshadow"
check "postinst configure, an upgrade" run_script postinst configure 1.0-1
check "an upgrade takes tessaline out of shadow: $(grep '^shadow:' "$fake/etc/group" "$fake/etc/gshadow")" not_in_shadow
check "the credential check: root's, group shadow, 2711: $(stat -c '%u %g %a' "$fake/usr/lib/tessaline/TessalineCredentialCheck")" \
    test "$(stat -c '%u %g %a' "$fake/usr/lib/tessaline/TessalineCredentialCheck")" = "0 42 2711"
# Its lock (one check at a time): root's, group shadow, 0440; one others could have opened is
# replaced by a new file (a descriptor of the old one holds nothing); prerm remove takes it away.
lock="$fake/usr/lib/tessaline/TessalineCredentialCheck.lock"
check "the credential check's lock: root's, group shadow, 0440: $(stat -c '%u %g %a' "$lock")" \
    test "$(stat -c '%u %g %a' "$lock")" = "0 42 440"
inode_before="$(stat -c %i "$lock")"
check "postinst configure, the lock again" run_script postinst configure 1.0-1
check "a right lock stays" test "$(stat -c %i "$lock")" = "$inode_before"
chmod 0444 "$lock"
check "postinst configure, a readable lock" run_script postinst configure 1.0-1
check "a lock others could open is made anew" test "$(stat -c %i "$lock")" != "$inode_before" \
    -a "$(stat -c '%u %g %a' "$lock")" = "0 42 440"
check "prerm remove, the lock" run_script prerm remove
check "prerm remove takes the lock away" test ! -e "$lock"
check "postinst configure, the lock back" run_script postinst configure 1.0-1
# One the account owns (as an earlier version left it, with whatever the account put there) never
# gets setgid again, however often postinst runs.
chown "$uid:42" "$fake/usr/lib/tessaline/TessalineCredentialCheck"
chmod 2510 "$fake/usr/lib/tessaline/TessalineCredentialCheck"
check "postinst reconfigure" run_script postinst reconfigure 1.0-1
check "postinst configure, again" run_script postinst configure 1.0-1
check "the account's credential check loses setgid: $(stat -c '%u %g %a' "$fake/usr/lib/tessaline/TessalineCredentialCheck")" \
    test "$(stat -c '%u %a' "$fake/usr/lib/tessaline/TessalineCredentialCheck")" = "$uid 500"
rm -rf "${fake:?}/usr/lib/tessaline"

# ---- 3. postinst never follows what group tessaline put in the data folder ----
# Each sub-folder replaced by a dangling link, a link to a file and a link to a folder outside
# the data folder; then the swap raced: a chown first on PATH that puts such a link in place just
# before the real chown runs. No file outside the data folder may change owner or mode, and
# nothing may be made there.
victims="$work/victims"
mkdir -p "$victims/folder"
echo secret > "$victims/file"
chmod 0755 "$victims/folder"
chmod 0640 "$victims/file"
victim_state() { find "$victims" -printf '%p %u %g %m %y\n' | sort; }
victims_before="$(victim_state)"
data="$fake/var/lib/tessaline"
for sub in Log RemoteControlTemp Terminals OEM Ferrowell Ferrowell/FerrowellLog; do
    for kind in dangling file folder; do
        case "$kind" in
            dangling) target="$victims/none" ;;
            file) target="$victims/file" ;;
            folder) target="$victims/folder" ;;
        esac
        rm -rf "${data:?}/$sub"
        ln -s "$target" "$data/$sub"
        check "postinst configure with $sub a link to a $kind" run_script postinst configure
        check "with $sub a link to a $kind, nothing outside the data folder changes:
$(victim_state)" test "$victims_before" = "$(victim_state)"
        check "with $sub a link to a $kind, the link stays" test -L "$data/$sub"
        rm -f "$data/$sub"
        mkdir -m 2770 "$data/$sub"
    done
done
stand_in="$work/stand-in"
mkdir -p "$stand_in"
cat >"$stand_in/chown" <<STANDIN
#!/bin/sh
# The last argument is the path; swap it for a link, then run the real chown.
for path; do :; done
case "\$path" in
    "$data"/*) rm -rf "\$path" && ln -s "$victims/folder" "\$path" ;;
esac
exec "$(command -v chown)" "\$@"
STANDIN
chmod 0755 "$stand_in/chown"
for sub in Log RemoteControlTemp Terminals OEM Ferrowell; do
    rm -rf "${data:?}/$sub"
    PATH="$stand_in:$PATH" run_script postinst configure >/dev/null 2>&1 || true
    check "with $sub swapped for a link just before chown, nothing outside the data folder changes:
$(victim_state)" test "$victims_before" = "$(victim_state)"
    rm -rf "${data:?}/$sub"
done
check "configure after the swaps" run_script postinst configure
# The real folder an earlier engine run as root put in place of the link RemoteControlTemp.
mkdir -p "$fake/usr/lib/tessaline/RemoteControlTemp" && touch "$fake/usr/lib/tessaline/RemoteControlTemp/stale"
check "postinst configure over a RemoteControlTemp folder in the program folder" run_script postinst configure
check "the link RemoteControlTemp is back" \
    test "$(readlink "$fake/usr/lib/tessaline/RemoteControlTemp")" = /var/lib/tessaline/RemoteControlTemp

# ---- 4. the engine from a program folder laid out like the installed one ----
run_prog="$work/prog"
data="$work/data"
mkdir -p "$run_prog/Ferrowell" "$data"
cp "$build/bin/TessalineEngine" "$run_prog/"
chmod 0755 "$run_prog" "$run_prog/Ferrowell" "$run_prog/TessalineEngine"
for name in "${links[@]}"; do
    ln -s "$data/$name" "$run_prog/$name"
done
for folder in "" /Log /RemoteControlTemp /Terminals /OEM /Ferrowell /Ferrowell/FerrowellLog; do
    mkdir -p "$data$folder"
    chown 65534:65534 "$data$folder"
    chmod 2770 "$data$folder"
done
probe="$build/bin/tessaline_terminal_probe"
# A test port from the shared helper, reserved while the probe's input stays open.
coproc RESERVE { exec "$probe" --reserve-port; }
reserve_pid=$RESERVE_PID
read -r port <&"${RESERVE[0]}"
password="packaging-check"
printf '[Log]\r\nLogToFile=1\r\n' > "$data/Configurations.ini"
printf '[Connection_1]\r\nActive=1\r\nType=3\r\nPort=%s\r\nTimeout=10\r\nTries=1\r\nPassword=%s\r\nPermissions=0\r\nPermissions_Details=\r\n' \
    "$port" "$("$probe" --scramble "$password")" > "$data/Connections.ini"
printf '[Product_1]\r\nCode=NV\r\nPath=%s\r\n' "$data/Terminals" > "$data/Products.ini"
chown 65534:65534 "$data"/*.ini
chmod 0660 "$data"/*.ini
before="$(cd "$run_prog" && find . -printf '%p %l %u %m\n' | sort)"
# Started directly (no function, no subshell): $! is the engine itself.
setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "umask 007; cd /; exec '$run_prog/TessalineEngine'" \
    </dev/null >"$work/engine.out" 2>&1 &
engine_pid=$!
answered=""
# The engine starts at the pace of the machine's whole load: up to 300 s, less when it ends.
started_at=$SECONDS
while [ $((SECONDS - started_at)) -lt 300 ]; do
    if "$probe" "$port" "$password" >"$work/probe.out" 2>&1; then
        answered=yes
        break
    fi
    kill -0 "$engine_pid" 2>/dev/null || break
    sleep 0.2
done
check "the engine answers HELLO and an identification: $(cat "$work/probe.out") $(cat "$work/engine.out")" test -n "$answered"
for file in TessalineStatus.sdf Log/LogDB.sdf MultiInstanceLock.txt; do
    check "the engine wrote $file in the data folder" test -s "$data/$file" -o -f "$data/$file"
    check "$file belongs to the engine's account and group" test "$(stat -c '%u %g' "$data/$file")" = "65534 65534"
done
check "the status database is group-writable, not world-readable" \
    test "$(( $(stat -c '0%a' "$data/TessalineStatus.sdf") & 0067 ))" -eq "$(( 0060 ))"
check "the engine's log text file" bash -c "ls '$data'/Log/Log_*.txt >/dev/null 2>&1"
check "the program folder is unchanged" test "$before" = "$(cd "$run_prog" && find . -printf '%p %l %u %m\n' | sort)"
check "the engine's account cannot change a program" bash -c "! setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'echo x >> \"$run_prog/TessalineEngine\"' 2>/dev/null"
check "the engine's account cannot add to the program folder" bash -c "! setpriv --reuid=65534 --regid=65534 --clear-groups touch '$run_prog/new' 2>/dev/null"
check "the engine's account cannot replace a link" bash -c "! setpriv --reuid=65534 --regid=65534 --clear-groups mv -f '$data/Configurations.ini' '$run_prog/Configurations.ini' 2>/dev/null"
kill -TERM "$engine_pid"
status=0
wait "$engine_pid" || status=$?
engine_pid=""
check "the engine stops cleanly on SIGTERM (status $status)" test "$status" -eq 0

if [ "$failures" -ne 0 ]; then
    echo "$failures packaging check(s) failed" >&2
    exit 1
fi
echo "packaging checks passed"
