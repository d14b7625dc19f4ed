#!/usr/bin/env bash
# check-layers.sh PROGRAM...: fails when a program loads Qt Gui or Qt Widgets.
set -euo pipefail
status=0
for program in "$@"; do
  if ldd "$program" | grep -E 'libQt6(Gui|Widgets)\.so'; then
    echo "FAIL: $(basename "$program") loads a widget library"
    status=1
  else
    echo "ok: $(basename "$program") loads no widget library"
  fi
done
exit $status
