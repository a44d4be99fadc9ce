# (d) GET /GetFlags of one client by ledger size (bench/load.sh): on the file ledger with the
# same select timed directly on the file (part d), and on PostgreSQL as a ratio to its latency
# on the smallest ledger (part g). Each point is the lowest of the rounds.
width = 960; height = 420
load dir."/common.gp"
set multiplot layout 1,2 title "GET /GetFlags by ledger size"
set xlabel "rows in the ledger"
set logscale x 10
set format x "10^{%L}"
set xrange [5e3:2e6]

set title "file ledger (part d)"
set ylabel "latency (ms)"
set logscale y 10
set format y "%g"
file = csv("load_getflags_file.csv")
plot file using "rows":"service_p99_ms" with linespoints lt 1 title "GetFlags p99", \
     file using "rows":"service_p50_ms" with linespoints lt 1 dt 2 title "GetFlags median", \
     file using "rows":"select_p99_ms" with linespoints lt 3 title "direct SELECT p99", \
     file using "rows":"select_p50_ms" with linespoints lt 3 dt 2 title "direct SELECT median"

set title "PostgreSQL ledger (part g)"
set ylabel "latency / latency on the smallest ledger"
unset logscale y
set yrange [0:2]
file = csv("load_getflags_pg.csv")
plot file using "rows":"p99_ratio_to_smallest" with linespoints lt 4 title "GetFlags p99", \
     file using "rows":"p50_ratio_to_smallest" with linespoints lt 4 dt 2 title "GetFlags median", \
     1.5 with lines lt 0 lw 1 title "target 1.5"
unset multiplot
