#!/usr/bin/env bash
# Soak of the sync engine (not part of CI): two engine instances with their own databases edit one
# workspace against the fake sync server while server faults are injected (failed pushes, dropped
# event streams, slow pulls). At the end every document must be equal on both sides and on the
# server and both outboxes empty. Prints edits per second and the edit-to-arrival times.
#
#   bench/sync_soak.sh [seconds=600] [edits=10000]      (BUILD=<build dir>, default ./build)
# Needs the built tests/sync/sync_engine_peer, node with tests/peers/node_modules, and python3.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$here/build}"
seconds="${1:-600}"
edits="${2:-10000}"
peer="$build/tests/sync/sync_engine_peer"
[ -x "$peer" ] || { echo "build $peer first (cmake --build $build --target sync_engine_peer)" >&2; exit 2; }
exec python3 - "$here" "$peer" "$seconds" "$edits" <<'PY'
import json, os, queue, random, sqlite3, subprocess, sys, tempfile, threading, time, urllib.request

here, peer, seconds, edits = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
WS, ORG = "7a2d9c40-1b3e-4f5a-8c6d-2e9f0a1b3c50", "0c9e8d7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f"
tmp = tempfile.mkdtemp(prefix="korvelan-soak-")
server = subprocess.Popen(["node", os.path.join(here, "tests/peers/fake_sync_server.mjs")], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
port = json.loads(server.stdout.readline())["port"]
url = f"http://127.0.0.1:{port}"

def control(what, body=None):
    data = None if body is None else json.dumps(body).encode()
    with urllib.request.urlopen(urllib.request.Request(f"{url}/__control/{what}", data=data, method="POST" if data else "GET")) as r:
        text = r.read()
        return json.loads(text) if text else None

control("seed", {"workspaces": [{"uuid": WS, "name": "Team", "org_uuid": ORG}]})

class Peer:
    def __init__(self, name, init):
        self.name, self.db = name, os.path.join(tmp, f"{name}.db")
        # Each side edits its own environment: a save replaces the environment's whole list.
        args = [peer, self.db, url, "tok"] + (["--init"] if init else ["--second-env"])
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.replies, self.seen = queue.Queue(), {}
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()
        assert self.replies.get(timeout=30) == "ready"
    def read(self):
        for line in self.p.stdout:
            line = line.strip()
            if line.startswith("seen "):
                _, key, value, ms = line.split(" ")
                with self.lock:
                    self.seen.setdefault((key, value), int(ms))
            else:
                self.replies.put(line)
    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.replies.get(timeout=60)
    def vars(self):
        c = sqlite3.connect(f"file:{self.db}?mode=ro", uri=True)
        rows = c.execute("SELECT key, value FROM env_vars UNION ALL SELECT 'env-' || uuid, name FROM environments").fetchall()
        c.close()
        return dict(rows)

a = Peer("a", True)
b = Peer("b", False)
# A's first edit sends the workspace's content; B edits once it has arrived there.
assert a.ask("edit a0 v0").startswith("ok ")
deadline = time.time() + 60
while not b.ask("edit b0 v0").startswith("ok "):
    assert time.time() < deadline, "the workspace never reached b"
    time.sleep(0.2)

sent = {}  # (key, value) -> (sender, unix ms of the commit)
faults = {"push 503": 0, "dropped streams": 0, "slow pulls": 0}
def inject():
    kind = list(faults)[sum(faults.values()) % len(faults)]  # each kind in turn
    faults[kind] += 1
    if kind == "push 503":
        control("fail", {"method": "POST", "path": "/updates$", "status": 503, "times": 3, "body": '{"error":{"code":"unavailable"}}'})
    elif kind == "dropped streams":
        control("drop_streams", {})
    else:
        control("fail", {"method": "GET", "path": "/updates$", "delayMs": 1500, "times": 2})

random.seed(7)
start = time.time()
next_fault = start + 5
for i in range(1, edits + 1):
    side = a if i % 2 else b
    value = f"v{i}"
    # Mostly renames of the side's environment (one field); every tenth edit sets one of its ten
    # variables (a save replaces the environment's whole list, so its document grows faster).
    line = f"edit {side.name}{(i // 10) % 10} {value}" if i % 10 in (0, 1) else f"rename {value}"
    reply = side.ask(line)
    if reply.startswith("ok "):
        _, key, ms = reply.split(" ")
        sent[(key, value)] = (side, int(ms))
    due = start + seconds * i / edits
    if time.time() > next_fault:
        inject()
        next_fault = time.time() + random.uniform(5, 20)
    if due > time.time():
        time.sleep(due - time.time())
elapsed = time.time() - start

# Drain: both outboxes empty and both sides equal to the server.
def server_vars():
    d = control("docs")[WS]
    out = {v["key"]: v["value"] for v in d["env_vars"].values()}
    out.update({"env-" + uuid: e["name"] for uuid, e in d["environments"].items()})
    return out
deadline = time.time() + 120
while True:
    done = a.ask("pending") == "pending 0" and b.ask("pending") == "pending 0"
    sv = server_vars()
    if done and a.vars() == sv and b.vars() == sv:
        break
    assert time.time() < deadline, "the two sides did not converge"
    time.sleep(0.5)
for p in (a, b):
    p.p.stdin.write("quit\n")
    p.p.stdin.flush()
    p.p.wait(timeout=30)

# An edit has arrived once the other side shows its value or a later value of the same field.
import bisect
def arrival_index(peer):
    by_key = {}
    with peer.lock:
        for (k, v), t in peer.seen.items():
            if v[:1] == "v" and v[1:].isdigit():
                by_key.setdefault(k, []).append((int(v[1:]), t))
    index = {}
    for k, pairs in by_key.items():
        pairs.sort()
        suffix, best = [], None
        for n, t in reversed(pairs):
            best = t if best is None else min(best, t)
            suffix.append(best)
        index[k] = ([n for n, _ in pairs], suffix[::-1])
    return index
seen_on = {a: arrival_index(a), b: arrival_index(b)}
arrivals, missing = [], 0
for (key, value), (side, ms) in sent.items():
    ns, first = seen_on[b if side is a else a].get(key, ([], []))
    i = bisect.bisect_left(ns, int(value[1:]))
    if i < len(ns):
        arrivals.append(max(0, first[i] - ms))
    else:
        missing += 1
        if os.environ.get("SOAK_DEBUG"): print("missed", side.name, key, value, ms)
arrivals.sort()
pct = lambda q: arrivals[min(len(arrivals) - 1, int(q * len(arrivals)))] if arrivals else 0
print(f"edits: {len(sent)} in {elapsed:.1f} s = {len(sent) / elapsed:.1f} edits/s")
print(f"arrival on the other side (ms): p50 {pct(0.5)}  p95 {pct(0.95)}  worst {arrivals[-1] if arrivals else 0}"
      f"  (measured {len(arrivals)}, never arrived {missing})")
print("faults injected: " + ", ".join(f"{k} {v}" for k, v in faults.items()))
print(f"end state: outboxes empty, both sides equal to the server ({len(server_vars())} variables and names)")
control("stop", {})
PY
