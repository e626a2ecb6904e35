# Shared by the bench scripts (bash): timing of warm runs.
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
# Runs the commands given (each one word: a command line quoted with `printf '%q '`) in turn, one
# after another, for $runs rounds, and prints the median seconds of each, one line per command in
# the order given. Taking turns lets a drift of a busy machine reach every command alike; the
# clock is the shell's own ($EPOCHREALTIME), so no process starts inside the timed span.
time_alternating() {
  local -a times=()
  local r i s e
  for ((r = 0; r < runs; r++)); do
    for ((i = 1; i <= $#; i++)); do
      s=$EPOCHREALTIME
      eval "${!i}" >/dev/null
      e=$EPOCHREALTIME
      times[i]+="$(echo "$e - $s" | bc -l) "
    done
  done
  for ((i = 1; i <= $#; i++)); do tr ' ' '\n' <<<"${times[i]}" | grep . | median; done
}
# A command line as one word for time_alternating.
cmd() { printf '%q ' "$@"; }
