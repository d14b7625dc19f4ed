#!/usr/bin/env bash
# package_test.sh BUILD_FOLDER VERSION
# The Debian package, made by cpack from the build folder: named orvalis_VERSION_amd64.deb,
# with its fields, and no error from lintian. Then installed on this machine with apt-get: an
# unprivileged user starts /usr/bin/orvalis from the menu (the desktop entry's command) on a
# virtual display, it counts some traffic and is closed, and the totals are in that user's
# ~/.config/orvalis/config.ini. Removed with apt-get, none of its files is left, and the
# user's settings stay.
# Runs as root in a network namespace of its own (in-netns.sh). Changes the machine's
# packages for a while, so the suite runs it once (in the plain build); it always removes
# what it installed.
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
for tool in cpack dpkg-deb dpkg-shlibdeps fakeroot lintian apt-get Xvfb xdotool setpriv ping; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
if dpkg-query -W -f='${Status}' orvalis 2>/dev/null | grep -q 'install ok installed'; then
  echo "skipped: this machine has an orvalis package installed; the test leaves it alone"
  exit 77
fi
source "$(dirname "$0")/users.sh"
users_session_start

# The package, made as a release is made.
mkdir -m 0755 "$work/package"
(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) || fail "cpack failed"
deb="$work/package/orvalis_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$work/package")"
chmod 0644 "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = orvalis ] && [ "$(field Version)" = "$version" ] \
  && [ "$(field Architecture)" = amd64 ] || fail "wrong name, version or architecture"
[ "$(field Section)" = net ] || fail "section '$(field Section)'"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "maintainer '$(field Maintainer)'"
for library in libqt6core6 libqt6gui6 libqt6widgets6 libc6; do
  [[ ",$(field Depends | tr -d ' ')," == *",$library("* ]] \
    || fail "Depends names no versioned $library: $(field Depends)"
done
# Qt SQL's SQLite driver is a plugin that no linked library names, yet the history needs it.
[[ ",$(field Depends | tr -d ' ')," == *",libqt6sql6-sqlite,"* ]] \
  || fail "Depends names no libqt6sql6-sqlite: $(field Depends)"
[ "$(field Description | wc -l)" -ge 3 ] || fail "no long description"
echo "ok: $(basename "$deb"), Depends: $(field Depends)"

# lintian's own notice about root is no finding.
lintian --fail-on error "$deb" >"$work/lintian.out" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.out" || true
[ "${lintian_status:-0}" -eq 0 ] || fail "lintian reports errors"
echo "ok: lintian reports no error"

# Installed as a user installs it. From here on the machine's packages are changed: the
# clean-up removes the package whatever happens.
remove_package() {
  if dpkg-query -W -f='${Status}' orvalis 2>/dev/null | grep -q 'install ok installed'; then
    DEBIAN_FRONTEND=noninteractive apt-get remove -y -q -o DPkg::Lock::Timeout=120 orvalis \
      >/dev/null 2>&1 || dpkg --purge orvalis >/dev/null 2>&1 || true
  fi
}
users_cleanup=remove_package
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  -o DPkg::Lock::Timeout=120 "$deb" >"$work/apt-install.log" 2>&1 || fail "apt-get install failed"
dpkg-query -L orvalis | sort >"$work/files"
module=/usr/lib/x86_64-linux-gnu/orvalis/orvalis-window.so
for path in /usr/bin/orvalis "$module" /usr/lib/x86_64-linux-gnu/orvalis/orvalis-metrics.so \
  /usr/share/applications/org.orvalis.Orvalis.desktop \
  /usr/share/man/man1/orvalis.1.gz /usr/share/doc/orvalis/copyright; do
  grep -qx "$path" "$work/files" || fail "the package has no $path"
done
echo "ok: installed with apt-get"

users_add ann
home=$(users_home "$ann")
# What a menu runs: the desktop entry's command, found on the user's PATH.
command=$(sed -n 's/^Exec=//p' /usr/share/applications/org.orvalis.Orvalis.desktop)
[ "$command" = orvalis ] || fail "the desktop entry runs '$command'"
[ "$(as_user "$ann" sh -c 'command -v orvalis')" = /usr/bin/orvalis ] \
  || fail "the user's shell does not find /usr/bin/orvalis"
[ "$(as_user "$ann" orvalis --version)" = "orvalis $version" ] || fail "orvalis --version"
echo "ok: the user's shell runs orvalis"

as_user "$ann" sh -c "exec $command" >"$work/orvalis.log" 2>&1 &
orvalis=$!
wait_for 15 has_windows 1 || fail "the installed program shows no window"
# The window is the installed module, not one that the build left behind.
grep -q " $module\$" "/proc/$(pgrep -U "$ann" -x orvalis)/maps" \
  || fail "the program has not loaded $module"
sleep 2 # the first poll, which meets the adapters, comes a second after the start
# 40 echo requests of 1000 octets, each answered: at least 80,000 octets each way.
ping -q -c 40 -i 0.02 -s 1000 127.0.0.1 >/dev/null
sleep 2.5 # a poll to count them, and a scope step to carry them into the totals
kill -TERM "$orvalis"
ends_within "$orvalis" 10 || fail "the program did not end after SIGTERM"
wait "$orvalis" || fail "the program ended with status $?"
settings="$home/.config/orvalis/config.ini"
[ -f "$settings" ] || fail "no $settings"
at_least "$(setting "$settings" TotalDownload)" 80000 \
  || fail "TotalDownload=$(setting "$settings" TotalDownload) in $settings"
at_least "$(setting "$settings" TotalUpload)" 80000 \
  || fail "TotalUpload=$(setting "$settings" TotalUpload) in $settings"
[ "$(stat -c '%a %u' "$home/.config/orvalis")" = "700 $ann" ] \
  || fail "~/.config/orvalis is $(stat -c '%a %u' "$home/.config/orvalis")"
[ ! -e /usr/bin/config.ini ] || fail "a settings file in /usr/bin"
# The history, which needs the SQLite driver that the package depends on.
(as_user "$ann" orvalis --report days --format csv) >"$work/report.csv" 2>"$work/report.err" \
  || fail "orvalis --report: $(cat "$work/report.err")"
grep -q ',lo,' "$work/report.csv" || fail "the report has no row of lo: $(cat "$work/report.csv")"
echo "ok: started from the menu by a user, its totals in ~/.config/orvalis/config.ini:" \
  "TotalDownload=$(setting "$settings" TotalDownload) TotalUpload=$(setting "$settings" TotalUpload)"

DEBIAN_FRONTEND=noninteractive apt-get remove -y -q -o DPkg::Lock::Timeout=120 orvalis \
  >"$work/apt-remove.log" 2>&1 || fail "apt-get remove failed"
if dpkg-query -W -f='${Status}' orvalis 2>/dev/null | grep -q 'install ok installed'; then
  fail "still installed after apt-get remove"
fi
left=()
while read -r path; do
  # The folders that other packages share stay; a file, a link or the package's own folder
  # must go.
  if [ -e "$path" ] || [ -L "$path" ]; then
    if [ ! -d "$path" ] || [ "$path" = /usr/share/doc/orvalis ]; then
      left+=("$path")
    fi
  fi
done <"$work/files"
[ ${#left[@]} -eq 0 ] || fail "left after apt-get remove: ${left[*]}"
[ -f "$settings" ] || fail "the removal took the user's settings"
echo "ok: apt-get remove leaves none of the package's $(wc -l <"$work/files") paths;" \
  "the user's settings stay"
