#!/usr/bin/env bash
# Starts PROGRAM on this display and checks that its window comes up with the class APP_ID and
# the title TITLE, which desktops match with the desktop entry and its icon.
#
#   window_class.sh PROGRAM APP_ID TITLE
set -euo pipefail
program=$1 app_id=$2 title=$3
"$program" >/dev/null 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
window=$(timeout 30 xdotool search --sync --onlyvisible --classname "^${app_id//./\\.}\$" | sed -n 1p) ||
  { echo "no window of the class $app_id" >&2; exit 1; }
name=$(xdotool getwindowname "$window")
[ "$name" = "$title" ] || { echo "the window of the class $app_id is titled $name" >&2; exit 1; }
