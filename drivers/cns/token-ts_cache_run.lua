-- One process of the cache spec: lists the InCard/TS card of reader 0 with the value
-- cache on and reads every attribute of every object.
local tokents = require("token-ts")
local ctx = assert(pcsc.establishcontext())
local reader = assert(os.getenv("TAVO_BENCH_READER_0"))
local t = tokents.new({ hcard = assert(ctx:connect(reader, pcsc.SHARE_SHARED, pcsc.PROTOCOL_T1)),
                        reader_name = reader, slotID = 0 })
t:initialize({ fastread = "true", qvcachepath = os.getenv("TAVO_BENCH_DIR") .. "/qvcache" })
t:begin_transaction()
t:get_info()
local a = t:get_objects()
local n = 0
for h = a.min_index, a.max_index do
  if a[h] then
    n = n + 1
    for _, at in ipairs({ CKA.VALUE, CKA.MODULUS, CKA.PUBLIC_EXPONENT, CKA.SUBJECT }) do
      t:get_attribute_value(h, at, false)
    end
  end
end
t:end_transaction()
print("objects " .. n)
