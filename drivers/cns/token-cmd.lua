-- Token driver of CMD cards: the CMG scheme without secure messaging, over the paths of
-- this product; PIN changes touch the CNS PIN only.
local cmg = require("token-cmg")

local function model(self)
  if self.dsmode == "dsonly" then return "DS" end
  if self.dsmode == "authonly" then return "AUTH" end
  return "AUTH DS"
end

return cmg.variant {
  name = "cmd_milcard", card_field = "cmd_hcard", prefix = "i", log_prefix = "token-cmd", label = "CMD",
  manufacturer = "", model = model, uses_sm = false, hidecachedspincheck = "false", ds_pin_steps = false,
  flush_at_start = true,
  paths = {
    sig_cert = "12001400C000", sig_df = "12001400", sig_kid = 2, sig_pub = "12001400C100",
    crypt_cert = "1200300060000000", crypt_df = "1200300040000001", crypt_kid = 1,
    crypt_pub = "12003000400000010001",
    cns_cert = "11001101", cns_pub = "3F01", cns_kid = 0x31,
    cns_id = "CMD0", ds_id = "DS0", crypt_id = "CMD1",
  },
}
