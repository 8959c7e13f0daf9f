#!/usr/bin/env bash
# Runs the timed tools and prints each figure beside its anchor, both
# measured in this run. Needs a tree configured with -DPLUMACAST_BENCH=ON:
#   benches/run_table.sh [build tree=build/release] [monitor seconds=60]
#                        [recording seconds=60] [recording rounds=3]
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-build/release}
monitor_seconds=${2:-60}
recording_seconds=${3:-60}
recording_rounds=${4:-3}
bench=$tree/benches

printf '%-40s | %-28s | %-22s | %s\n' figure anchor plumacast ratio
printf '%s\n' "$(printf '%.0s-' {1..110})"

# get_snapshot: medians of five repetitions, every benchmark in one process.
json=$("$bench/plumacast_bench_snapshot" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null)
python3 - "$json" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.loads(sys.argv[1])["benchmarks"]
        if b.get("aggregate_name") == "median"}
ms = lambda name: runs[name]["real_time"]
snap, raw, dumped = ms("BM_Snapshot"), ms("BM_RawRows"), ms("BM_RawRowsDumped")
kb = runs["BM_Snapshot"]["reply_bytes"] / 1000
row = "{:<40} | {:<28} | {:<22} | {}"
print(row.format(f"get_snapshot 200/500/5000 ({kb:.0f} KB)", f"rows read raw {raw:.2f} ms",
                 f"{snap:.2f} ms", f"{snap / raw:.2f} (goal <= 5 ms)"))
print(row.format("", f"read raw + dumped {dumped:.2f} ms", "", f"{snap / dumped:.2f} (goal <= 1.5)"))
PY

# The idle monitor, 200 auto-record rooms, offline and failing checks.
for mode in offline failing; do
  line=$("$bench/plumacast_bench_monitor_idle" "$monitor_seconds" 10 "$mode")
  share=$(sed -nE 's/.*cpu\/wall ([0-9.]+).*/\1/p' <<<"$line")
  printf '%-40s | %-28s | %-22s | %s\n' "idle monitor, 200 rooms $mode" "-" \
    "$(awk -v s="$share" 'BEGIN { printf "%.2f %% of a core", s * 100 }')" "goal < 1 %"
done

# The same on the program path: the headless program with all its tasks.
benches/program_idle.sh "$tree" "$monitor_seconds" 10 |
  sed -nE 's/^program path, 200 unreachable rooms, ([0-9]+) s: program ([0-9.]+) %.*helpers ([0-9.]+) %.*/\1 \2 \3/p' |
  while read -r secs prog helpers; do
    printf '%-40s | %-28s | %-22s | %s\n' "program path, 200 rooms failing (${secs} s)" \
      "its helpers ${helpers} %" "${prog} % of a core" "goal < 1 %"
  done

# Recording the served 1080p stream, ffmpeg alone against the program's path,
# alternating rounds; CPU-s min/median/max.
"$bench/plumacast_bench_recording_overhead" "$recording_seconds" "$recording_rounds" |
  while read -r fmt secs _ _ _ alone _ program rest; do
    ratio=$(sed -nE 's/.*ratio ([0-9.]+).*/\1/p' <<<"$rest")
    own=$(sed -nE 's/.*own ([0-9.\/]+),.*/\1/p' <<<"$rest")
    printf '%-40s | %-28s | %-22s | %s\n' "recording $secs s 1080p30 6M FLV to $fmt" \
      "ffmpeg alone $alone" "$program (own $own)" "$ratio (goal <= 1.05)"
  done
