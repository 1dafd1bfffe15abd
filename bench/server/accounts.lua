-- The seeded accounts, read from the file VELMOR_BENCH_ACCOUNTS_FILE (one "<token> <head>"
-- line each, from bench_server_seed). Each request picks one at random, as requests
-- from many devices arrive at a server; every thread gets its own random sequence.
accounts = {}
for line in io.lines(os.getenv("VELMOR_BENCH_ACCOUNTS_FILE")) do
  local token, head = line:match("^(%S+)%s+(%d+)$")
  if token then accounts[#accounts + 1] = {token = token, head = head} end
end
assert(#accounts > 0, "no accounts in " .. tostring(os.getenv("VELMOR_BENCH_ACCOUNTS_FILE")))

local threads = 0
setup = function(thread)
  thread:set("tid", threads)
  threads = threads + 1
end

-- A random account for the next request.
function pick_account()
  return accounts[math.random(#accounts)]
end

function seed_thread()
  math.randomseed(os.time() * 100 + tid)
end
