-- wrk script: POSTs the form bodies of BODIES (one a line) to the call-back route; the threads take
-- every n-th line. With STOP_AT_END=1 each body is sent once and a thread stops when its share is
-- sent; otherwise the threads start over.
local bodies = {}
local threads = {}

function setup(thread)
  thread:set("tid", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  for line in io.lines(os.getenv("BODIES")) do table.insert(bodies, line) end
  nthreads = tonumber(os.getenv("WRK_THREADS"))
  stop_at_end = os.getenv("STOP_AT_END") == "1"
  index = tid
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
end

function request()
  local body = bodies[index]
  if body == nil then
    if stop_at_end then wrk.thread:stop() end
    index = tid
    body = bodies[index]
  end
  index = index + nthreads
  return wrk.format(nil, nil, nil, body)
end

function response(status, headers, body)
  if body ~= "success" then failed = (failed or 0) + 1 end
end
-- (after a stop, the one request already built is a replay of an order paid in this pass)

function done(summary, latency, requests)
  local bad = 0
  for _, t in ipairs(threads) do bad = bad + (t:get("failed") or 0) end
  io.write(string.format("not_success=%d\n", bad))
end
