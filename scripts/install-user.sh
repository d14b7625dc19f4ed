#!/usr/bin/env bash
# install-user.sh [BUILD_FOLDER]
# Installs Orvalis for the user who runs it, into folders that user owns, and offers it in
# the desktop's menu:
#   ~/.local/opt/orvalis/orvalis        the program; its settings file config.ini goes beside
#                                       it, so this folder stays the user's and writable
#   ~/.local/opt/orvalis/orvalis-window.so    its window, which the program loads to show it
#   ~/.local/opt/orvalis/orvalis-metrics.so   its metrics endpoint, loaded only to serve metrics
#   ~/.local/share/icons/hicolor/.../org.orvalis.Orvalis.png    its icon
#   ~/.local/share/applications/org.orvalis.Orvalis.desktop     its launcher
# under the application's id, as the package installs them: where both are installed, the
# user's launcher takes the place of the system's in the menu.
# BUILD_FOLDER holds a build of orvalis, its modules and orvalis-launcher; without it,
# a release build is made first (as ./run makes it). ORVALIS_PREFIX replaces ~/.local/opt/orvalis.
# A settings file already installed is kept. Nothing is installed for other users.
set -euo pipefail
source "$(dirname "$0")/common.sh"

if [ $# -ge 1 ]; then
  build=$(cd "$1" && pwd)
else
  orvalis_install_packages "${ORVALIS_PACKAGES[@]}"
  build="$ORVALIS_ROOT/build/release"
  orvalis_build "$build" -DCMAKE_BUILD_TYPE=Release -DORVALIS_BUILD_TESTS=OFF
fi
for file in orvalis orvalis-window.so orvalis-metrics.so orvalis-launcher; do
  [ -f "$build/$file" ] || { echo "No $file in $build: build it first." >&2; exit 1; }
done

data=${XDG_DATA_HOME:-$HOME/.local/share}
prefix=${ORVALIS_PREFIX:-$HOME/.local/opt/orvalis}
icons="$data/icons/hicolor"
mkdir -p "$prefix" "$data/applications"

# Through a temporary name, so that a running copy is never overwritten in place. The
# modules first: the program loads them from its own folder.
for module in orvalis-window.so orvalis-metrics.so; do
  install -m 0644 "$build/$module" "$prefix/.$module.new"
  mv -f "$prefix/.$module.new" "$prefix/$module"
done
install -m 0755 "$build/orvalis" "$prefix/.orvalis.new"
mv -f "$prefix/.orvalis.new" "$prefix/orvalis"

id=org.orvalis.Orvalis
for size in 48 128; do
  mkdir -p "$icons/${size}x${size}/apps"
  "$build/orvalis-launcher" --icon "$icons/${size}x${size}/apps/$id.png" "$size"
  # The name that earlier installs gave it.
  rm -f "$icons/${size}x${size}/apps/orvalis.png"
done

launcher="$data/applications/$id.desktop"
"$build/orvalis-launcher" --desktop-entry "$prefix/orvalis" "$id" >"$launcher.new"
chmod 0644 "$launcher.new"
mv -f "$launcher.new" "$launcher"
rm -f "$data/applications/orvalis.desktop"
command -v update-desktop-database >/dev/null && update-desktop-database "$data/applications" 2>/dev/null || true

echo "Installed $prefix/orvalis"
echo "Launcher: $launcher"
