#!/usr/bin/env bash
# A whole update of a large package by krvn-bootstrap, side by side with what the same work
# costs the stock tools: `curl -o`, `openssl dgst -sha256` and `minisign -V` of the same
# package from the same loopback server, taking turns in who goes first. Prints every round's
# times, CPU times (user + system) and ratios, the best of the rounds and the bootstrap's peak
# resident memory. The loopback server's own CPU counts for neither side. Run by hand:
#   bench/update_bench.sh [PACKAGE_MB=500] [ROUNDS=3]
# Builds krvn-bootstrap without sanitizers in build/bench (test key and loopback API switch).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
size_mb=${1:-500}
rounds=${2:-3}
build="$root/build/bench"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKRVN_TESTS=ON \
    -DKRVN_SANITIZE=OFF -DKRVN_WERROR=OFF >/dev/null
fi
cmake --build "$build" -j3 --target krvn-bootstrap krvn_fake_launcher_old krvn_fake_launcher_new

work=$(mktemp -d /tmp/krvn-update-bench-XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The package: the launcher and a large incompressible resource beside it, stored, signed
# with the test key the bench build trusts.
mkdir -p "$work/stage/bin" "$work/www" "$work/dl"
cp "$build/bin/krvn_fake_launcher_new" "$work/stage/bin/krvn-launcher"
head -c "${size_mb}M" /dev/urandom >"$work/stage/resources.pak"
(cd "$work/stage" && zip -q -X -0 "$work/www/pkg.zip" bin/krvn-launcher resources.pak)
rm -rf "$work/stage"
pkg="$work/www/pkg.zip"
minisign -S -s "$build/test-keys/update.key" -m "$pkg" -x "$pkg.minisig" >/dev/null
bytes=$(stat -c %s "$pkg")
python3 bench/update_server.py "$work/www" "$work/port" "$(base64 -w0 "$pkg.minisig")" \
  "$(sha256sum "$pkg" | cut -d' ' -f1)" "$bytes" &
server_pid=$!
while [ ! -s "$work/port" ]; do sleep 0.05; done
port=$(cat "$work/port")

now() { date +%s.%N; }
best() { printf '%s\n' "$@" | sort -n | head -1; }
# Runs a command under /usr/bin/time and adds its user + system seconds to the variable named first.
add_cpu() {
  local var=$1
  shift
  /usr/bin/time -f '%U %S %M' -o "$work/time" "$@"
  read -r user sys peak <"$work/time"
  printf -v "$var" '%s' "$(echo "${!var} + $user + $sys" | bc)"
}

run_tools() {
  rm -f "$work/dl/pkg.zip"
  sync
  local t0 t1
  tool_cpu=0
  t0=$(now)
  add_cpu tool_cpu curl -s -o "$work/dl/pkg.zip" "http://127.0.0.1:$port/pkg.zip"
  add_cpu tool_cpu openssl dgst -sha256 "$work/dl/pkg.zip" >/dev/null
  add_cpu tool_cpu minisign -V -q -p "$build/test-keys/update.pub" -m "$work/dl/pkg.zip" \
    -x "$pkg.minisig"
  t1=$(now)
  tool_s=$(echo "$t1 - $t0" | bc)
}

run_boot() {
  local app="$work/app" t0 t1
  rm -rf "$app"
  mkdir -p "$app"
  cp "$build/bin/krvn-bootstrap" "$app/"
  cp "$build/bin/krvn_fake_launcher_old" "$app/krvn-launcher"
  sync
  boot_cpu=0
  t0=$(now)
  add_cpu boot_cpu env -u DISPLAY -u WAYLAND_DISPLAY -u http_proxy -u https_proxy -u HTTP_PROXY \
    -u HTTPS_PROXY -u ALL_PROXY -u all_proxy \
    KRVN_BOOTSTRAP_TEST_API_BASE="http://127.0.0.1:$port/launcher/api/v1" "$app/krvn-bootstrap"
  t1=$(now)
  boot_s=$(echo "$t1 - $t0" | bc)
  rss+=("$peak")
  if ! tail -n 1 "$app/bootstrap.log" | grep -q "update installed"; then
    echo "the bootstrap did not install the update:" >&2
    cat "$app/bootstrap.log" >&2
    exit 1
  fi
}

# The two take turns going first, each after a sync, so neither always meets the other's
# dirty pages or a colder cache.
tools=() boots=() tool_cpus=() boot_cpus=() rss=()
for ((i = 1; i <= rounds; i++)); do
  if ((i % 2 == 1)); then
    first=tools
    run_tools
    run_boot
  else
    first=bootstrap
    run_boot
    run_tools
  fi
  tools+=("$tool_s")
  boots+=("$boot_s")
  tool_cpus+=("$tool_cpu")
  boot_cpus+=("$boot_cpu")
  echo "round $i ($first first): tools ${tool_s}s, krvn-bootstrap ${boot_s}s," \
    "ratio $(echo "scale=2; $boot_s / $tool_s" | bc)x;" \
    "CPU tools ${tool_cpu}s, krvn-bootstrap ${boot_cpu}s," \
    "ratio $(echo "scale=2; $boot_cpu / $tool_cpu" | bc)x"
done

tool_best=$(best "${tools[@]}")
boot_best=$(best "${boots[@]}")
rss_max=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
echo "package: $bytes bytes, $rounds rounds"
echo "curl -o + openssl dgst -sha256 + minisign -V: ${tool_best}s (rounds: ${tools[*]})"
echo "krvn-bootstrap whole update:                  ${boot_best}s (rounds: ${boots[*]})"
echo "ratio of the best rounds: $(echo "scale=2; $boot_best / $tool_best" | bc)x"
tool_cpu_best=$(best "${tool_cpus[@]}")
boot_cpu_best=$(best "${boot_cpus[@]}")
echo "CPU, tools: ${tool_cpu_best}s (rounds: ${tool_cpus[*]})"
echo "CPU, krvn-bootstrap: ${boot_cpu_best}s (rounds: ${boot_cpus[*]})"
echo "CPU ratio of the best rounds: $(echo "scale=2; $boot_cpu_best / $tool_cpu_best" | bc)x"
echo "krvn-bootstrap peak RSS: $((rss_max / 1024)) MiB (${rss_max} KiB)"
