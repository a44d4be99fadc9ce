# (a) Authenticated GET / by connections (bench/kdf_load.sh): requests per second as a ratio
# to the floor, cores / single-chain derivation time, for each side of the run: batching with
# the kernels chosen as it goes, FLAGVAULT_KDF=single, each kernel forced (--kernels) and a
# baseline binary (--baseline) when the run had them.
width = 720; height = 420
load dir."/common.gp"
file = csv("kdf_load.csv")
at(side) = strcol("side") eq side ? column("ratio_to_floor") : NaN
# Sides a run may lack (--kernels, --baseline) are drawn only when the data has them.
optional = ""
do for [side in "sha2 sha4 avx512 baseline"] {
  stats file using (strcol("side") eq side) nooutput
  if (STATS_sum > 0) {
    name = side eq "baseline" ? "baseline binary (--baseline)" : "FLAGVAULT\\\\_KDF=".side
    style = side eq "baseline" ? "lt 3" : sprintf("lt %d dt 2", side eq "sha2" ? 4 : side eq "sha4" ? 5 : 6)
    optional = optional.sprintf(', file using "connections":(at("%s")) with linespoints %s title "%s"', side, style, name)
  }
}

set title "Authenticated GET /, throughput by connections"
set xlabel "connections"
set ylabel "requests/s / (cores / single-chain derivation time)"
set logscale x 2
set xrange [0.8:*]
set yrange [0:*]
set offsets 0, 0, graph 0.1, 0
eval 'plot file using "connections":(at("batched")) with linespoints lt 1 title "batched", ' . \
     'file using "connections":(at("single")) with linespoints lt 2 title "FLAGVAULT\\_KDF=single"' . \
     optional . ', 1 with lines lt 0 lw 1 title "floor"'
