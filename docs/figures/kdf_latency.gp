# (b) Latency percentiles of authenticated GET / by connections (bench/kdf_load.sh), each side
# the lowest of its rounds: p99 solid, p50 dashed.
width = 720; height = 420
load dir."/common.gp"
file = csv("kdf_load.csv")
at(side, col) = strcol("side") eq side ? column(col) : NaN
# As in kdf_throughput.gp: the baseline's series have a key entry only when the run had one.
stats file using (strcol("side") eq "baseline") nooutput
base = STATS_sum > 0

set title "Authenticated GET /, latency by connections"
set xlabel "connections"
set ylabel "latency (ms)"
set logscale x 2
set logscale y 10
set xrange [0.8:*]
set format y "%g"
plot file using "connections":(at("batched", "latency_p99_ms")) with linespoints lt 1 \
       title "batched p99", \
     file using "connections":(at("single", "latency_p99_ms")) with linespoints lt 2 \
       title "FLAGVAULT\\_KDF=single p99", \
     file using "connections":(at("baseline", "latency_p99_ms")) with linespoints lt 3 \
       title (base ? "baseline p99" : ""), \
     file using "connections":(at("batched", "latency_p50_ms")) with linespoints lt 1 dt 2 \
       title "batched p50", \
     file using "connections":(at("single", "latency_p50_ms")) with linespoints lt 2 dt 2 \
       title "FLAGVAULT\\_KDF=single p50", \
     file using "connections":(at("baseline", "latency_p50_ms")) with linespoints lt 3 dt 2 \
       title (base ? "baseline p50" : "")
