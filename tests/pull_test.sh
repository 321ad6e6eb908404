#!/bin/sh
# The kiosk's pull, as its user, from an rsync daemon that rsync itself starts for each
# connection (RSYNC_CONNECT_PROG): no port, no network. What it makes ready is looked at; the
# part as root (pull --take) is not run here, as it needs root and the kiosk's user.
# Usage: pull_test.sh PULL DEMO_SET TOOLS
# The conditions below are quoted, for expect to evaluate.
# shellcheck disable=SC2016,SC2034,SC2317
set -u
pull=$1 demo=$2 tools=$3
command -v rsync >/dev/null || { echo "no rsync: skipped"; exit 77; }
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
home=$dir/home ready=$dir/home/pull/ready src=$dir/src failures=0
# expect WHAT CONDITION: the condition, a line of shell, said to be met or not.
expect() {
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
# show FOLDER PICTURE...: a show of those pictures of the demo set.
show() {
  mkdir -p "$1/images" "$1/music" && cp "$demo/music/dunk.mp3" "$1/music/" || exit 1
  to=$1
  shift
  for picture; do cp "$demo/images/$picture.bmp" "$to/images/" || exit 1; done
}
# The pull's lines to the journal, one a line, in $dir/said.
run() {
  SHOWREEL_KIOSK_HOME=$home SHOWREEL_LIBEXEC=$tools RUNTIME_DIRECTORY=$dir \
    SHOW_SOURCE=rsync://localhost/shows/ sh "$pull" 2>"$dir/said" ||
    expect "the pull ends well" false
  cat "$dir/said"
}
lines() { [ "$(wc -l <"$dir/said")" -eq "$1" ] && grep -q -- "$2" "$dir/said"; }

show "$src" 2006_009.jpg 2006_001.jpg bird
show "$src/shows/lunch" 2006_004.jpg
show "$src/shows/evening" bird
echo "Welcome to the show source; mind the step" >"$dir/motd"
# As the test's user: one not root cannot name it (the daemon then fails to set its groups).
[ "$(id -u)" != 0 ] || printf 'uid = 0\ngid = 0\n' >"$dir/rsyncd.conf"
cat >>"$dir/rsyncd.conf" <<EOF
use chroot = no
log file = $dir/rsyncd.log
motd file = $dir/motd
[shows]
path = $src
EOF
# Each connection counted; at the one given in $dir/grow, a picture grows past every cap; at
# the one in $dir/fail, no answer.
cat >"$dir/serve" <<EOF
n=\$((\$(cat "$dir/count" 2>/dev/null || echo 0) + 1))
echo \$n >"$dir/count"
[ "\$n" != "\$(cat "$dir/grow" 2>/dev/null)" ] || truncate -s 300M "$src/images/2006_001.jpg.bmp"
[ "\$n" != "\$(cat "$dir/fail" 2>/dev/null)" ] || exit 1
exec rsync --daemon --config="$dir/rsyncd.conf"
EOF
export RSYNC_CONNECT_PROG="sh $dir/serve"

expect "the daemon says its message of the day" \
  'rsync --list-only rsync://localhost/shows/ | grep -q "^Welcome to the show source"'
run
expect "a show from a daemon with a message of the day: ready, nothing said" \
  'cmp -s "$src/images/bird.bmp" "$ready/show/images/bird.bmp" && [ ! -s "$dir/said" ]'
expect "... its named shows ready, their names listed" \
  '[ -d "$ready/shows.lunch/images" ] && [ "$(cat "$ready/names")" = "$(printf "evening\nlunch")" ]'

# The source changes between the listing and the transfer: a picture too big is passed over,
# and rsync ends well all the same.
touch -d 2001-01-01 "$src/images/2006_009.jpg.bmp"
echo 0 >"$dir/count" && echo 2 >"$dir/grow"
run
expect "a picture grown past the caps during the transfer: refused in one line" \
  'lines 1 "images/2006_001.jpg.bmp did not arrive as listed"'
expect "... nothing left in work/" '[ -z "$(ls -A "$home/pull/work")" ]'
expect "... the show ready before kept whole" \
  'cmp -s "$demo/images/2006_001.jpg.bmp" "$ready/show/images/2006_001.jpg.bmp"'
run
expect "listed over the cap: refused in one line naming the cap" \
  'lines 1 "images/2006_001.jpg.bmp is over 67108864 bytes"'
expect "... nothing left in work/, the show ready before kept whole" \
  '[ -z "$(ls -A "$home/pull/work")" ] &&
     cmp -s "$demo/images/2006_001.jpg.bmp" "$ready/show/images/2006_001.jpg.bmp"'
run
expect "... and not said again" '[ ! -s "$dir/said" ]'

cp "$demo/images/2006_001.jpg.bmp" "$src/images/"
rm -r "$src/shows/evening"
run
expect "a named show gone from the source: no longer listed nor ready" \
  '[ "$(cat "$ready/names")" = lunch ] && [ ! -e "$ready/shows.evening" ]'
expect "... the others ready" '[ -d "$ready/show/images" ] && [ -d "$ready/shows.lunch/images" ]'

# No answer after the default show's listing: the named shows as they were.
echo 0 >"$dir/count" && echo 2 >"$dir/fail"
run
expect "the source's shows/ unread: the named shows listed and ready as they were" \
  '[ "$(cat "$ready/names")" = lunch ] && [ -d "$ready/shows.lunch/images" ]'
exit $((failures > 0))
