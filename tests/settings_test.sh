#!/bin/sh
# The kiosk's reader of its settings: a value means the same quoted or not, nothing in it is run,
# and a line it cannot read is said, its setting left at its default.
# Usage: settings_test.sh SETTINGS
settings=$1 failures=0
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
cat >"$dir/default" <<'END'
# a comment
SCREEN_HOURS=Mon..Fri 07:30-19:00
SHOW_HOURS="lunch Mon..Fri 11:30-14:00, evening Fri 18:00-23:00"
  SCREEN_ROTATE='left'
STATUS_DEST=$(touch DIR/ran)
SHOW_SOURCE="rsync://shows.example.org/hall/
TRUST_LOCAL_CLOCK=yes
a line of its own
END
sed -i "s|DIR|$dir|" "$dir/default"
for expected in "SCREEN_HOURS=Mon..Fri 07:30-19:00" "SCREEN_ROTATE=left" \
  "SHOW_HOURS=lunch Mon..Fri 11:30-14:00, evening Fri 18:00-23:00" \
  "STATUS_DEST=\$(touch $dir/ran)" "SHOW_SOURCE=" "TRUST_LOCAL_CLOCK=yes"; do
  got=$("$settings" "${expected%%=*}" "$dir/default")
  [ "$got" = "${expected#*=}" ] ||
    { echo "FAILED: ${expected%%=*} is [$got]"; failures=$((failures + 1)); }
done
said=$("$settings" --check "$dir/default" 2>&1 >/dev/null) &&
  { echo "FAILED: --check ends well"; failures=$((failures + 1)); }
[ "$(printf '%s\n' "$said" | grep -c 'line [68], cannot be read')" = 2 ] ||
  { echo "FAILED: the two lines it cannot read not said: $said"; failures=$((failures + 1)); }
[ ! -e "$dir/ran" ] || { echo "FAILED: a value was run"; failures=$((failures + 1)); }
echo "$failures failure(s)"
[ $failures = 0 ]
