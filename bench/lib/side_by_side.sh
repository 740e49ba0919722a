# Helpers shared by the side-by-side scripts in bench/: free ports, bounded waits, the
# time from exec to a listening line, resident memory, and min / median figures.
# Source it; it only defines functions. Traffic stays on 127.0.0.1.

# start_work: a scratch folder in $work and a list $pids of background processes, both
# cleaned up when the script exits.
start_work() {
  work=$(mktemp -d)
  pids=()
  trap stop_work EXIT
}
stop_work() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# wait_for FILE NEEDLE: waits (at most about 20 s) until FILE holds NEEDLE.
wait_for() {
  local file=$1 needle=$2
  for _ in $(seq 1 20000); do
    grep -q -- "$needle" "$file" 2>/dev/null && return 0
    sleep 0.001
  done
  echo "'$needle' never appeared in $file" >&2
  return 1
}

# now_us: the wall clock in microseconds, without starting a process.
now_us() { local t=${EPOCHREALTIME/./}; echo $((10#$t)); }

# time_to_listen COMMAND...: starts COMMAND, reads its output from a pipe until a line
# holds "listening on", stops it, and prints the microseconds from exec to that line.
# Fails when no such line came within 30 s.
time_to_listen() {
  local t0 t1 line started=0 pid
  t0=$(now_us)
  exec 3< <("$@" 2>&1)
  pid=$!
  while IFS= read -r -t 30 -u 3 line; do
    if [[ $line == *"listening on"* ]]; then started=1; break; fi
  done
  t1=$(now_us)
  kill "$pid" 2>/dev/null || true
  exec 3<&-
  # Gone before the next start, so the two sides never overlap.
  for _ in $(seq 1 5000); do kill -0 "$pid" 2>/dev/null || break; sleep 0.001; done
  [ "$started" = 1 ] || return 1
  echo $((t1 - t0))
}

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# idle_rss COMMAND...: starts COMMAND (output in $work/idle.log), waits for its listening
# line, lets it settle for a second, prints its resident memory in KiB and stops it.
idle_rss() {
  local pid log=$work/idle.log
  : >"$log"
  "$@" >"$log" 2>&1 &
  pid=$!
  wait_for "$log" "listening on"
  sleep 1
  rss_kib "$pid"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

# baseline_executable SCRIPT PATH: PATH made absolute when it names an executable (an
# earlier build of the daemon to run beside this one); nothing when PATH is empty.
baseline_executable() {
  [ -n "$2" ] || return 0
  [ -x "$2" ] || { echo "$1: $2 is not an executable" >&2; return 1; }
  realpath "$2"
}

# round_order ROUND SIDE...: the sides in the order of that round, turned by one place
# each round, so that every side takes every place in turn.
round_order() {
  local round=$1
  shift
  local -a sides=("$@")
  local n=${#sides[@]} i
  for ((i = 0; i < n; i++)); do printf '%s ' "${sides[$(( (i + round - 1) % n ))]}"; done
  echo
}

# min_of / median_of: of the numbers on standard input, one a line.
min_of() { sort -g | head -n 1; }
median_of() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# ratios A_LIST B_LIST: "min / median" of the per-round ratios a/b of two lists of
# figures taken in the same rounds (space-separated).
ratios() {
  local -a a=($1) b=($2)
  local i list=""
  for i in "${!a[@]}"; do
    list+=$(awk -v x="${a[$i]}" -v y="${b[$i]}" 'BEGIN {printf "%.4f", x / y}')$'\n'
  done
  printf '%.2f / %.2f' "$(printf '%s' "$list" | min_of)" "$(printf '%s' "$list" | median_of)"
}

# report LABEL FIGURE...: one line, the label and "min / median" of the figures.
report() {
  local label=$1
  shift
  printf '%-44s %s / %s\n' "$label" "$(printf '%s\n' "$@" | min_of)" "$(printf '%s\n' "$@" | median_of)"
}

# load_note: the machine's load when the figures were taken.
load_note() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"; }
