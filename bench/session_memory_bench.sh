#!/usr/bin/env bash
# Memory per session and start-up with many saved sessions, side by side.
#
# 1. A fresh daemon runs a few mock sessions (so that what every session shares is
#    there), then SESSION_MEMORY_SESSIONS (300) one after the other; its resident
#    memory after minus before, divided by the count, is what each finished session
#    keeps. SESSION_MEMORY_KEPT_ROUNDS (3) rounds, min / median. With
#    SESSION_MEMORY_BASELINE set to another daemon executable (an earlier build), each
#    round runs both, the order alternating, and the ratios this / baseline are shown.
# 2. A state folder holding SESSION_MEMORY_SAVED (3,000) session files (copies of a file
#    the daemon wrote, each with its own id) against an empty one, started in turn
#    with the order alternating: exec to the listening line, and resident memory once
#    idle. Ratios saved / empty per round, as min / median.
# 3. restore_floor_bench on the same folder: the restore in one process beside a bare
#    reading of the same files, and from it the least start-up ratio any restore that
#    reads every file before listening could reach here: (empty start + reading alone)
#    / empty start, with the medians.
#
# Usage: bench/session_memory_bench.sh [build-dir]   (default build/bench)
# Environment: SESSION_MEMORY_ROUNDS (8), SESSION_MEMORY_KEPT_ROUNDS (3),
# SESSION_MEMORY_BASELINE (none).
set -euo pipefail
. "$(dirname "$0")/lib/side_by_side.sh"

build=${1:-build/bench}
daemon="$build/api-gateway/morvaine-orchestratord"
sessions=${SESSION_MEMORY_SESSIONS:-300}
saved=${SESSION_MEMORY_SAVED:-3000}
rounds=${SESSION_MEMORY_ROUNDS:-8}
kept_rounds=${SESSION_MEMORY_KEPT_ROUNDS:-3}
[ -x "$daemon" ] || { echo "session_memory_bench: $daemon is missing; build the bench preset first" >&2; exit 1; }
daemon=$(realpath "$daemon")
baseline=$(baseline_executable session_memory_bench "${SESSION_MEMORY_BASELINE:-}")

start_work
mkdir -p "$work/home" "$work/ws" "$work/empty" "$work/saved/sessions" "$work/run"

# run_daemon STATE-DIR PORT [EXECUTABLE]: the daemon (or EXECUTABLE) with the mock
# model and that state folder.
run_daemon() {
  cd "$work/ws" && exec env -i PATH="$PATH" HOME="$work/home" MORVAINE_STATE_DIR="$1" \
    NO_COLOR=1 PORT="$2" "${3:-$daemon}"
}

# 1. Memory kept per finished session.
# drive PORT COUNT: COUNT mock sessions one after the other, each to its end.
drive() {
  python3 - "$1" "$2" <<'PY'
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
# kept_per_session EXECUTABLE LABEL: the bytes of resident memory a fresh daemon keeps
# per finished session (its RSS before and after on standard error, after LABEL). Its
# session files stay in $work/run.
kept_per_session() {
  local port pid before_kb after_kb
  rm -rf "$work/run"
  mkdir -p "$work/run"
  port=$(free_port)
  (run_daemon "$work/run" "$port" "$1") >"$work/run.log" 2>&1 &
  pid=$!
  wait_for "$work/run.log" "listening on"
  drive "$port" 5
  sleep 1
  before_kb=$(rss_kib "$pid")
  drive "$port" "$sessions"
  # The last files are written after `session_completed`; give the saves a moment.
  sleep 1
  after_kb=$(rss_kib "$pid")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$2: RSS $before_kb -> $after_kb KiB" >&2
  echo $(( (after_kb - before_kb) * 1024 / sessions ))
}
kept=() kept_base=()
for r in $(seq 1 "$kept_rounds"); do
  if [ -z "$baseline" ]; then
    kept+=("$(kept_per_session "$daemon" this)")
    continue
  fi
  for side in $(round_order "$r" this base); do
    if [ "$side" = this ]; then
      kept+=("$(kept_per_session "$daemon" this)")
    else
      kept_base+=("$(kept_per_session "$baseline" baseline)")
    fi
  done
done

# 2. A folder of saved sessions against an empty one.
# The first file by name; a glob, since `ls | head` can end `ls` early with SIGPIPE, which
# pipefail turns into a failed run.
saved_files=("$work/run/sessions"/*.json)
template=${saved_files[0]}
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

empty_starts=() saved_starts=() empty_rss=() saved_rss=()
for r in $(seq 1 "$rounds"); do
  for side in $(round_order "$r" empty saved); do
    start=$(time_to_listen run_daemon "$work/$side" "$(free_port)")
    rss=$(idle_rss run_daemon "$work/$side" "$(free_port)")
    if [ "$side" = empty ]; then empty_starts+=("$start"); empty_rss+=("$rss"); else saved_starts+=("$start"); saved_rss+=("$rss"); fi
  done
done

echo "== session_memory_bench: $sessions mock sessions; $saved saved sessions of $file_kb KiB, $rounds rounds; $(load_note)"
report "kept per finished session, bytes" "${kept[@]}"
if [ -n "$baseline" ]; then
  report "kept per finished session, baseline bytes" "${kept_base[@]}"
  printf '%-44s %s\n' "kept this / baseline (min / median)" "$(ratios "${kept[*]}" "${kept_base[*]}")"
fi
report "exec to listening, empty folder us" "${empty_starts[@]}"
report "exec to listening, $saved sessions us" "${saved_starts[@]}"
printf '%-44s %s\n' "start-up saved / empty (min / median)" "$(ratios "${saved_starts[*]}" "${empty_starts[*]}")"
report "idle RSS, empty folder KiB" "${empty_rss[@]}"
report "idle RSS, $saved sessions KiB" "${saved_rss[@]}"
printf '%-44s %s\n' "idle RSS saved / empty (min / median)" "$(ratios "${saved_rss[*]}" "${empty_rss[*]}")"

# 3. How near the restore is to reading the files alone.
floor_bench="$build/bench/restore_floor_bench"
if [ -x "$floor_bench" ]; then
  floor=$("$floor_bench" "$work/saved" "$rounds")
  echo "$floor"
  read_ms=$(awk '/^reading the files alone/ {print $NF}' <<<"$floor")
  empty_median=$(printf '%s\n' "${empty_starts[@]}" | median_of)
  awk -v e="$empty_median" -v r="$read_ms" \
    'BEGIN {printf "%-44s %.2f\n", "least start-up saved / empty (medians)", (e + r * 1000) / e}'
fi
