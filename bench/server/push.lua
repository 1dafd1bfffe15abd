-- Pushes of 10 items, each to a random seeded account. Every item is a newer version
-- of one of 200 ids per wrk thread (the clock text grows with each request of the
-- thread), so every item is kept: the server's write path, not its "ignored" shortcut.
dofile(os.getenv("VELMOR_BENCH_LUA_DIR") .. "/accounts.lua")
local cipher = string.rep("QUJD", 100)

init = function(args)
  seed_thread()
  counter = 0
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
  local a = pick_account()
  return wrk.format("POST", nil, {["Content-Type"] = "application/json", ["Authorization"] = "Bearer " .. a.token},
                    '{"items":[' .. table.concat(items, ",") .. ']}')
end
dofile(os.getenv("VELMOR_BENCH_LUA_DIR") .. "/report.lua")
