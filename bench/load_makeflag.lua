-- wrk script for POST /MakeFlag: every request stores a flag text that no other request of the
-- run (nor of any other run) has sent, so none is refused as a duplicate, and every answer
-- other than 200 is counted, with how many of them were "database is locked".
--
-- Arguments after "--": the Authorization header value, a run tag unique to this run.
-- done() prints "name value" lines; latencies are in microseconds.

local threads = {}
local next_id = 1

function setup(thread)
  thread:set("id", next_id)
  table.insert(threads, thread)
  next_id = next_id + 1
end

function init(args)
  math.randomseed(os.time() * 1000 + id)
  -- Thread id, run tag and a random part keep the texts apart across threads and runs; the
  -- counter keeps them apart within a thread.
  prefix = string.format('{"flag":"load %s %d %08x ', args[2] or "run", id,
                         math.random(0, 0x7fffffff))
  headers = {
    ["Authorization"] = args[1],
    ["Content-Type"] = "application/json",
  }
  counter = 0
  non200 = 0
  locked = 0
  duplicate = 0
  first_error = ""
end

function request()
  counter = counter + 1
  return wrk.format("POST", "/MakeFlag", headers, prefix .. counter .. '"}')
end

function response(status, _, body)
  if status ~= 200 then
    non200 = non200 + 1
    if string.find(body, "database is locked", 1, true) then
      locked = locked + 1
    elseif string.find(body, "UNIQUE constraint failed", 1, true) then
      duplicate = duplicate + 1
    end
    if first_error == "" then first_error = status .. " " .. body end
  end
end

function done(summary, latency, _)
  local total_non200, total_locked, total_duplicate, first = 0, 0, 0, ""
  for _, thread in ipairs(threads) do
    total_non200 = total_non200 + thread:get("non200")
    total_locked = total_locked + thread:get("locked")
    total_duplicate = total_duplicate + thread:get("duplicate")
    if first == "" then first = thread:get("first_error") end
  end
  local seconds = summary.duration / 1e6
  local ok = summary.requests - total_non200
  io.write(string.format("requests %d\n", summary.requests))
  io.write(string.format("ok %d\n", ok))
  io.write(string.format("ok_per_second %.1f\n", ok / seconds))
  io.write(string.format("non200 %d\n", total_non200))
  io.write(string.format("locked %d\n", total_locked))
  io.write(string.format("duplicate %d\n", total_duplicate))
  io.write(string.format("socket_errors %d\n", summary.errors.connect + summary.errors.read +
                                                 summary.errors.write + summary.errors.timeout))
  io.write(string.format("latency_p50_us %d\n", latency:percentile(50)))
  io.write(string.format("latency_p99_us %d\n", latency:percentile(99)))
  io.write(string.format("latency_max_us %d\n", latency.max))
  io.write(string.format("first_error %q\n", first))
end
