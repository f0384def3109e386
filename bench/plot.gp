# The benchmark's plot, from hmbench's results.tsv:
#   gnuplot -e "results='results.tsv'; output='bench.png'" bench/plot.gp
# Top: every case's ratio of the bridge to each raw client (median, and the lowest and highest
# paired ratio): the two-operation client and the bulk-reading one. Bottom: MB/s by message
# size, bridge and the two-operation client.
if (!exists("results")) results = 'results.tsv'
if (!exists("output")) output = 'bench.png'

set terminal pngcairo size 1400,1000 font ",10"
set output output
set datafile separator "\t"
set key autotitle columnhead
set multiplot layout 2,1 title "host\\_manager: bridge against the raw clients (Wine)"

# Logarithmic: towards the guest small frames run hundreds of times as fast as with the
# two-operation client, while most ratios lie near 1.
set ylabel "bridge / raw client (log)"
set logscale y
set yrange [0.01:5000]
set ytics (0.01, 0.03, 0.1, 0.3, 1, 3, 10, 30, 100, 300, 1000, 3000)
set xrange [-1:*]
set offsets 0, 1, 0, 0
set grid ytics
set xtics rotate by 60 right font ",8"
set arrow from graph 0, first 0.95 to graph 1, first 0.95 nohead dt 2 lc rgb "red"
set arrow from graph 0, first 1.0 to graph 1, first 1.0 nohead dt 3 lc rgb "gray"
set bmargin 9
plot results using 1:7:8:9:xtic(12) with yerrorbars pt 7 ps 1 lc rgb "#1f77b4" title "against the two-operation client (median, min-max of paired runs)", \
     results using ($1+0.3):14:15:16 with yerrorbars pt 5 ps 1 lc rgb "#ff7f0e" title "against the bulk client"
unset arrow
unset logscale y
unset ytics
set ytics

set ylabel "MB/s (message bytes)"
set xlabel "message size, bytes"
set logscale xy
set yrange [*:*]
set xrange [5:1600000]
set xtics ("8 B" 8, "64 B" 64, "512 B" 512, "4 KiB" 4096, "64 KiB" 65536, "1 MiB" 1048576) norotate font ",10"
set bmargin 4
set key top left
sel(g, c, v) = (strcol(2) eq g && strcol(3) eq c) ? v : 1/0
plot results using (sel("guest>UI", "1 pipe", $4)):10 with linespoints pt 7 lc rgb "#1f77b4" title "guest>UI 1 pipe, bridge", \
     results using (sel("guest>UI", "1 pipe", $4)):11 with linespoints pt 6 dt 2 lc rgb "#1f77b4" title "guest>UI 1 pipe, raw", \
     results using (sel("guest>UI", "8 pipes", $4)):10 with linespoints pt 5 lc rgb "#2ca02c" title "guest>UI 8 pipes, bridge", \
     results using (sel("guest>UI", "8 pipes", $4)):11 with linespoints pt 4 dt 2 lc rgb "#2ca02c" title "guest>UI 8 pipes, raw", \
     results using (sel("UI>guest", "1 reg", $4)):10 with linespoints pt 9 lc rgb "#d62728" title "UI>guest 1 registered, bridge", \
     results using (sel("UI>guest", "1 reg", $4)):11 with linespoints pt 8 dt 2 lc rgb "#d62728" title "UI>guest 1 registered, raw", \
     results using (sel("UI>guest", "1024 reg", $4)):10 with linespoints pt 13 lc rgb "#9467bd" title "UI>guest 1024 registered, bridge"
unset multiplot
