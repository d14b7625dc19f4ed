#!/usr/bin/env bash
# install_tree_test.sh BUILD_FOLDER VERSION
# `cmake --install` to a prefix of its own (a temporary folder) puts exactly the expected
# files in place, with their modes; the desktop entry passes desktop-file-validate, the
# AppStream file `appstreamcli validate --no-net`, the manual page renders without a warning;
# the icons are the sizes their folders say; and the AppStream release, the Debian changelog
# and the manual page name the build's version. Needs no root.
set -euo pipefail
build=$1
version=$2
for tool in desktop-file-validate appstreamcli man file python3; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

out=$(cmake --install "$build" --prefix "$prefix" 2>&1) || fail "cmake --install: $out"

id=org.orvalis.Orvalis
expected="755 bin/orvalis
644 lib/x86_64-linux-gnu/orvalis/orvalis-metrics.so
644 lib/x86_64-linux-gnu/orvalis/orvalis-window.so
644 share/applications/$id.desktop
644 share/doc/orvalis/README.md
644 share/doc/orvalis/changelog.gz
644 share/doc/orvalis/copyright
644 share/icons/hicolor/128x128/apps/$id.png
644 share/icons/hicolor/16x16/apps/$id.png
644 share/icons/hicolor/22x22/apps/$id.png
644 share/icons/hicolor/24x24/apps/$id.png
644 share/icons/hicolor/256x256/apps/$id.png
644 share/icons/hicolor/32x32/apps/$id.png
644 share/icons/hicolor/48x48/apps/$id.png
644 share/icons/hicolor/64x64/apps/$id.png
644 share/icons/hicolor/scalable/apps/$id.svg
644 share/man/man1/orvalis.1.gz
644 share/metainfo/$id.metainfo.xml"
installed=$(cd "$prefix" && find . ! -type d -printf '%m %P\n' | LC_ALL=C sort -k2)
[ "$installed" = "$expected" ] || fail "installed:
$installed
expected:
$expected"
echo "ok: cmake --install puts the $(echo "$expected" | wc -l) expected files in place"

desktop-file-validate "$prefix/share/applications/$id.desktop" || fail "desktop-file-validate"
grep -qx "Icon=$id" "$prefix/share/applications/$id.desktop" || fail "the desktop entry's icon"
echo "ok: desktop-file-validate passes"

appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml" \
  || fail "appstreamcli validate --no-net"
echo "ok: appstreamcli validate --no-net passes"

for png in "$prefix"/share/icons/hicolor/*x*/apps/$id.png; do
  size=$(basename "$(dirname "$(dirname "$png")")")
  file "$png" | grep -q "PNG image data, ${size/x/ x }," || fail "$png is $(file -b "$png")"
done
python3 -c 'import sys, xml.etree.ElementTree as t; r = t.parse(sys.argv[1]).getroot(); sys.exit(r.tag != "{http://www.w3.org/2000/svg}svg")' \
  "$prefix/share/icons/hicolor/scalable/apps/$id.svg" || fail "the scalable icon is no SVG"
echo "ok: the icons are the sizes their folders name"

# groff's warnings, as lintian would show them.
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/orvalis.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the manual page: $warnings"
page=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$prefix/share/man/man1/orvalis.1.gz" 2>/dev/null)
for section in NAME SYNOPSIS OPTIONS FILES ENVIRONMENT SIGNALS "EXIT STATUS"; do
  grep -qx "$section" <<<"$page" || fail "the manual page has no $section"
done
echo "ok: the manual page renders without a warning"

release=$(python3 -c 'import sys, xml.etree.ElementTree as t; print(t.parse(sys.argv[1]).getroot().find("releases/release").get("version"))' \
  "$prefix/share/metainfo/$id.metainfo.xml")
changelog=$(zcat "$prefix/share/doc/orvalis/changelog.gz" | sed -n '1s/^orvalis (\([^)]*\)).*/\1/p')
manual=$(zcat "$prefix/share/man/man1/orvalis.1.gz" | sed -n 's/^\.TH .*"Orvalis \([^"]*\)".*/\1/p')
[ "$release" = "$version" ] && [ "$changelog" = "$version" ] && [ "$manual" = "$version" ] \
  || fail "version $version, but AppStream's newest release $release, the changelog's" \
    "$changelog, the manual page's $manual"
echo "ok: the AppStream release, the changelog and the manual page name version $version"

date=$(python3 -c 'import sys, xml.etree.ElementTree as t; print(t.parse(sys.argv[1]).getroot().find("releases/release").get("date"))' \
  "$prefix/share/metainfo/$id.metainfo.xml")
changelog_date=$(date -u -d "$(zcat "$prefix/share/doc/orvalis/changelog.gz" | sed -n '0,/^ -- /s/^ -- .*>  //p')" +%F)
[ "$date" = "$changelog_date" ] || fail "AppStream's newest release is dated $date, the changelog's $changelog_date"
echo "ok: the AppStream release is dated as the changelog's newest entry, $date"

# An installed program loads its window only from its own install: no path of the build
# folder is compiled into it, and without the installed module it says so and ends, whatever
# the build folder or the current folder hold.
# (Debug information names the sources' folders, which is no path the program uses.)
strip --strip-debug -o "$prefix/stripped" "$prefix/bin/orvalis"
if grep -qF "$(cd "$build" && pwd)" "$prefix/stripped"; then
  fail "the installed program names the build folder $build"
fi
rm "$prefix/lib/x86_64-linux-gnu/orvalis/orvalis-window.so"
status=0
out=$(cd "$build" && env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen \
  timeout 10 "$prefix/bin/orvalis" 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "without its module the installed program ended with status $status: $out"
[[ "$out" == "orvalis: the window cannot be loaded: none of $prefix/bin/orvalis-window.so, $prefix/lib/x86_64-linux-gnu/orvalis/orvalis-window.so is there" ]] \
  || fail "without its module the installed program said: $out"
echo "ok: without its installed module the program says so and ends, loading nothing from elsewhere"
