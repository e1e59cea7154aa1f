# Grouped bars of the client's ratios to the baselines, with the target (against HAProxy) per group.
# Called by report.py with datafile and outfile set.
set terminal pngcairo size 1100,560 font "sans,10"
set output outfile
# The end-to-end report sets its own title and series names.
if (!exists("charttitle")) charttitle = "quillmoor-tunnel against its baselines (ratios from one run; median of per-repetition ratios)"
if (!exists("first")) first = "client / HAProxy"
if (!exists("second")) second = "client / no relay"
if (!exists("ylabeltext")) ylabeltext = "client / baseline"
set title charttitle
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set ylabel ylabeltext
set yrange [0:*]
set grid ytics
set key top left
set xtics nomirror
set bmargin 5
plot datafile using 2:xtic(1) title first lc rgb "#3b75af", \
     ''       using 3 title second lc rgb "#9ecae1", \
     ''       using ($0-0.35):4:(0.7):(0) with vectors nohead lw 3 lc rgb "#d62728" title "target vs HAProxy", \
     1 with lines dt 2 lc rgb "#555555" title "parity"
