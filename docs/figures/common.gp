# The look shared by the figures, loaded by each figure's script after it sets width and
# height. scripts/figures sets `data` (the folder of CSV files) and `out` (the SVG to write).
# A fixed size and font and no hover script (fixed, not dynamic): the same data gives the
# same file.
set terminal svg size width,height fixed enhanced font "sans,11" background rgb "white"
set output out
set datafile separator comma
set datafile columnheaders
# A series is picked out of a CSV by giving NaN for the other rows; as "missing" rather than
# undefined, those rows do not break the series' line.
set datafile missing NaN
csv(name) = data."/".name
set grid
set key top left box
set tics nomirror
set border 3
# One colour per side or ledger, the same in every figure.
set linetype 1 lc rgb "#0072b2" lw 2 pt 7 ps 0.9
set linetype 2 lc rgb "#d55e00" lw 2 pt 5 ps 0.9
set linetype 3 lc rgb "#6b6b6b" lw 2 pt 9 ps 1.1
set linetype 4 lc rgb "#009e73" lw 2 pt 13 ps 1.1
set linetype 5 lc rgb "#e69f00" lw 2 pt 11 ps 1.1
set linetype 6 lc rgb "#cc79a7" lw 2 pt 3 ps 1.1
