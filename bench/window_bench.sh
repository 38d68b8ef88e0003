#!/usr/bin/env bash
# Start-up, idle CPU and idle memory of the launcher's window as ratios to a bare WebKitGTK window
# painting the same way (and one with GL compositing, for scale), and to the bare window showing
# the launcher's own built page with a stub backend, in one run, on a private Xvfb display and
# keyring with a fresh home. Run by hand after
#   cmake --preset release -DKRVN_BENCH=ON -DKRVN_WEB_PANEL=http://127.0.0.1:9 \
#     -DKRVN_GAME_HOST=127.0.0.1 -DKRVN_DISCORD_APP_ID=1000000000000000001
#   cmake --build --preset release -j2 --target krvn-launcher window_bench bare_window window_mark
# as
#   bench/window_bench.sh [build folder=build/release] [rounds=3] [idle seconds=10]
# The idle CPU counts from 10 s after the first answer (half the idle wait when shorter): an idle
# wait of 70 gives the minute from 10 to 70 s.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/release}
rounds=${2:-3}
idle=${3:-10}
bin="$root/$build/bin"
page="$root/$build/launcher/page-dist"
[[ -f $page/index.html ]] || { echo "$page: no built page; build krvn-launcher first" >&2; exit 1; }

# The launcher talks to its web panel at start: only ever to this machine.
panel=$(sed -n 's/^KRVN_WEB_PANEL:STRING=//p' "$build/CMakeCache.txt")
case $panel in
  http://127.0.0.1:*) ;;
  *) echo "$build: KRVN_WEB_PANEL is '$panel'; configure it as http://127.0.0.1:9" >&2; exit 1 ;;
esac

work=$(mktemp -d /tmp/krvn-window-bench-XXXXXX)
source scripts/lib/services.sh
trap 'krvn_stop_services; rm -rf "$work"' EXIT
export HOME="$work/home" TMPDIR="$work/tmp"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
unset XDG_RUNTIME_DIR KRVN_PROFILE MOCK_CDN
export MOCK_API=1 KRVN_API_BASE=http://127.0.0.1:9 KRVN_CDN_BASE=http://127.0.0.1:9 KRVN_GAME_HOST=127.0.0.1
mkdir -p "$HOME" "$TMPDIR"
krvn_start_xvfb
krvn_start_keyring
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bin/window_bench" "$bin/krvn-launcher" "$bin/bare_window" "$bin/window_mark.so" "$rounds" "$idle" "$page"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
