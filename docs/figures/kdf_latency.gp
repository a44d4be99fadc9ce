# (b) Latency percentiles of authenticated GET / by connections (bench/kdf_load.sh), each side
# the lowest of its rounds: p99 solid, p50 dashed.
width = 720; height = 420
load dir."/common.gp"
file = csv("kdf_load.csv")
at(side, col) = strcol("side") eq side ? column(col) : NaN
# As in kdf_throughput.gp, a baseline's series are drawn only when the run had one.
stats file using (strcol("side") eq "baseline") nooutput
base = STATS_sum > 0

set title "Authenticated GET /, latency by connections"
set xlabel "connections"
set ylabel "latency (ms)"
set logscale x 2
set logscale y 10
set xrange [0.8:*]
set format y "%g"
p99(side, lt, name) = sprintf('file using "connections":(at("%s", "latency_p99_ms")) with linespoints lt %d title "%s p99"', side, lt, name)
p50(side, lt, name) = sprintf('file using "connections":(at("%s", "latency_p50_ms")) with linespoints lt %d dt 2 title "%s p50"', side, lt, name)
single = "FLAGVAULT\\\\_KDF=single"
eval "plot " . p99("batched", 1, "batched") . ", " . p99("single", 2, single) . \
     (base ? ", " . p99("baseline", 3, "baseline") : "") . ", " . \
     p50("batched", 1, "batched") . ", " . p50("single", 2, single) . \
     (base ? ", " . p50("baseline", 3, "baseline") : "")
