#!/usr/bin/env bash
# Long runs of every libFuzzer target: builds them under the shared build lock, runs each
# for the given seconds (default 600) at the lowest CPU priority, two at a time, and
# prints executions, coverage and corpus size per target. A crash fails the run and leaves
# its input in build-fuzz/.
#   bench/fuzz_long.sh [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-600}
log=$(mktemp /tmp/fuzz-long.XXXXXX)
FUZZ_STEP=build flock /tmp/norvale-build.lock bash "$here/scripts/fuzz.sh" "$secs" >/dev/null
status=0
FUZZ_STEP=run nice -n 19 bash "$here/scripts/fuzz.sh" "$secs" -V >"$log" 2>&1 || status=1
/usr/bin/python3 - "$log" "$secs" <<'PY'
import re, sys
names, stats = {}, {}
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"\s*Start\s+(\d+): (\S+)", line) or re.match(r"test (\d+)$", line)
    if m and m.lastindex == 2:
        names[m.group(1)] = m.group(2)
    m = re.match(r"(\d+): (.*)", line)
    if not m:
        continue
    n, text = m.groups()
    s = stats.setdefault(n, {})
    if "DONE" in text or "NEW" in text or "REDUCE" in text or "pulse" in text:
        for key in ("cov", "ft"):
            k = re.search(rf"\b{key}: (\d+)", text)
            if k: s[key] = int(k.group(1))
        k = re.search(r"corp: (\d+)/", text)
        if k: s["corp"] = int(k.group(1))
    k = re.match(r"stat::number_of_executed_units: (\d+)", text)
    if k: s["execs"] = int(k.group(1))
    if "ERROR: libFuzzer" in text or "ERROR: AddressSanitizer" in text or "runtime error" in text:
        s["crash"] = True
print(f"{'target':34} {'seconds':>7} {'executions':>12} {'exec/s':>8} {'cov':>6} {'ft':>6} {'corpus':>7}  result")
for n in sorted(stats, key=lambda x: names.get(x, x)):
    s = stats[n]
    if "execs" not in s and "cov" not in s:
        continue
    e = s.get("execs", 0)
    print(f"{names.get(n, n):34} {sys.argv[2]:>7} {e:>12,} {e // int(sys.argv[2]):>8,} {s.get('cov', 0):>6} "
          f"{s.get('ft', 0):>6} {s.get('corp', 0):>7}  {'CRASH' if s.get('crash') else 'no crash'}")
PY
echo "full log: $log"
exit $status
