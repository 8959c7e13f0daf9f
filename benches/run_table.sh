#!/usr/bin/env bash
# Runs the timed tools and prints each figure beside its anchor, both
# measured in this run, as min/median/max where the tool repeats:
#   P1 recording, P2 snapshot at both sizes, P3 idle with helpers, P4 the
#   speech worker and its job, P5 the MP4 box walk, P6 the product export,
#   P7 the first window's memory against a bare WebKitGTK window.
# The room checks of P3 go to real platform hosts, so the whole table runs
# in a network namespace with only loopback up (benches/offline.sh, as
# root). Needs a tree configured with -DPLUMACAST_BENCH=ON:
#   benches/run_table.sh [build tree=build/release] [idle seconds=60]
#                        [recording seconds=30] [recording rounds=3]
#                        [recording formats=mp4] [transcript rounds=5]
set -euo pipefail
cd "$(dirname "$0")/.."
source benches/offline.sh
tree=${1:-build/release}
idle_seconds=${2:-60}
recording_seconds=${3:-30}
recording_rounds=${4:-3}
recording_formats=${5:-mp4}
review_rounds=${6:-5}
bench=$tree/benches
work=$(mktemp -d /tmp/plumacast-table.XXXXXX)
trap 'rm -rf "$work"' EXIT

row() { printf '%-44s | %-34s | %-30s | %s\n' "$@"; }
# min/median/max of the numbers on stdin, with a printf format.
spread() {
  sort -g | awk -v f="$1" '{ v[NR] = $1 } END {
    if (NR == 0) { print "-"; exit }
    printf f "/" f "/" f, v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[NR] }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
row figure anchor plumacast "ratio (goal)"
printf '%s\n' "$(printf '%.0s-' {1..130})"

# P1: the served 1080p stream, ffmpeg alone against the program's path,
# alternating rounds; CPU-s min/median/max.
"$bench/plumacast_bench_recording_overhead" "$recording_seconds" "$recording_rounds" \
  "$recording_formats" |
  while read -r fmt secs _ _ _ alone _ program rest; do
    own=$(sed -nE 's/.*own ([0-9.\/]+),.*/\1/p' <<<"$rest")
    ffmpeg=$(sed -nE 's/.*ffmpeg ([0-9.\/]+)\).*/\1/p' <<<"$rest")
    ratio=$(sed -nE 's/.*ratio ([0-9.]+).*/\1/p' <<<"$rest")
    own_share=$(awk -v o="$own" -v f="$ffmpeg" 'BEGIN { split(o, a, "/"); split(f, b, "/");
      printf "%.3f", a[2] / b[2] }')
    row "P1 recording $secs s 1080p30 6M FLV to $fmt" "ffmpeg alone $alone CPU-s" \
      "program+ffmpeg $program" "$ratio (<= 1.05)"
    row "" "its ffmpeg $ffmpeg CPU-s" "own $own" "$own_share (<= 0.05)"
  done

# P2: get_snapshot, five repetitions of every benchmark in one process.
"$bench/plumacast_bench_snapshot" --benchmark_repetitions=5 --benchmark_format=json \
  >"$work/snapshot.json" 2>/dev/null
python3 - "$work/snapshot.json" <<'PY'
import json, statistics, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "iteration":
        runs.setdefault(b["run_name"], []).append(b)
def ms(name):
    v = sorted(b["real_time"] for b in runs[name])
    return v[0], statistics.median(v), v[-1]
fmt = lambda t: "{:.2f}/{:.2f}/{:.2f} ms".format(*t)
row = "{:<44} | {:<34} | {:<30} | {}"
for size, goal in (("200/500/5000", 1.5), ("1000/5000/5000", 4.0)):
    snap, raw, dumped = (ms(f"{n}/{size}") for n in ("BM_Snapshot", "BM_RawRows", "BM_RawRowsDumped"))
    kb = runs[f"BM_Snapshot/{size}"][0]["reply_bytes"] / 1000
    print(row.format(f"P2 get_snapshot {size} ({kb:.0f} KB)", "rows read raw " + fmt(raw),
                     fmt(snap), f"{snap[1] / raw[1]:.2f} (snapshot <= {goal} ms)"))
    print(row.format("", "read raw + dumped " + fmt(dumped), "", f"{snap[1] / dumped[1]:.2f} (<= 1.2)"))
PY

# P3: what one linkscout start costs before it asks anything (its usage
# answer), beside the loader's floor (/bin/true); processor ms of 20 runs.
start_ms() {
  for _ in $(seq 1 20); do
    perf stat -x, -e task-clock -- "$@" 2>&1 >/dev/null | awk -F, '/task-clock/ { print $1 }'
  done
}
row "P3 linkscout start, processor ms" "/bin/true $(start_ms /bin/true | spread %.2f)" \
  "$(start_ms "$tree/bin/linkscout" | spread %.2f)" "(linkscout <= 10 ms)"
# One whole failing check (the host cannot be looked up here).
row "P3 one failing check, processor ms" "-" \
  "$(start_ms "$tree/bin/linkscout" huya https://www.huya.com/100000 | spread %.2f)" "-"
echo "$(ldd "$tree/bin/linkscout" | wc -l) libraries loaded by a linkscout start;" \
  "libcurl/libcrypto/libstdc++/glib/gio/libsecret among them:" \
  "$(ldd "$tree/bin/linkscout" | grep -cE 'lib(curl|crypto|stdc\+\+|glib|gio|secret)')"
# The room monitor's loop alone, and the headless program with its helpers.
for mode in offline failing; do
  line=$("$bench/plumacast_bench_monitor_idle" "$idle_seconds" 10 "$mode")
  share=$(sed -nE 's/.*cpu\/wall ([0-9.]+).*/\1/p' <<<"$line")
  row "P3 idle monitor, 200 rooms $mode" "-" \
    "$(awk -v s="$share" 'BEGIN { printf "%.2f %% of a core", s * 100 }')" "(< 1 %)"
done
benches/program_idle.sh "$tree" "$idle_seconds" 20 |
  sed -nE 's/^program path, 200 unreachable rooms, ([0-9]+) s: program ([0-9.]+) %.*helpers ([0-9.]+) %.*/\1 \2 \3/p' |
  while read -r secs prog helpers; do
    row "P3 program path, 200 rooms failing (${secs} s)" "its helpers ${helpers} % of a core" \
      "program ${prog} % of a core" \
      "$(awk -v p="$prog" -v h="$helpers" 'BEGIN { printf "%.2f %%", p + h }') (<= 5 %; program <= 0.5 %)"
  done

# P4: the speech worker alone on the recording's audio, decoded beforehand,
# against the whole transcript job on the same 150 s recording, alternating
# rounds, on the model the tree pinned; wall s and CPU-s min/median/max.
"$bench/plumacast_bench_review_job" "$review_rounds" | while read -r line; do
  threads=$(sed -nE 's/.* threads ([0-9]+) .*/\1/p' <<<"$line")
  worker=$(sed -nE 's/.* worker ([0-9.\/]+) s \(CPU-s ([0-9.\/]+)\).*/\1 s, \2 CPU-s/p' <<<"$line")
  job=$(sed -nE 's/.* job ([0-9.\/]+) s \(CPU-s ([0-9.\/]+), own ([0-9.\/]+)\).*/\1 s, \2 CPU-s, own \3/p' <<<"$line")
  ratio=$(sed -nE 's/.*  ratio ([0-9.]+)  cpu ratio ([0-9.]+).*/\1 (CPU \2)/p' <<<"$line")
  row "P4 transcript job, 150 s, $threads threads" "worker alone $worker" "job $job" "$ratio (<= 1.1)"
done

# P5: the MP4 container check against reading the file (512 MiB each).
"$bench/mp4_walk_bench" "$work" 512 | while read -r line; do row "P5 box walk" "cat" "$line" ""; done
rm -f "$work"/*.mp4

# P6: the product-event export against the workbook writer alone.
"$bench/product_export_bench" "$work" | while read -r line; do row "P6 export" "xlsxwriter" "$line" ""; done

# P7: the first window's memory against a bare WebKitGTK window.
if [ -x "$tree/bin/plumacast" ] && [ -x "$bench/plumacast_bench_bare_window" ]; then
  benches/window_memory.sh "$tree" 10 3 | sed "s/^/P7 /"
else
  row "P7 memory against a bare window" "-" "not measured: no program or bare window built" "(<= 1.15 / 1.6)"
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
