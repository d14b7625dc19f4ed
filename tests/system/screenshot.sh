#!/usr/bin/env bash
# screenshot.sh ORVALIS_BINARY FOLDER
# Pictures of the running program as a user sees it, to look at: in a network namespace of
# its own with a loopback and two veth links that carry real traffic, on a virtual display.
# Writes FOLDER/traffic-page.png, FOLDER/graphic-page.png (small quotas, so that both traces
# climb), FOLDER/history-page.png and history-months.png (the usage history over days of two
# months), FOLDER/applications-page.png (this month's applications, one of them named by its
# desktop file and one moving data now) and FOLDER/about-page.png. Run as root.
set -euo pipefail
binary=$(realpath "$1")
out=$(realpath -m "$2")
mkdir -p "$out"

if [ "${ORVALIS_IN_NETNS:-0}" != 1 ]; then
  exec env ORVALIS_IN_NETNS=1 unshare -n -- "$0" "$@"
fi
source "$(dirname "$0")/desktop-session.sh"

ip link set lo up
# The far ends live in a second namespace, held by a sleeping process, so that what is sent
# really crosses the links.
unshare -n sleep 120 &
peer=$!
sleep 0.2
for n in 1 2; do
  ip link add "veth$n" type veth peer name "peer$n"
  ip link set "peer$n" netns "$peer"
  ip link set "veth$n" address "02:00:5e:10:00:0$n"
  ip addr add "10.$n.0.1/24" dev "veth$n"
  ip link set "veth$n" up
  nsenter -t "$peer" -n ip addr add "10.$n.0.2/24" dev "peer$n"
  nsenter -t "$peer" -n ip link set "peer$n" up
done
ip link set veth1 alias "uplink to the lab switch"
nsenter -t "$peer" -n ip link set lo up

orvalis_session_start
# A steady flow on the loopback, the adapter shown first, and some on each link.
ping -q -i 0.05 -s 1400 127.0.0.1 >/dev/null 2>&1 &
ping -q -i 0.2 -s 1400 10.1.0.2 >/dev/null 2>&1 &
ping -q -i 0.5 -s 200 10.2.0.2 >/dev/null 2>&1 &

# Quotas of 1 and 2 Mo, so that the traces climb while one looks.
orvalis_settings AutoExec=0 Top=0 Left=0 UpMax=1 DownMax=2 cmbUpValue=0 cmbDownValue=0

# A first run makes the usage history; nine earlier days and the last six days of the
# previous month are then added with sqlite3, each month the sum of its days as the store keeps
# them. Today's row is the runs' own traffic.
orvalis_start
wait_for orvalis_main_window || fail "no window"
sleep 1.5
kill -TERM "$orvalis"
wait "$orvalis" || fail "the first run ended with status $?"
sqlite3 "$work/bin/usage.sqlite" <<'SQL' || fail "the history could not be seeded"
INSERT INTO interface (name) VALUES ('lo'), ('veth1'), ('veth2') ON CONFLICT (name) DO NOTHING;
WITH RECURSIVE back(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM back WHERE k < 9),
days(date, k) AS (
  SELECT CAST(strftime('%Y%m%d', 'now', 'localtime', '-' || k || ' days') AS INTEGER), k
  FROM back
  UNION
  SELECT CAST(strftime('%Y%m%d', 'now', 'localtime', 'start of month', '-' || k || ' days')
              AS INTEGER), k + 9
  FROM back WHERE k <= 6)
INSERT INTO day (date, interface, rx, tx)
SELECT days.date, interface.id,
       CASE interface.name WHEN 'veth1' THEN 180000000 + (days.k * 7919 % 23) * 61000000
                           WHEN 'veth2' THEN 20000000 + (days.k * 104729 % 17) * 9000000
                           ELSE 4000000 + days.k * 100000 END,
       CASE interface.name WHEN 'veth1' THEN 30000000 + (days.k * 15485863 % 13) * 11000000
                           WHEN 'veth2' THEN 5000000 + (days.k * 32452843 % 11) * 2500000
                           ELSE 4000000 + days.k * 100000 END
FROM days, interface WHERE interface.name IN ('lo', 'veth1', 'veth2')
ON CONFLICT (date, interface) DO NOTHING;
DELETE FROM month;
INSERT INTO month (date, interface, rx, tx)
SELECT date / 100, interface, SUM(rx), SUM(tx) FROM day GROUP BY date / 100, interface;
INSERT INTO application (key, name) VALUES ('org.example.Browser', 'Web Browser'),
  ('org.example.Mail', 'Mail'), ('service:NetworkManager.service', 'NetworkManager.service'),
  ('program:rsync', 'rsync'), ('', 'Other') ON CONFLICT (key) DO NOTHING;
INSERT INTO app_day (date, application, rx, tx)
SELECT CAST(strftime('%Y%m%d', 'now', 'localtime', 'start of month') AS INTEGER), id,
       CASE key WHEN 'org.example.Browser' THEN 1234567890 WHEN 'org.example.Mail' THEN 45678901
                WHEN 'program:rsync' THEN 987654 WHEN '' THEN 98765432 ELSE 123456 END,
       CASE key WHEN 'org.example.Browser' THEN 98765432 WHEN 'org.example.Mail' THEN 3456789
                WHEN 'program:rsync' THEN 3456789012 WHEN '' THEN 8765432 ELSE 65432 END
FROM application WHERE true ON CONFLICT (date, application) DO NOTHING;
INSERT INTO app_month (date, application, rx, tx)
SELECT date / 100, application, SUM(rx), SUM(tx) FROM app_day WHERE true GROUP BY date / 100, application
ON CONFLICT (date, application) DO NOTHING;
SQL
# The browser's desktop file names it; a download runs from a scope named after it, so that the
# page shows its rate now.
mkdir -p "$work/data/applications"
printf '[Desktop Entry]\nType=Application\nName=Web Browser\nIcon=web-browser\nExec=true\n' \
  >"$work/data/applications/org.example.Browser.desktop"
export XDG_DATA_HOME="$work/data"
nsenter -t "$peer" -n python3 -m http.server --bind 10.1.0.2 8000 --directory /usr/share/doc \
  >/dev/null 2>&1 &
cgroups=$(awk '$9 == "cgroup2" { print $5; exit }' /proc/self/mountinfo)
scope="$cgroups/app-gnome-org.example.Browser-4242.scope"
if [ -n "$cgroups" ] && mkdir -p "$scope" 2>/dev/null; then
  (
    echo "$BASHPID" >"$scope/cgroup.procs"
    sleep 1
    for _ in $(seq 60); do
      python3 -c 'import urllib.request, time
for _ in range(40):
    urllib.request.urlopen("http://10.1.0.2:8000/").read(); time.sleep(0.05)' || true
    done
  ) >/dev/null 2>&1 &
  download=$!
fi

orvalis_start
wait_for orvalis_main_window || fail "no window"
window=$(orvalis_main_window)
sleep "${ORVALIS_SHOT_DELAY:-5}"
import -window "$window" "$out/traffic-page.png"

# The page tabs sit along the window's top edge: "Graphic Monitor" is the second.
xdotool mousemove --window "$window" 130 16 click 1
sleep 6
import -window "$window" "$out/graphic-page.png"
xdotool mousemove --window "$window" 203 16 click 1
sleep 2
import -window "$window" "$out/history-page.png"
# The Periods list: opened, then "Months" below "Days".
xdotool mousemove --window "$window" 265 43 click 1
sleep 0.5
xdotool key Down Return
sleep 1
import -window "$window" "$out/history-months.png"
xdotool mousemove --window "$window" 270 16 click 1
sleep 1
# The span list: opened, then "This month" below "Today".
xdotool mousemove --window "$window" 111 43 click 1
sleep 0.5
xdotool key Down Return
sleep 2
import -window "$window" "$out/applications-page.png"
xdotool mousemove --window "$window" 335 16 click 1
sleep 1
import -window "$window" "$out/about-page.png"
if [ -n "${download:-}" ]; then
  kill "$download" 2>/dev/null || true
  wait "$download" 2>/dev/null || true
  pkill -f 'urllib.request' 2>/dev/null || true
  sleep 0.2
  rmdir "$scope" 2>/dev/null || true
fi
echo "Pictures of the pages: $out/traffic-page.png $out/graphic-page.png" \
  "$out/history-page.png $out/history-months.png $out/applications-page.png" \
  "$out/about-page.png"
