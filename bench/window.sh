#!/usr/bin/env bash
# The window's start and memory: starts the program under Xvfb on a fresh data directory, waits
# for the full content and prints "first content <ms>" and the PSS of every process of the
# program; then, on a data directory holding a workspace of 2,000 requests, starts it again,
# sends one request to a local server answering 1 MB of JSON and measures with the answer shown.
# The anchor is a bare window: one web view with the program's web settings showing one line of
# text, no program around it; every run prints its ratio against it ("ratio to the bare web view").
#
#   bench/window.sh [BUILD_DIR] [RUNS] [fresh]   (defaults: build, 3; "fresh": only the start on a
#                                                fresh data directory; KORVELAN_PROBE_MAPS=1 adds the
#                                                largest mappings of each process)
# Needs the target korvelan-window-probe (cmake --build BUILD_DIR --target korvelan-window-probe).
# PSS shares each library page among all processes that map it, other WebKit programs running at
# the time included: compare runs by the "dirty" figures (private dirty pages) when the machine is
# busy.
set -euo pipefail
build="${1:-build}"
runs="${2:-3}"
probe="$build/tests/shell/korvelan-window-probe"
[ -x "$probe" ] || { echo "window.sh: $probe is missing (build the target korvelan-window-probe)" >&2; exit 2; }

tmp="$(mktemp -d /tmp/korvelan-window-XXXXXX)"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# 1 MB of JSON on 127.0.0.1 (a free port, printed first).
python3 - "$tmp/port" <<'PY' &
import http.server, json, sys
rows, size = [], 2
while size < 1 << 20:
    i = len(rows)
    rows.append({"id": i, "name": "item %d" % i, "tags": ["a", "b", "c"], "price": i * 1.25,
                 "active": i % 2 == 0, "owner": {"login": "user%d" % (i % 97), "score": i % 13}})
    size += len(json.dumps(rows[-1])) + 2
body = json.dumps(rows).encode()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open(sys.argv[1], "w").write(str(s.server_port))
s.serve_forever()
PY
server=$!
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$tmp/port")/data.json"

run_probe() {  # HOME_DIR ARGS...
  local home="$1"
  shift
  XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    NO_AT_BRIDGE=1 KORVELAN_DISABLE_SINGLE_INSTANCE=1 \
    xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- "$probe" "$@" 2>/dev/null |
    grep -v -e '^\[20[0-9-]*\]\[' -e '^SpiRegistry' -e '^$' || true
}

# "first content <ms>" and the last "pss total" of a probe's output.
figures() { awk '/^first content/ {ms = $3} /pss total/ {mb = $3} END {print ms, mb}'; }
ratio() {  # OUTPUT
  local ms mb
  read -r ms mb < <(figures <<<"$1")
  awk -v ms="$ms" -v mb="$mb" -v fms="$floor_ms" -v fmb="$floor_mb" \
    'BEGIN {printf "  ratio to the bare web view: pss %.2f, first content %.2f\n", mb / fmb, ms / fms}'
}

floor_ms=""
floor_mb=""
for i in $(seq "$runs"); do
  echo "== anchor: the bare web view, run $i"
  out="$(run_probe "$tmp/floor$i" floor 0)"
  echo "$out"
  read -r ms mb < <(figures <<<"$out")
  # The anchor's best run: the least a window of this platform takes here.
  if [ -z "$floor_ms" ] || awk -v a="$ms" -v b="$floor_ms" 'BEGIN {exit !(a < b)}'; then floor_ms="$ms"; fi
  if [ -z "$floor_mb" ] || awk -v a="$mb" -v b="$floor_mb" 'BEGIN {exit !(a < b)}'; then floor_mb="$mb"; fi
done
echo "anchor: first content $floor_ms ms, pss total $floor_mb MB"
for i in $(seq "$runs"); do
  echo "== fresh data directory, run $i"
  out="$(run_probe "$tmp/fresh$i" start 0)"
  echo "$out"
  ratio "$out"
done
[ "${3:-}" = fresh ] && exit 0
echo "== storing 2,000 requests"
run_probe "$tmp/full" fill 2000 | grep "requests stored"
for i in $(seq "$runs"); do
  echo "== workspace of 2,000 requests, 1 MB JSON response, run $i"
  out="$(run_probe "$tmp/full" send "$url")"
  echo "$out"
  ratio "$out"
done
