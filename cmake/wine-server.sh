#!/usr/bin/env bash
# The Wine side of the Windows test run: `start` makes the build's Wine prefix
# and keeps one Wine server up for it, `stop` stops that server (and with it
# the prefix's background programs). ctest runs them as the setup and the
# cleanup of every test that runs under Wine.
# Use: wine-server.sh start|stop <wine loader> <wineserver> <prefix>
set -euo pipefail
action=$1 wine=$2 wineserver=$3
export WINEPREFIX=$4 WINEDEBUG=-all
# Everything Wine prints goes here: the prefix's background programs outlive
# this script, and must not hold ctest's output pipe open.
log=$WINEPREFIX.log

stop_server() {
  [ -d "$WINEPREFIX" ] || return 0
  "$wineserver" -k > /dev/null 2>&1 || true
  "$wineserver" -w
}

case $action in
start)
  # Without its preloader Wine maps its own fixed areas only after the Linux
  # loader has placed the heap, at a random address: now and then the two
  # collide and a program fails to start ("failed to map the shared user
  # data"). A test run starts about a thousand programs, so it fails at random.
  if [ ! -x "$wine-preloader" ]; then
    echo "$wine-preloader not found: install Wine's preloader (Debian: wine64-preloader)"
    exit 1
  fi
  # A server left by an interrupted run of this build would otherwise stop
  # when it next falls idle, under the tests.
  stop_server
  mkdir -p "$WINEPREFIX"
  # Persistent: a server that exits once its last program has ended is still
  # shutting down when the next test starts its first, and that start can fail.
  "$wineserver" -p < /dev/null > "$log" 2>&1
  # Made once, here: tests that each made it on first use raced one another.
  if ! "$wine" wineboot --init < /dev/null >> "$log" 2>&1; then
    echo "wineboot --init failed for $WINEPREFIX:"
    cat "$log"
    stop_server
    exit 1
  fi
  echo "Wine prefix $WINEPREFIX ready, its server up until the cleanup"
  ;;
stop)
  stop_server
  echo "Wine server of $WINEPREFIX stopped"
  ;;
*)
  echo "usage: $0 start|stop <wine loader> <wineserver> <prefix>" >&2
  exit 2
  ;;
esac
