#!/usr/bin/env bash
# two_users_test.sh ORVALIS_BINARY
# Two users (two user ids, one network namespace, one display) each run a copy of the program
# at once; a second start by one of them ends at once, leaving both running. The copy sits in
# a folder that neither may write, as a system-wide install does, so each keeps the totals
# in a ~/.config/orvalis/ of their own, which the program makes with mode 0700.
# Runs as root in a network namespace of its own (in-netns.sh).
set -euo pipefail
binary=$1
for tool in Xvfb xdotool setpriv; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
source "$(dirname "$0")/users.sh"
users_session_start
mkdir -m 0755 "$work/bin"
install -m 0755 "$binary" "$work/bin/orvalis"
# The modules beside it, as a copy for all users keeps them.
install -m 0644 "$(dirname "$binary")/orvalis-window.so" "$(dirname "$binary")/orvalis-metrics.so" \
  "$work/bin/"

users_add ann
users_add bob
as_user "$ann" "$work/bin/orvalis" >"$work/ann.log" 2>&1 &
ann_pid=$!
wait_for 15 has_windows 1 || fail "the first user's copy shows no window"
as_user "$bob" "$work/bin/orvalis" >"$work/bob.log" 2>&1 &
bob_pid=$!
wait_for 15 has_windows 2 || fail "the second user's copy shows no window: $(window_count) window(s)"
kill -0 "$ann_pid" && kill -0 "$bob_pid" || fail "a copy ended"
echo "ok: two users each run a copy at once"

start=$(date +%s%N)
as_user "$ann" "$work/bin/orvalis" >"$work/second.out" 2>&1 &
second=$!
ends_within "$second" 5 || fail "the first user's second start still runs after 5 s"
status=0
wait "$second" || status=$?
took=$((($(date +%s%N) - start) / 1000000))
[ "$status" -eq 0 ] || fail "the first user's second start ended with status $status"
[ "$(cat "$work/second.out")" = "orvalis: Orvalis already runs for this user; this start ends" ] \
  || fail "the second start printed: $(cat "$work/second.out")"
sleep 1
[ "$(window_count)" -eq 2 ] || fail "$(window_count) windows after the second start"
kill -0 "$ann_pid" && kill -0 "$bob_pid" || fail "a copy ended after the second start"
echo "ok: a second start by the same user ended at once ($took ms), both copies still run"

for who in ann bob; do
  id=${!who}
  pid_var=${who}_pid
  kill -TERM "${!pid_var}"
  ends_within "${!pid_var}" 10 || fail "$who's copy did not end after SIGTERM"
  wait "${!pid_var}" || fail "$who's copy ended with status $?"
  folder="$(users_home "$id")/.config/orvalis"
  [ -f "$folder/config.ini" ] || fail "no $folder/config.ini"
  [ "$(stat -c '%a %u' "$folder")" = "700 $id" ] \
    || fail "$folder is $(stat -c '%a %u' "$folder"), not 700 and the user's"
  [ "$(stat -c %u "$folder/config.ini")" = "$id" ] || fail "$folder/config.ini is not the user's"
  [ -n "$(setting "$folder/config.ini" TotalDownload)" ] || fail "no totals in $folder/config.ini"
done
[ ! -e "$work/bin/config.ini" ] || fail "a settings file was written beside the program"
echo "ok: each user's totals are in their own ~/.config/orvalis/ (mode 0700)"

# Another user who takes a user's guard first (its name has no owner) stops nothing: the user's
# copy passes over that name, says so, and a second start of the user still ends at once.
users_add cid
as_user "$bob" python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind("\0Orvalis-" + sys.argv[1])
s.listen(8)
print("bound", flush=True)
time.sleep(120)' "$cid" >"$work/squatter.out" 2>&1 &
wait_for 10 grep -q bound "$work/squatter.out" || fail "the squatter did not bind: $(cat "$work/squatter.out")"
as_user "$cid" "$work/bin/orvalis" >"$work/cid.log" 2>&1 &
cid_pid=$!
wait_for 15 has_windows 1 || fail "a user whose guard another user took first shows no window"
grep -qxF "orvalis: another user (uid $bob) holds the name \"Orvalis-$cid\"; it is passed over" \
  "$work/cid.log" || fail "the start did not say whose name it passed over: $(cat "$work/cid.log")"
as_user "$cid" "$work/bin/orvalis" >"$work/cid-second.out" 2>&1 &
second=$!
ends_within "$second" 5 || fail "the second start of a user passed over a taken name still runs after 5 s"
grep -qxF "orvalis: Orvalis already runs for this user; this start ends" "$work/cid-second.out" \
  || fail "the second start printed: $(cat "$work/cid-second.out")"
kill -0 "$cid_pid" || fail "the copy ended after the second start"
kill -TERM "$cid_pid"
ends_within "$cid_pid" 10 || fail "the copy did not end after SIGTERM"
wait "$cid_pid" || fail "the copy ended with status $?"
echo "ok: a guard taken first by another user stops no start, and one copy per user still runs"
