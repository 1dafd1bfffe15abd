-- Pulls of up-to-date devices: each request a device of a random seeded account,
-- asking for what came after its account's head.
dofile(os.getenv("VELMOR_BENCH_LUA_DIR") .. "/accounts.lua")

init = function(args)
  seed_thread()
end

request = function()
  local a = pick_account()
  return wrk.format("GET", "/v1/sync/pull?since=" .. a.head, {["Authorization"] = "Bearer " .. a.token})
end
dofile(os.getenv("VELMOR_BENCH_LUA_DIR") .. "/report.lua")
