-- wrk script that only reports: the request comes from the command line (-H for headers);
-- done() prints "name value" lines, latencies in microseconds. Answers of 400 and above are
-- counted by wrk itself (errors.status).

function done(summary, latency, _)
  local seconds = summary.duration / 1e6
  io.write(string.format("requests %d\n", summary.requests))
  io.write(string.format("per_second %.1f\n", summary.requests / seconds))
  io.write(string.format("status_errors %d\n", summary.errors.status))
  io.write(string.format("socket_errors %d\n", summary.errors.connect + summary.errors.read +
                                                 summary.errors.write + summary.errors.timeout))
  io.write(string.format("latency_p50_us %d\n", latency:percentile(50)))
  io.write(string.format("latency_p99_us %d\n", latency:percentile(99)))
  io.write(string.format("latency_max_us %d\n", latency.max))
end
