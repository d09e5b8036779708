-- DSX index and switches, byte for byte.
local cardutil = require("cardutil")
local TS = require("token-ts-dsx")

local H, U = cardutil.tohex, cardutil.fromhex

local function entry(over)
  local o = { type = 0x10, id = 1, flags = 0, size = 256, label = "DX#a", cka_id = "ID1", switches = "\8\37", extra = {} }
  for k, v in pairs(over or {}) do o[k] = v end
  return o
end

describe("DSX index", function()
  it("reads the default content as an empty list", function()
    local fs = TS.parse_dsx_fs(U("0001000000000000" .. "3000"))
    assert.are.same({}, fs.objects)
    assert.are.equal("\0\1", fs.version)
  end)

  it("writes each object as A0 with A1 to A6 in order, unknown tags kept after them", function()
    local fs = { version = "\0\1", cache_id = U("0000AABBCCDD"), objects = { entry({ extra = { U("A70101") } }) } }
    local out = TS.build_dsx_fs(fs, true)
    assert.are.equal("0001" .. "0000AABBCCDD" .. "3020" .. "A01E" .. "A1021001" .. "A2020000" .. "A3020100" ..
      "A404" .. H("DX#a") .. "A503" .. H("ID1") .. "A6020825" .. "A70101", H(out))
    local back = TS.parse_dsx_fs(out)
    assert.are.same(fs.objects, back.objects)
  end)

  it("renews the random part of the cache id at every build", function()
    local fs = { version = "\0\1", cache_id = U("0000AABBCCDD"), objects = {} }
    local a, b = TS.build_dsx_fs(fs, false), TS.build_dsx_fs(fs, false)
    assert.are.equal("0000", H(a:sub(3, 4)))
    assert.are_not.equal(a:sub(5, 8), b:sub(5, 8))
  end)

  it("uses long DER lengths past 127 bytes and refuses more than the file holds", function()
    local objects = {}
    for i = 1, 64 do objects[i] = entry({ id = i, label = string.rep("L", 5) }) end
    local out = TS.build_dsx_fs({ objects = objects }, false)
    assert.are.equal("3082", H(out:sub(9, 10)))
    assert.are.equal(64, #TS.parse_dsx_fs(out).objects)
    objects[1].label = string.rep("L", 1000)
    objects[2].label = string.rep("L", 1000)
    assert.is_nil(TS.build_dsx_fs({ objects = objects }, false))
  end)

  it("rejects malformed content", function()
    for _, bad in ipairs({ "", "0001000000000000", "00010000000000003105", "0001000000000000" .. "3004" .. "A1021001",
                           "0001000000000000" .. "300E" .. "A00C" .. "A2020000" .. "A3020100" .. "A4020000" }) do
      assert.is_nil(TS.parse_dsx_fs(U(bad)), bad)
    end
  end)

  it("gives the smallest free id and none when all 64 are used", function()
    local objects = { entry({ id = 1 }), entry({ id = 3 }) }
    assert.are.equal(2, TS.look_for_dsx_free_id({ objects = objects }))
    objects = {}
    for i = 1, 64 do objects[i] = entry({ id = i }) end
    assert.is_nil(TS.look_for_dsx_free_id({ objects = objects }))
  end)
end)

describe("DSX attribute switches", function()
  local T, F = eCK.BBOOL(true), eCK.BBOOL(false)

  it("pack each attribute in its bit and DESTROYABLE false as 8000", function()
    local cases = {
      { { [CKA.MODIFIABLE] = T }, "0001" }, { { [CKA.SIGN] = T, [CKA.LOCAL] = T }, "0024" },
      { { [CKA.ALWAYS_AUTHENTICATE] = T, [CKA.COPYABLE] = T }, "2800" }, { { [CKA.DESTROYABLE] = F }, "8000" },
      { { [CKA.DESTROYABLE] = T, [CKA.DECRYPT] = F }, "0000" },
    }
    for _, c in ipairs(cases) do assert.are.equal(c[2], H(TS.serialize_bools(c[1]))) end
  end)

  it("set all fifteen attributes when read", function()
    local b = TS.deserialize_bools(U("8820"))
    assert.are.equal(T, b[CKA.SIGN])
    assert.are.equal(T, b[CKA.ALWAYS_AUTHENTICATE])
    assert.are.equal(F, b[CKA.DESTROYABLE])
    assert.are.equal(F, b[CKA.MODIFIABLE])
    local n = 0
    for _ in pairs(b) do n = n + 1 end
    assert.are.equal(15, n)
  end)
end)
