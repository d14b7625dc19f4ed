#!/usr/bin/env bash
# screenshot.sh ORVALIS_BINARY FOLDER
# Pictures of the running program as a user sees it, to look at: in a network namespace of
# its own with a loopback and two veth links that carry real traffic, on a virtual display.
# Writes FOLDER/traffic-page.png, FOLDER/graphic-page.png (small quotas, so that both traces
# climb), FOLDER/history-page.png and history-months.png (the usage history over days of two
# months) and FOLDER/about-page.png. Run as root.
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
SQL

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
xdotool mousemove --window "$window" 257 16 click 1
sleep 1
import -window "$window" "$out/about-page.png"
echo "Pictures of the pages: $out/traffic-page.png $out/graphic-page.png" \
  "$out/history-page.png $out/history-months.png $out/about-page.png"
