set terminal svg size 1000,620 dynamic enhanced font "sans,12" background rgb "white"
set output "bench.svg"
set title "Reclaim on tmpfs: time from start to reserve (daemon 611a33d2e026c67b)"
set logscale xy
set format y "10^{%L}"
set xlabel "entries in the tree (files and directories)"
set ylabel "time (s)"
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set key outside right top vertical Left reverse
plot "bench-plot.dat" index 0 using 1:2 with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "one directory", \
     "bench-plot.dat" index 0 using 1:3 with linespoints lw 1 dt 2 pt 6 lc rgb "#1f77b4" notitle, \
     "bench-plot.dat" index 0 using 1:4 with linespoints lw 1 dt 3 pt 4 lc rgb "#1f77b4" notitle, \
     "bench-plot.dat" index 1 using 1:2 with linespoints lw 2 pt 7 lc rgb "#d62728" title "event directories", \
     "bench-plot.dat" index 1 using 1:3 with linespoints lw 1 dt 2 pt 6 lc rgb "#d62728" notitle, \
     "bench-plot.dat" index 1 using 1:4 with linespoints lw 1 dt 3 pt 4 lc rgb "#d62728" notitle, \
     "bench-plot.dat" index 2 using 1:2 with linespoints lw 2 pt 7 lc rgb "#9467bd" title "hour directories + marker", \
     "bench-plot.dat" index 2 using 1:3 with linespoints lw 1 dt 2 pt 6 lc rgb "#9467bd" notitle, \
     "bench-plot.dat" index 2 using 1:4 with linespoints lw 1 dt 3 pt 4 lc rgb "#9467bd" notitle, \
     "bench-plot.dat" index 3 using 1:2 with linespoints lw 2 pt 7 lc rgb "#8c564b" title "files/directories alternating", \
     "bench-plot.dat" index 3 using 1:3 with linespoints lw 1 dt 2 pt 6 lc rgb "#8c564b" notitle, \
     "bench-plot.dat" index 3 using 1:4 with linespoints lw 1 dt 3 pt 4 lc rgb "#8c564b" notitle, \
     NaN with lines lw 2 lc rgb "black" title "daemon", \
     NaN with lines lw 1 dt 2 lc rgb "black" title "find -delete", \
     NaN with lines lw 1 dt 3 lc rgb "black" title "shell loop (extrapolated)"
