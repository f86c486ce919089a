-- wrk: POSTs of QOR_BENCH_BYTES bytes to the URL given to wrk; the summary
-- as key=value lines, latencies in microseconds.
-- An unset or empty variable takes the default.
local bytes = tonumber(os.getenv("QOR_BENCH_BYTES") or "") or 256
wrk.method = "POST"
wrk.body = string.rep("x", bytes)
wrk.headers["Content-Type"] = "application/octet-stream"
-- QOR_BENCH_SINKS=K: the requests go round the names PATH0 .. PATH(K-1), so
-- that K pollers (one per name) can drain what is posted.
local sinks = tonumber(os.getenv("QOR_BENCH_SINKS") or "") or 0
local sent = 0
if sinks > 0 then
  request = function()
    sent = sent + 1
    return wrk.format(nil, wrk.path .. tostring(sent % sinks))
  end
end

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format("requests=%d\nseconds=%.4f\nrate=%.1f\n", summary.requests, seconds,
                         summary.requests / seconds))
  io.write(string.format("errors=%d\n", e.connect + e.read + e.write + e.status + e.timeout))
  for _, p in ipairs({50, 90, 99}) do
    io.write(string.format("latency_us_p%d=%.1f\n", p, latency:percentile(p)))
  end
end
