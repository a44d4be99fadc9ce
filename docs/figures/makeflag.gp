# (c) POST /MakeFlag of distinct flags by writers (bench/load.sh): on the file ledger against
# raw SQLite inserts on the same disk (part c), and on PostgreSQL against the file ledger in
# the same rounds (part g). Points are the median of the rounds' ratios, bars their range.
width = 960; height = 420
load dir."/common.gp"
set multiplot layout 1,2 title "POST /MakeFlag by writers"
set xlabel "writers"
set logscale x 2
set xrange [0.7:90]
set yrange [0:*]
set offsets 0, 0, graph 0.15, 0
set key bottom right reverse Left

set title "file ledger (part c); bars: range of the rounds"
set ylabel "MakeFlag/s / SQLite single-row inserts/s"
plot csv("load_makeflag_file.csv") \
       using "writers":"ratio_to_floor_median":"ratio_to_floor_min":"ratio_to_floor_max" \
       with yerrorlines lt 1 title "file ledger", \
     0.9 with lines lt 0 lw 1 title "target 0.9"

set title "PostgreSQL ledger (part g); bars: range of the rounds"
set ylabel "MakeFlag/s on PostgreSQL / on the file ledger"
plot csv("load_makeflag_pg.csv") \
       using "writers":"postgresql_to_file_median":"postgresql_to_file_min":"postgresql_to_file_max" \
       with yerrorlines lt 4 title "PostgreSQL / file", \
     1 with lines lt 0 lw 1 title "same rate"
unset multiplot
