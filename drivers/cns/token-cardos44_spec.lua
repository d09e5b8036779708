-- The CardOS 4.4 main file: what is read from it, what is skipped and what is fatal.
local cardos = require("token-cardos44")

local function der(tag, value)
  local n = #value
  local head = n < 128 and string.char(n) or (n < 256 and "\129" .. string.char(n)
    or "\130" .. string.char(math.floor(n / 256), n % 256))
  return string.char(tag) .. head .. value
end
local function seq(...) return der(0x30, table.concat({ ... })) end
local function set(...) return der(0x31, table.concat({ ... })) end
local function int(n) return der(0x02, string.char(n)) end
local function attr(t, v) return seq(der(0x06, string.char(t % 256, math.floor(t / 256), 0, 0)), der(0x04, v)) end

local CREDS = seq(set(seq(der(0x12, "PIN"), int(1), int(4), int(8)), seq(der(0x12, "PUK"), int(2), int(8), int(12))))

local function main_file(...)
  return seq(int(2), der(0x13, "\5\4\2\0"), der(0x13, "SERIAL0123456789XX"), CREDS, ...)
end

describe("CardOS 4.4 main file", function()
  it("reads credentials, certificates and keys with their attributes, skipping malformed parts", function()
    local certs = seq(der(0x04, "\96\0"), set(
      seq(int(3), der(0x04, "\16\1"), set(attr(0x03, "Cert"), attr(0x102, "\69\1"), der(0x04, "not an attribute"))),
      der(0x05, ""),                           -- not an object
      seq(int(9), der(0x04, "\16\2"))))        -- an object of no known type
    local keys = seq(der(0x04, "\64\0"), set(seq(int(4), int(0x0C), int(0), int(3), set(attr(0x102, "\69\1")))))
    local d = cardos.parse_card_infos(main_file(der(0x04, "not a list"), seq(int(1)), certs, keys))
    assert.are.same({ ref = 1, min = 4, max = 8 }, { ref = d.PIN.ref, min = d.PIN.min, max = d.PIN.max })
    assert.are.same({ ref = 2, min = 8, max = 12 }, { ref = d.PUK.ref, min = d.PUK.min, max = d.PUK.max })
    assert.are.equal("SERIAL0123456789XX", d.serial)
    assert.are.same({ { type = 3, path = "\16\1", attributes = { { ckatype = 0x03, ckaval = "Cert" },
                                                                  { ckatype = 0x102, ckaval = "\69\1" } } } },
                    d.lists["\96\0"])
    assert.are.same({ { type = 4, algo = 0x0C, kid = 3, attributes = { { ckatype = 0x102, ckaval = "\69\1" } } } },
                    d.lists["\64\0"])
  end)

  it("refuses a file whose required structure is broken", function()
    for what, data in pairs {
      ["not DER"] = "\48\130\1",
      ["wrong version"] = seq(int(3), der(0x13, "\5\4\2\0"), der(0x13, "S"), CREDS),
      ["other application"] = seq(int(2), der(0x13, "\5\4\2\1"), der(0x13, "S"), CREDS),
      ["one credential"] = seq(int(2), der(0x13, "\5\4\2\0"), der(0x13, "S"),
                               seq(set(seq(der(0x12, "PIN"), int(1), int(4), int(8))))),
      ["no credentials"] = seq(int(2), der(0x13, "\5\4\2\0"), der(0x13, "S")),
      ["truncated"] = main_file():sub(1, -3),
    } do
      local ok, err = pcall(cardos.parse_card_infos, data)
      assert.is_false(ok, what)
      assert.truthy(tostring(err):find("invalid main file", 1, true), what .. ": " .. tostring(err))
    end
  end)
end)
