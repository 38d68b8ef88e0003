# Services the tests need, private to one run: an Xvfb display and a D-Bus session with an
# unlocked gnome-keyring. Sourced by scripts/test; stopped by krvn_stop_services.

KRVN_SERVICE_PIDS=()

krvn_start_xvfb() {
  local display_num=${1:-91}
  while [ -e "/tmp/.X${display_num}-lock" ] || [ -e "/tmp/.X11-unix/X${display_num}" ]; do
    display_num=$((display_num + 1))
  done
  Xvfb ":${display_num}" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  KRVN_SERVICE_PIDS+=($!)
  export DISPLAY=":${display_num}"
  for _ in $(seq 1 50); do
    [ -e "/tmp/.X11-unix/X${display_num}" ] && return 0
    sleep 0.1
  done
  echo "services: Xvfb did not start" >&2
  return 1
}

krvn_start_keyring() {
  local out
  out=$(dbus-daemon --config-file="$(dirname "${BASH_SOURCE[0]}")/dbus/session.conf" --fork \
    --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS=$(echo "$out" | sed -n 1p)
  KRVN_SERVICE_PIDS+=("$(echo "$out" | sed -n 2p)")
  # A known test password unlocks the login keyring that libsecret then finds on this bus.
  gnome-keyring-daemon --foreground --unlock --components=secrets < <(echo -n "krvn-test") >/dev/null 2>&1 &
  KRVN_SERVICE_PIDS+=($!)
  for _ in $(seq 1 50); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && return 0
    sleep 0.1
  done
  echo "services: gnome-keyring did not start" >&2
  return 1
}

krvn_stop_services() {
  local pid
  for pid in "${KRVN_SERVICE_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  KRVN_SERVICE_PIDS=()
}
