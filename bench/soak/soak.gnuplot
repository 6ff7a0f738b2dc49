# The soak's samples, one panel per quantity, one line per viewer.
# gnuplot -e "csv='samples.csv'; png='soak.png'" soak.gnuplot
set terminal pngcairo size 1400,1000 font ",10"
set output png
set datafile separator ","
set key autotitle columnhead
set multiplot layout 2,2 title "opview soak"
set xlabel "minutes"
set grid
# Room above and below, so that a flat line is not hidden by the frame.
set offsets graph 0, 0, 0.1, 0.1
stats csv using 2 nooutput
viewers = int(STATS_max) + 1
set title "resident memory (MiB)"
plot for [v=0:viewers-1] csv using ($2 == v ? $1 / 60 : 1/0):($3 / 1024) with lines title sprintf("viewer %d", v)
set title "open descriptors"
set yrange [0:*]
plot for [v=0:viewers-1] csv using ($2 == v ? $1 / 60 : 1/0):4 with lines title sprintf("viewer %d", v)
set title "threads"
plot for [v=0:viewers-1] csv using ($2 == v ? $1 / 60 : 1/0):5 with lines title sprintf("viewer %d", v)
set title "log size (KiB)"
set autoscale y
plot for [v=0:viewers-1] csv using ($2 == v ? $1 / 60 : 1/0):($6 / 1024) with lines title sprintf("viewer %d", v)
unset multiplot
