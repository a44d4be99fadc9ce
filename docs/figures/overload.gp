# (k) Authenticated GET / beyond the capacity (bench/load.sh part k): an open loop offers 1, 2
# and 4 times the capacity C measured by a closed loop, every request on a new connection; the
# goodput is the answers 200 within the client's time-out per second, as a ratio to C, each run
# on a fresh service, without and with FLAGVAULT_QUEUE_TARGET_MS, and the build before
# (--baseline, no target). The service on one core, the default kernels; clients give up with a
# FIN. What an ideal server keeps: all it is offered up to C, then C.
width = 720; height = 420
load dir."/common.gp"
file = csv("load_overload.csv")

set title "GET / with credentials under overload, a new connection each, 1000 ms time-out, one core"
set xlabel "offered load (arrivals/s / capacity C)"
set ylabel "goodput (200 answers within the time-out/s) / C"
set xrange [0:4.5]
set xtics ("0" 0, "1x" 1, "2x" 2, "3x" 3, "4x" 4)
set yrange [0:1.2]
set key right center
set samples 451
ideal(x) = x < 1 ? x : 1
# A run without --baseline has no build before: its series is left out rather than drawn empty.
count = "awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == \"goodput_ratio_before\") c = i } " . \
        "NR > 1 && c && $c != \"\" { n++ } END { print n + 0 }' "
before = int(system(count . "'" . file . "'"))
if (before > 0) {
  plot file using "multiplier":"goodput_ratio_none" with linespoints lt 2 title "no queue target", \
       file using "multiplier":"goodput_ratio_target" with linespoints lt 1 \
         title "FLAGVAULT\\_QUEUE\\_TARGET\\_MS=100", \
       file using "multiplier":"goodput_ratio_before" with linespoints lt 4 \
         title "the build before (no target)", \
       ideal(x) with lines lt 3 lw 1 dt 2 title "ideal min(offered, 1)"
} else {
  plot file using "multiplier":"goodput_ratio_none" with linespoints lt 2 title "no queue target", \
       file using "multiplier":"goodput_ratio_target" with linespoints lt 1 \
         title "FLAGVAULT\\_QUEUE\\_TARGET\\_MS=100", \
       ideal(x) with lines lt 3 lw 1 dt 2 title "ideal min(offered, 1)"
}
