# (a) Authenticated GET / by connections (bench/kdf_load.sh): requests per second as a ratio
# to the floor, cores / single-chain derivation time, for each side of the run.
width = 720; height = 420
load dir."/common.gp"
file = csv("kdf_load.csv")
at(side) = strcol("side") eq side ? column("ratio_to_floor") : NaN
# A run without --baseline has no third side: no key entry for it then (gnuplot still warns
# that the series has no points).
stats file using (strcol("side") eq "baseline") nooutput
baseline = STATS_sum > 0 ? "baseline binary (--baseline)" : ""

set title "Authenticated GET /, throughput by connections"
set xlabel "connections"
set ylabel "requests/s / (cores / single-chain derivation time)"
set logscale x 2
set xrange [0.8:*]
set yrange [0:*]
set offsets 0, 0, graph 0.1, 0
plot file using "connections":(at("batched")) with linespoints lt 1 title "batched", \
     file using "connections":(at("single")) with linespoints lt 2 \
       title "FLAGVAULT\\_KDF=single", \
     file using "connections":(at("baseline")) with linespoints lt 3 title baseline, \
     1 with lines lt 0 lw 1 title "floor"
