#!/usr/bin/env bash
# Runs a Windows program under Wine: the test emulator of the Windows build. The prefix is the
# caller's WINEPREFIX (tools/test.sh --windows makes a scratch one per run), else one in the
# build folder; Wine's own messages are off.
#   tools/wine.sh PROGRAM ARGS...   runs it
#   tools/wine.sh --keep            keeps the prefix's Wine server up until --stop
#   tools/wine.sh --wait            waits until the prefix's Wine server has nothing left to run
#   tools/wine.sh --stop            ends the prefix's Wine server
set -euo pipefail
wine=${VESK_WINE:-}
if [ -z "$wine" ]; then
  # Debian keeps wine64 in its library folder, not on PATH.
  for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then wine=$candidate; break; fi
  done
fi
[ -n "$wine" ] || { echo "wine.sh: no wine64 (tools/setup.sh --windows installs it)" >&2; exit 127; }
# Wine makes files and folders with the Unix mode the umask gives and reads their access list
# back from that mode ("other" bits as Everyone). Windows gives a new object what its folder
# passes down, and a profile passes nothing to Everyone: umask 077 is the nearest (as the
# end-to-end runs have it, tests/fakes/win/wine_session.py). It holds for the prefix's Wine
# server too, which makes the files (this starts it, or --keep does).
umask 077
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$(cd "$(dirname "$0")/.." && pwd)/build/windows/wineprefix}"
case "${1:-}" in
  --stop | --wait | --keep)
    server="$(dirname "$wine")/wineserver"
    [ -x "$server" ] || server=$(command -v wineserver)
    case "$1" in
      # The server stays up between programs: each start then takes a fraction of a second
      # instead of the seconds of bringing the prefix's services up again.
      --keep) exec "$server" -p ;;
      # Ends this prefix's Wine server and what still runs in it.
      --stop) "$server" -k 2>/dev/null || true ;;
    esac
    "$server" -w 2>/dev/null || true
    exit 0 ;;
esac
exec "$wine" "$@"
