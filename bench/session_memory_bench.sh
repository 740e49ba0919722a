#!/usr/bin/env bash
# Memory per session and start-up with many saved sessions, side by side.
#
# 1. One daemon runs SESSION_MEMORY_SESSIONS (300) mock sessions one after the other;
#    its resident memory before and after, divided by the count, is what each finished
#    session keeps.
# 2. A state folder holding SESSION_MEMORY_SAVED (3,000) session files (copies of a file
#    the daemon wrote, each with its own id) against an empty one, started in turn
#    with the order alternating: exec to the listening line, and resident memory once
#    idle. Ratios saved / empty per round, as min / median.
#
# Usage: bench/session_memory_bench.sh [build-dir]   (default build/bench)
# Environment: SESSION_MEMORY_ROUNDS (8).
set -euo pipefail
. "$(dirname "$0")/lib/side_by_side.sh"

build=${1:-build/bench}
daemon="$build/api-gateway/morvaine-orchestratord"
sessions=${SESSION_MEMORY_SESSIONS:-300}
saved=${SESSION_MEMORY_SAVED:-3000}
rounds=${SESSION_MEMORY_ROUNDS:-8}
[ -x "$daemon" ] || { echo "session_memory_bench: $daemon is missing; build the bench preset first" >&2; exit 1; }
daemon=$(realpath "$daemon")

start_work
mkdir -p "$work/home" "$work/ws" "$work/empty" "$work/saved/sessions" "$work/run"

# run_daemon STATE-DIR PORT: the daemon with the mock model and that state folder.
run_daemon() {
  cd "$work/ws" && exec env -i PATH="$PATH" HOME="$work/home" MORVAINE_STATE_DIR="$1" \
    NO_COLOR=1 PORT="$2" "$daemon"
}

# 1. Memory kept per finished session.
port=$(free_port)
(run_daemon "$work/run" "$port") >"$work/run.log" 2>&1 &
pid=$!
pids+=("$pid")
wait_for "$work/run.log" "listening on"
# One session first, so that what every session shares is already there.
drive() {
  python3 - "$port" "$1" <<'PY'
import http.client, json, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
body = json.dumps({"goal": "say hello", "agents": [{"key": "main", "name": "coder", "role": "engineer", "goal": "say hello"}]})
conn = http.client.HTTPConnection("127.0.0.1", port)
for _ in range(count):
    conn.request("POST", "/v1/orchestrator/sessions", body, {"Content-Type": "application/json"})
    reply = conn.getresponse()
    sid = json.loads(reply.read())["session_id"]
    for _ in range(20000):
        conn.request("GET", "/v1/orchestrator/sessions/" + sid)
        status = json.loads(conn.getresponse().read())
        if status["status"] == "completed":
            break
        time.sleep(0.002)
    else:
        sys.exit("session %s did not complete" % sid)
PY
}
drive 5
sleep 1
before_kb=$(rss_kib "$pid")
drive "$sessions"
# The last files are written after `session_completed`; give the saves a moment.
sleep 1
after_kb=$(rss_kib "$pid")
kill "$pid"
per_session_b=$(( (after_kb - before_kb) * 1024 / sessions ))

# 2. A folder of saved sessions against an empty one.
template=$(ls "$work/run/sessions"/*.json | head -n 1)
python3 - "$template" "$work/saved/sessions" "$saved" <<'PY'
import json, sys, uuid
template, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
text = open(template, encoding="utf-8").read()
old = json.loads(text)["id"]
for _ in range(count):
    new = str(uuid.uuid4())
    with open("%s/%s.json" % (folder, new), "w", encoding="utf-8") as f:
        f.write(text.replace(old, new, 1))
PY
file_kb=$(( $(stat -c %s "$template") / 1024 ))

idle_rss() {  # state folder: resident memory of a daemon started on it, once idle
  local p log=$work/idle.log
  local port
  port=$(free_port)
  : >"$log"
  (run_daemon "$1" "$port") >"$log" 2>&1 &
  p=$!
  wait_for "$log" "listening on"
  sleep 1
  rss_kib "$p"
  kill "$p"
  wait "$p" 2>/dev/null || true
}
empty_starts=() saved_starts=() empty_rss=() saved_rss=()
for r in $(seq 1 "$rounds"); do
  if (( r % 2 )); then order="empty saved"; else order="saved empty"; fi
  for side in $order; do
    start=$(time_to_listen run_daemon "$work/$side" "$(free_port)")
    rss=$(idle_rss "$work/$side")
    if [ "$side" = empty ]; then empty_starts+=("$start"); empty_rss+=("$rss"); else saved_starts+=("$start"); saved_rss+=("$rss"); fi
  done
done

echo "== session_memory_bench: $sessions mock sessions; $saved saved sessions of $file_kb KiB, $rounds rounds; $(load_note)"
printf '%-44s %s\n' "kept per finished session" "$per_session_b bytes (RSS $before_kb -> $after_kb KiB)"
report "exec to listening, empty folder us" "${empty_starts[@]}"
report "exec to listening, $saved sessions us" "${saved_starts[@]}"
printf '%-44s %s\n' "start-up saved / empty (min / median)" "$(ratios "${saved_starts[*]}" "${empty_starts[*]}")"
report "idle RSS, empty folder KiB" "${empty_rss[@]}"
report "idle RSS, $saved sessions KiB" "${saved_rss[@]}"
printf '%-44s %s\n' "idle RSS saved / empty (min / median)" "$(ratios "${saved_rss[*]}" "${empty_rss[*]}")"
