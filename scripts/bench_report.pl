#!/usr/bin/perl
# The table and the plot of scripts/bench, from the raw numbers it keeps in
# OUT: bench-runs.csv (one line per layout and run), bench-traces.csv (one
# line per traced layout), bench-idle.csv and bench-meta.txt. Writes
# OUT/bench.md, and OUT/bench-plot.gp with its data OUT/bench-plot.dat, which
# gnuplot, run in OUT, turns into OUT/bench.svg.
#
# Usage: perl scripts/bench_report.pl OUT
use strict;
use warnings;

my $out = shift @ARGV or die "usage: bench_report.pl OUT\n";

sub read_csv {
    my ($path) = @_;
    open(my $file, '<', $path) or return ();
    chomp(my $header = <$file> // '');
    my @keys = split /,/, $header;
    my @rows;
    while (my $line = <$file>) {
        chomp $line;
        next if $line eq '';
        my @values = split /,/, $line, -1;
        my %row;
        @row{@keys} = @values;
        push @rows, \%row;
    }
    return @rows;
}

sub median {
    my @sorted = sort { $a <=> $b } @_;
    return undef unless @sorted;
    my $middle = int(@sorted / 2);
    return @sorted % 2 ? $sorted[$middle] : ($sorted[$middle - 1] + $sorted[$middle]) / 2;
}

sub thousands {
    my ($number) = @_;
    1 while $number =~ s/^(\d+)(\d{3})/$1,$2/;
    return $number;
}

sub three_digits {
    my ($value) = @_;
    return sprintf('%.0f', $value) if $value >= 100;
    return sprintf('%.1f', $value) if $value >= 10;
    return sprintf('%.2f', $value);
}

sub duration {
    my ($ms) = @_;
    return '–' unless defined $ms;
    return three_digits($ms) . ' ms' if $ms < 1000;
    my $s = $ms / 1000;
    return three_digits($s) . ' s' if $s < 120;
    return three_digits($s / 60) . ' min' if $s < 7200;
    return three_digits($s / 3600) . ' h' if $s < 172800;
    return three_digits($s / 86400) . ' days';
}

sub ratio {
    my ($value) = @_;
    return '–' unless defined $value;
    return thousands(sprintf('%.0f', $value)) . ' x' if $value >= 100;
    return three_digits($value) . ' x';
}

my %kind_label = (
    flat        => 'files in one directory',
    grouped     => 'files in directories of 600',
    camera      => 'camera: %s days x 24 hours x 14 segments',
    events      => 'event directories of one clip each',
    busy        => 'event directories of one clip each, their folder written to just before',
    hours       => 'hour directories of 10 clips and an ignored marker',
    alternating => 'files and as many one-file directories, alternating in age',
);
my @kind_order = qw(flat grouped camera events busy hours alternating);

sub label {
    my ($kind, $count) = @_;
    my $text = $kind_label{$kind} // $kind;
    return sprintf($text, thousands($count)) if $text =~ /%s/;
    return thousands($count) . ' ' . $text;
}

my %meta;
if (open(my $file, '<', "$out/bench-meta.txt")) {
    while (my $line = <$file>) {
        chomp $line;
        $meta{$1} = $2 if $line =~ /^([a-z_0-9]+)=(.*)$/;
    }
}
my $floor_files = $meta{floor_files} // 30;

# Per layout, in the order measured.
my (@ids, %runs);
for my $row (read_csv("$out/bench-runs.csv")) {
    push @ids, $row->{id} unless $runs{$row->{id}};
    push @{$runs{$row->{id}}}, $row;
}
die "bench_report.pl: no runs in $out/bench-runs.csv\n" unless @ids;
my %traces = map { $_->{id} => $_ } read_csv("$out/bench-traces.csv");
my ($idle) = read_csv("$out/bench-idle.csv");

# The shell loop's time on the whole tree, from its first deletions: the
# cost of a deletion taken to fall linearly from that on the full tree to
# that on an almost empty card.
sub loop_estimate_ms {
    my ($row) = @_;
    return $row->{loop_ms} if $row->{loop_deleted} >= $row->{deletable};
    my $full = $row->{loop_ms} / $row->{loop_deleted};
    my $empty = $row->{floor_ms} / $floor_files;
    $empty = $full if $empty > $full;
    return $row->{deletable} * ($full + $empty) / 2;
}

my %summary;
for my $id (@ids) {
    my @rows = @{$runs{$id}};
    my %s = (
        kind      => $rows[0]{kind},
        count     => $rows[0]{count},
        entries   => $rows[0]{entries},
        deletable => $rows[0]{deletable},
        runs      => scalar @rows,
        find      => median(map { $_->{find_ms} } @rows),
        daemon    => median(map { $_->{daemon_ms} } @rows),
        first     => median(map { $_->{first_ms} } @rows),
        ratio     => median(map { $_->{daemon_ms} / $_->{find_ms} } @rows),
        loop      => median(map { loop_estimate_ms($_) } @rows),
        speedup   => median(map { loop_estimate_ms($_) / $_->{daemon_ms} } @rows),
        vmhwm     => median(map { $_->{vmhwm_kb} } @rows),
    );
    if (my $trace = $traces{$id}) {
        $s{calls_per_deletion} = $trace->{calls} / $trace->{deletable};
        $s{reads_per_entry} = $trace->{listed} ? $trace->{status_reads} / $trace->{listed} : undef;
    }
    $summary{$id} = \%s;
}

my @md;
push @md, '| id | layout | find -delete | daemon | ratio | shell loop (extrapolated) | speed-up over the shell loop '
    . '| system calls per deletion | status reads per listed entry | VmHWM | runs |';
push @md, '|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|';
for my $id (@ids) {
    my $s = $summary{$id};
    push @md, join(' | ', "| $id", label($s->{kind}, $s->{count}), duration($s->{find}), duration($s->{daemon}),
        ratio($s->{ratio}), duration($s->{loop}), ratio($s->{speedup}),
        defined $s->{calls_per_deletion} ? sprintf('%.1f', $s->{calls_per_deletion}) : '–',
        defined $s->{reads_per_entry} ? sprintf('%.2f', $s->{reads_per_entry}) : '–',
        sprintf('%.1f MiB', $s->{vmhwm} / 1024), $s->{runs}) . ' |';
}

# Doubling: layouts of one kind whose counts differ by a factor of two.
my @pairs;
for my $kind (@kind_order) {
    my @of_kind = sort { $summary{$a}{count} <=> $summary{$b}{count} } grep { $summary{$_}{kind} eq $kind } @ids;
    for my $i (0 .. $#of_kind) {
        for my $j ($i + 1 .. $#of_kind) {
            push @pairs, [$of_kind[$i], $of_kind[$j]]
                if $summary{$of_kind[$j]}{count} == 2 * $summary{$of_kind[$i]}{count};
        }
    }
}
if (@pairs) {
    push @md, '';
    push @md, '| tree doubled | daemon, n | daemon, 2n | growth, daemon | growth, find -delete |';
    push @md, '|---|---:|---:|---:|---:|';
    for my $pair (@pairs) {
        my ($n, $n2) = map { $summary{$_} } @$pair;
        push @md, sprintf('| %s → %s | %s | %s | %.2f x | %.2f x |', label($n->{kind}, $n->{count}),
            thousands($n2->{count}), duration($n->{daemon}), duration($n2->{daemon}),
            $n2->{daemon} / $n->{daemon}, $n2->{find} / $n->{find});
    }
}
if ($idle) {
    push @md, '';
    push @md, sprintf('System calls per idle pass: %.1f (%d calls in %d passes; one pass: %s).',
        $idle->{calls} / $idle->{passes}, $idle->{calls}, $idle->{passes}, $idle->{one_pass});
}
push @md, '';
push @md, "Times are medians of the runs; ratios are taken within each run, and the table shows their medians. "
    . "The shell loop ran for at most $meta{loop_bound} per run and is extrapolated to the whole tree. "
    . "System calls per deletion: every call of the daemon's run (`strace -f -c`) divided by the files it deleted; "
    . "status reads (newfstatat, statx, fstat, lstat, stat) per listed entry: divided by the entries its getdents64 "
    . "calls returned, \".\" and \"..\" left out."
    if defined $meta{loop_bound};

open(my $md, '>', "$out/bench.md") or die "bench_report.pl: $out/bench.md: $!\n";
print $md join("\n", @md), "\n";
close $md;

# The plot: time against tree size, one colour per kind of layout; the
# daemon solid, find -delete dashed, the shell loop dotted.
my %plot_label = (
    flat        => 'one directory',
    grouped     => 'directories of 600',
    camera      => 'camera days/hours',
    events      => 'event directories',
    busy        => 'event directories, folder just written',
    hours       => 'hour directories + marker',
    alternating => 'files/directories alternating',
);
my @colours = ('#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#e377c2', '#9467bd', '#8c564b');
open(my $dat, '>', "$out/bench-plot.dat") or die "bench_report.pl: $out/bench-plot.dat: $!\n";
my @series;
my $index = 0;
for my $k (0 .. $#kind_order) {
    my $kind = $kind_order[$k];
    my @of_kind = sort { $summary{$a}{entries} <=> $summary{$b}{entries} } grep { $summary{$_}{kind} eq $kind } @ids;
    next unless @of_kind;
    print $dat "# $kind: entries, daemon s, find -delete s, shell loop s\n";
    printf $dat "%d %.6f %.6f %.6f\n", $summary{$_}{entries}, $summary{$_}{daemon} / 1000, $summary{$_}{find} / 1000,
        $summary{$_}{loop} / 1000
        for @of_kind;
    print $dat "\n\n";
    push @series, [$index++, $plot_label{$kind}, $colours[$k]];
}
close $dat;

my $title = 'Reclaim on tmpfs: time from start to reserve';
if ($meta{src_commit}) {
    $title .= " (daemon of $meta{src_commit})";
} elsif ($meta{binary_sha256}) {
    $title .= " (daemon $meta{binary_sha256})";
}
open(my $gp, '>', "$out/bench-plot.gp") or die "bench_report.pl: $out/bench-plot.gp: $!\n";
print $gp <<"END";
set terminal svg size 1000,620 dynamic enhanced font "sans,12" background rgb "white"
set output "bench.svg"
set title "$title"
set logscale xy
set format y "10^{%L}"
set xlabel "entries in the tree (files and directories)"
set ylabel "time (s)"
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set key outside right top vertical Left reverse
END
my @plots;
for my $series (@series) {
    my ($i, $label, $colour) = @$series;
    push @plots, qq("bench-plot.dat" index $i using 1:2 with linespoints lw 2 pt 7 lc rgb "$colour" title "$label");
    push @plots, qq("bench-plot.dat" index $i using 1:3 with linespoints lw 1 dt 2 pt 6 lc rgb "$colour" notitle);
    push @plots, qq("bench-plot.dat" index $i using 1:4 with linespoints lw 1 dt 3 pt 4 lc rgb "$colour" notitle);
}
push @plots, 'NaN with lines lw 2 lc rgb "black" title "daemon"';
push @plots, 'NaN with lines lw 1 dt 2 lc rgb "black" title "find -delete"';
push @plots, 'NaN with lines lw 1 dt 3 lc rgb "black" title "shell loop (extrapolated)"';
print $gp "plot ", join(", \\\n     ", @plots), "\n";
close $gp;
