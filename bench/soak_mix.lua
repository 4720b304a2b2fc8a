-- wrk script for bench/soak: rotates requests over the paths given as arguments, counts every
-- reply outside 2xx, and stops each thread after its share of a fixed request count.
--   wrk ... -s bench/soak_mix.lua URL -- TOTAL THREADS [auth=BASE64] [close] PATH...
-- Prints "SOAK_THREAD_DONE" as each thread has its share, and at the end one line
-- "SOAK responses=N non2xx=N connect=N read=N write=N timeout=N".

local threads = {}

function setup(thread)
  table.insert(threads, thread)
  thread:set("id", #threads)
end

function init(args)
  local total = tonumber(args[1]) or 0
  local nthreads = tonumber(args[2]) or 1
  quota = math.ceil(total / nthreads)
  responses = 0
  non2xx = 0
  local headers = {}
  local paths = {}
  for i = 3, #args do
    local a = args[i]
    if a:sub(1, 5) == "auth=" then
      headers["Authorization"] = "Basic " .. a:sub(6)
    elseif a == "close" then
      headers["Connection"] = "close"
    else
      table.insert(paths, a)
    end
  end
  if #paths == 0 then
    paths = {"/"}
  end
  -- Requests are prebuilt once: formatting them per request would cost the load generator more
  -- than the server.
  reqs = {}
  for i, p in ipairs(paths) do
    reqs[i] = wrk.format("GET", p, headers)
  end
  -- Threads start at different places in the rotation so that every path is in flight at once.
  next_req = ((id or 1) - 1) % #reqs + 1
end

function request()
  local r = reqs[next_req]
  next_req = next_req % #reqs + 1
  return r
end

function response(status, headers, body)
  responses = responses + 1
  if status < 200 or status > 299 then
    non2xx = non2xx + 1
  end
  if quota > 0 and responses >= quota then
    -- wrk runs for its whole duration even when every thread has stopped: the line tells the
    -- caller to end it early with SIGINT.
    if responses == quota then
      io.write("SOAK_THREAD_DONE\n")
      io.flush()
    end
    wrk.thread:stop()
  end
end

function done(summary, latency, requests)
  local r, n = 0, 0
  for _, t in ipairs(threads) do
    r = r + (t:get("responses") or 0)
    n = n + (t:get("non2xx") or 0)
  end
  local e = summary.errors
  io.write(string.format("SOAK responses=%d non2xx=%d connect=%d read=%d write=%d timeout=%d\n",
                         r, n, e.connect, e.read, e.write, e.timeout))
end
