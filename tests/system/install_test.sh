#!/usr/bin/env bash
# install_test.sh BUILD_FOLDER
# scripts/install-user.sh installs into a home of its own (a temporary folder): the program
# where its settings can be written, the icon, and a launcher whose Exec starts exactly the
# installed program. A second install keeps the settings file.
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A path with a blank and characters that the launcher must quote.
prefix="$home/my apps/\$orvalis's \"place\""
HOME="$home" XDG_DATA_HOME="$home/share" ORVALIS_PREFIX="$prefix" \
  "$root/scripts/install-user.sh" "$build" >/dev/null

[ -x "$prefix/orvalis" ] && [ -f "$prefix/orvalis-window.so" ] && [ -f "$prefix/orvalis-metrics.so" ] \
  || fail "no program installed"
[ -w "$prefix" ] || fail "its folder cannot be written"
id=org.orvalis.Orvalis
file "$home/share/icons/hicolor/128x128/apps/$id.png" | grep -q 'PNG image data, 128 x 128' \
  || fail "no 128-pixel icon"
launcher="$home/share/applications/$id.desktop"
grep -q "^Icon=$id$" "$launcher" || fail "the launcher names no icon"
grep -q '^Type=Application$' "$launcher" || fail "the launcher is no application"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$launcher" || fail "desktop-file-validate refuses the launcher"
fi

# What a desktop runs for the Exec line: string escapes undone, then the quoted argument.
exec_value=$(sed -n 's/^Exec=//p' "$launcher")
decoded=$(python3 - "$exec_value" <<'EOF'
import sys
value = sys.argv[1]
out, i = [], 0
while i < len(value):  # string-level escapes
    if value[i] == '\\' and i + 1 < len(value):
        out.append({'s': ' ', 'n': '\n', 't': '\t', 'r': '\r', '\\': '\\'}.get(value[i + 1], '\\' + value[i + 1]))
        i += 2
    else:
        out.append(value[i]); i += 1
value = ''.join(out)
assert value.startswith('"') and value.endswith('"'), value
inner, arg, i = value[1:-1], [], 0
while i < len(inner):  # the quoting rule of the Exec key
    if inner[i] == '\\':
        assert inner[i + 1] in '"`$\\', inner
        arg.append(inner[i + 1]); i += 2
    else:
        assert inner[i] not in '"`$', inner
        arg.append(inner[i]); i += 1
print(''.join(arg).replace('%%', '%'), end='')
EOF
)
[ "$decoded" = "$prefix/orvalis" ] || fail "the launcher runs '$decoded', not '$prefix/orvalis'"
echo "ok: installed for one user, with an icon and a launcher that runs it"

echo '[General]' >"$prefix/config.ini"
echo 'TotalUpload=12345' >>"$prefix/config.ini"
# What an install before the application's id left.
echo '[Desktop Entry]' >"$home/share/applications/orvalis.desktop"
cp "$home/share/icons/hicolor/128x128/apps/$id.png" "$home/share/icons/hicolor/128x128/apps/orvalis.png"
HOME="$home" XDG_DATA_HOME="$home/share" ORVALIS_PREFIX="$prefix" \
  "$root/scripts/install-user.sh" "$build" >/dev/null
grep -q '^TotalUpload=12345$' "$prefix/config.ini" || fail "a new install lost the settings"
echo "ok: installing again keeps the settings"
[ ! -e "$home/share/applications/orvalis.desktop" ] && [ ! -e "$home/share/icons/hicolor/128x128/apps/orvalis.png" ] \
  || fail "the launcher or icon of an earlier install stays beside the new ones"
echo "ok: the launcher and icon of an earlier install make way for the application's id"
