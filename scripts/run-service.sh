#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service in the foreground (Ctrl+C stops it).
#
# The service keeps qmmusic.ini and logs/ beside its executable (build/run/). A first run, in a
# folder without qmmusic.ini, writes one with streaming switched on and every other value the
# service's default; later runs keep the file as it is. Once the service answers, the stream's
# description goes to stream.sdp in the same folder, for ffplay or VLC.
#
#   TOLVANE_BUILD_DIR=DIR  run the programs of a tree already built in DIR; nothing is installed
#                          or built (default: build/, installed and built first)
#   TOLVANE_RUN_DIR=DIR    the folder the service runs in (default: run/ in the build folder)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${TOLVANE_BUILD_DIR:-}" ]; then
  build=$(cd "$TOLVANE_BUILD_DIR" && pwd)
else
  build=$top/build
  "$top/scripts/setup.sh"
  "$top/scripts/build.sh"
fi
run=${TOLVANE_RUN_DIR:-$build/run}
mkdir -p "$run"
run=$(cd "$run" && pwd)
ctl=$build/src/ctl/tolvanectl
ini=$run/qmmusic.ini
sdp=$run/stream.sdp
cp "$build/src/service/tolvane" "$run/tolvane"

# [Main] as the service itself writes it with its defaults, but with streaming on.
written=""
if [ ! -e "$ini" ] && [ ! -L "$ini" ]; then
  cat > "$ini" <<'EOF'
[Main]
StreamActive=1
MulticastIP=224.10.1.1
MulticastPort=9876
InterfaceIP=192.168.2.255
TTL=128
AudioFilter=afNone
PacketSize=160
Amplification=100
AudioFormat=0
DeviceName=Default Recording Device
EOF
  written=" (new: streaming on, every other value the default)"
fi

# A [Main] value of the settings file, the key in any letter case; $2 when it is not there.
setting() {
  local v
  v=$(awk -v key="$1" '
        /^[ \t]*\[/ { main = tolower($0) ~ /^[ \t]*\[main\][ \t]*$/; next }
        main && index($0, "=") {
          k = substr($0, 1, index($0, "=") - 1); gsub(/^[ \t]+|[ \t]+$/, "", k)
          if (tolower(k) == tolower(key)) {
            v = substr($0, index($0, "=") + 1); gsub(/^[ \t\r]+|[ \t\r]+$/, "", v); print v; exit
          }
        }' "$ini" 2>/dev/null || true)
  printf '%s' "${v:-$2}"
}
# The service streams unless StreamActive is a zero (decimal or 0x hexadecimal).
if [[ $(setting StreamActive 1) =~ ^([+-]?0+|0[xX]0+)$ ]]; then
  state="off (as the settings file says)"; now=on; back=off
else
  state="on, to $(setting MulticastIP 224.10.1.1) port $(setting MulticastPort 9876)"; now=off; back=on
fi
q() { printf '%q' "$1"; }
cat <<EOF

Tolvane runs in the foreground; Ctrl+C stops it.
  settings:  $(q "$ini")$written
  logs:      $(q "$run/logs")/
  streaming: $state
  switch:    $(q "$ctl") $now   (and back: $(q "$ctl") $back)
  listen:    ffplay -protocol_whitelist file,udp,rtp $(q "$sdp")
             ($(q "$sdp") is written as soon as the service answers)

EOF

# The stream's description, once the service answers. The helper is no child of the service
# (which takes over this process below), ignores Ctrl+C as any background command of a script
# does, and ends by itself when the service has ended.
rm -f "$sdp"
service=$$
(
  (
    while kill -0 "$service" 2>/dev/null; do
      if "$ctl" sdp > "$sdp.new" 2>/dev/null; then
        mv -f "$sdp.new" "$sdp"
        echo "Stream description written to $(q "$sdp"); listen: ffplay -protocol_whitelist file,udp,rtp $(q "$sdp")"
        exit 0
      fi
      sleep 0.2
    done
    rm -f "$sdp.new"
  ) &
)
exec "$run/tolvane"
