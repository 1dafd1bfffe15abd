-- Pushes of 10 items, each a newer version of one of 200 ids per wrk thread, so
-- every item is kept (the server's write path, not its "ignored" shortcut).
local token = os.getenv("VELMOR_BENCH_TOKEN")
local cipher = string.rep("QUJD", 100)
local threads = 0

setup = function(thread)
  thread:set("tid", threads)
  threads = threads + 1
end

init = function(args)
  counter = 0
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.headers["Authorization"] = "Bearer " .. token
end

request = function()
  counter = counter + 1
  local items = {}
  for i = 1, 10 do
    local id = string.format("bench-%d-%d", tid, (counter * 10 + i) % 200)
    local hlc = string.format("%016d:%04d:t%d", counter, i, tid)
    items[i] = string.format('{"id":"%s","type":"host","cipher":"%s","nonce":"bm9uY2Vub25jZTEy",'
      .. '"mac":"bWFjbWFjbWFjbWFjbWFjbQ==","hlc":"%s","deleted":false,"updatedAt":1700000000000}',
      id, cipher, hlc)
  end
  return wrk.format(nil, nil, nil, '{"items":[' .. table.concat(items, ",") .. ']}')
end
dofile(os.getenv("VELMOR_BENCH_LUA_DIR") .. "/report.lua")
