-- Prints one machine-readable line after a wrk run:
--   RESULT <requests/s> <p99 latency in microseconds> <errors> <requests>
-- Errors are socket errors plus answers outside 2xx/3xx.
done = function(summary, latency, requests)
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write
               + summary.errors.timeout + summary.errors.status
  local seconds = summary.duration / 1000000
  io.write(string.format("RESULT %.1f %d %d %d\n", summary.requests / seconds,
                         latency:percentile(99), errors, summary.requests))
end
