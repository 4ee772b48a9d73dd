# Summary of interleaved rounds of two programs, from lines "ROUND NAME MICROSECONDS":
# each program's median, fastest and slowest run, and the speed ratio a/b
# (b's time over a's) per round. Variables: a, b (the names in the lines),
# la, lb (their labels), bytes (input size), rounds, files (0: not shown).
function sort(v, n,   i, j, t) { for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j > 0 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t } }
function report(name, v, n,   m) {
  sort(v, n); m = v[int((n + 1) / 2)]
  printf "%-10s median %9.1f ms  fastest %9.1f ms  slowest %9.1f ms  (", name, m / 1000, v[1] / 1000, v[n] / 1000
  if (files > 0) printf "%.0f files/s, ", files / (m / 1e6)
  printf "%.0f MiB/s at the median)\n", bytes / 1048576 / (m / 1e6)
}
{ t[$1, $2] = $3 }
END {
  for (r = 0; r < rounds; r++) { x[r + 1] = t[r, a]; y[r + 1] = t[r, b]; q[r + 1] = t[r, b] / t[r, a] }
  report(la, x, rounds); report(lb, y, rounds)
  sort(q, rounds)
  printf "speed %s/%s per round: median %.2f  low quartile %.2f  lowest %.2f  highest %.2f  (%d rounds)\n",
    a, b, q[int((rounds + 1) / 2)], q[int((rounds + 3) / 4)], q[1], q[rounds], rounds
}
