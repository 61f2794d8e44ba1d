# Helpers the engine benchmarks share; sourced.
#  - median_of FILE: the median wall time of a hyperfine --export-json file;
#  - peak_mib CMD...: runs CMD once under /usr/bin/time, prints its max RSS in MiB;
#  - ratio A B: A / B to two places;
#  - record_row ROW HERE REF_NAME REF PEAK: prints the row and, when
#    BENCH_RESULTS names a file, appends it there as one TSV line
#    (row, here_seconds, reference_name, reference_seconds, ratio, peak_MiB).
#    A figure that is not in seconds carries its unit after a space
#    ("48.0 MiB", "8.02 MiB/s"); the ratio reads the number before it.

median_of() {
  python3 -c "import json,sys,statistics; print(f\"{statistics.median(json.load(open(sys.argv[1]))['results'][0]['times']):.3f}\")" "$1"
}

peak_mib() {
  local out
  out=$(mktemp)
  "/usr/bin/time" -f '%M' -o "$out" "$@" >/dev/null 2>&1 || { rm -f "$out"; return 1; }
  python3 -c "import sys; print(f'{int(open(sys.argv[1]).read().split()[-1]) / 1024:.0f}')" "$out"
  rm -f "$out"
}

ratio() { python3 -c "import sys; print(f'{float(sys.argv[1].split()[0]) / float(sys.argv[2].split()[0]):.2f}')" "$1" "$2"; }

# A bare number is seconds; anything else already names its unit.
with_unit() { if [[ $1 =~ ^[0-9.]+$ ]]; then echo "$1 s"; else echo "${1:--}"; fi; }

record_row() {
  local row=$1 here=$2 ref_name=${3:-} ref=${4:-} peak=${5:-} r=""
  [[ -n $here && -n $ref ]] && r=$(ratio "$here" "$ref")
  printf '%-44s %10s   %-44s %10s   ratio %-6s peak %s MiB\n' "$row" "$(with_unit "$here")" "$ref_name" \
    "$(with_unit "$ref")" "${r:--}" "${peak:--}"
  if [[ -n ${BENCH_RESULTS:-} ]]; then
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$row" "$here" "$ref_name" "$ref" "$r" "$peak" >>"$BENCH_RESULTS"
  fi
}
