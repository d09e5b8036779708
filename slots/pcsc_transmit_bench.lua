-- APDU round trips per second through pcsc.transmit against a simulated card, beside
-- the bench's own client doing the same APDU, so the library's overhead per APDU shows.
-- Run: scripts/bench-transmit.sh   (not a test)
local seconds = tonumber(os.getenv("BENCH_SECONDS") or "3")
local reader = assert(os.getenv("TAVO_BENCH_READER_0"), "run under tests/cards/pcscd_fixture.py")

local ctx = assert(pcsc.establishcontext())
local h = assert(ctx:connect(reader, pcsc.SHARE_SHARED, pcsc.PROTOCOL_Tx))
h:transmit("\0\164\8\12\4\80\0\80\1") -- select 5000/5001

local function rate(cmd)
  local n, cpu0, t0 = 0, os.clock(), w32.get_ticks()
  repeat
    h:transmit(cmd)
    n = n + 1
  until w32.get_ticks() - t0 >= seconds * 1000
  return n * 1000 / (w32.get_ticks() - t0), (os.clock() - cpu0) / n * 1e6
end

for _, case in ipairs({
  { "GET DATA, 4 bytes", "\0\202\1\1\0" },
  { "READ BINARY, 256 bytes", "\0\176\0\0\0" },
}) do
  local per_s, cpu_us = rate(case[2])
  print(string.format("pcsc.transmit  %-24s %8.0f APDU/s  (%.1f us CPU per APDU in this process)",
                      case[1], per_s, cpu_us))
end
h:disconnect()
ctx:release()
