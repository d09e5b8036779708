-- aes: CMAC (RFC 4493), block modes (SP 800-38A), the CMAC key derivation (values
-- computed with python3-cryptography's CMAC), paddings and checked encryption.
local aes = require("aes")
local hex = require("hex")
local H, X = hex.hexf, hex.hexify

describe("aes", function()
  local K128 = H("2B7E151628AED2A6ABF7158809CF4F3C")
  local K256 = H("603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4")
  local PT = H("6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51"
               .. "30C81C46A35CE411E5FBC1191A0A52EFF69F2445DF4F9B17AD2B417BE66C3710")
  local IV = H("000102030405060708090A0B0C0D0E0F")

  it("derives the RFC 4493 subkeys and reproduces its four examples", function()
    local K1, K2 = aes.Generate_Subkey(K128)
    assert.are.equal("FBEED618357133667C85E08F7236A8DE", X(K1))
    assert.are.equal("F7DDAC306AE266CCF90BC11EE46D513B", X(K2))
    local cases = {
      { 0, "BB1D6929E95937287FA37D129B756746" },
      { 16, "070A16B46B4D4144F79BDD9DD04A287C" },
      { 40, "DFA66747DE9AE63030CA32611497C827" },
      { 64, "51F0BEBF7E3B9D92FC49741779363CFE" },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], X(aes.AES_CMAC(K128, PT:sub(1, c[1]))), c[1])
      assert.are.equal(c[2], X(aes.AES_CMAC(K128, PT, c[1])), c[1] .. " (length argument)")
    end
  end)

  it("reproduces the SP 800-38A ECB and CBC vectors both ways, AES-128 and AES-256", function()
    local cases = {
      { K128, aes.AES_ECB, nil, "3AD77BB40D7A3660A89ECAF32466EF97F5D3D58503B9699DE785895A96FDBAAF"
        .. "43B1CD7F598ECE23881B00E3ED0306887B0C785E27E8AD3F8223207104725DD4" },
      { K128, aes.AES_CBC, IV, "7649ABAC8119B246CEE98E9B12E9197D5086CB9B507219EE95DB113A917678B2"
        .. "73BED6B8E3C1743B7116E69E222295163FF1CAA1681FAC09120ECA307586E1A7" },
      { K256, aes.AES_ECB, nil, "F3EED1BDB5D2A03C064B5A7E3DB181F8591CCB10D410ED26DC5BA74A31362870"
        .. "B6ED21B99CA6F4F9F153E7B1BEAFED1D23304B7A39F9F3FF067D8D8F9E24ECC7" },
      { K256, aes.AES_CBC, IV, "F58C4C04D6E5F1BA779EABFB5F7BFBD69CFC4E967EDB808D679F777BC6702C7D"
        .. "39F23369A9D9BACFA530E26304231461B2EB05E2C39BE9FCDA6C19078C6A9D1B" },
    }
    for i, c in ipairs(cases) do
      local ct = c[2](c[1], PT, true, c[3])
      assert.are.equal(c[4], X(ct), "case " .. i)
      assert.are.equal(PT, c[2](c[1], ct, false, c[3]), "case " .. i)
    end
  end)

  it("chains CBC across calls through the returned block", function()
    local out1, iv2 = aes.AES_CBC2(K128, PT:sub(1, 32), true, IV)
    local out2 = aes.AES_CBC2(K128, PT:sub(33), true, iv2)
    assert.are.equal(aes.AES_CBC(K128, PT, true, IV), out1 .. out2)
    local p1, div = aes.AES_CBC2(K128, out1, false, IV)
    assert.are.equal(iv2, div)
    assert.are.equal(PT:sub(33), (aes.AES_CBC2(K128, out2, false, div)))
    assert.are.equal(aes.AES_CBC(K128, PT:sub(1, 16), true), aes.AES_ECB(K128, PT:sub(1, 16), true))
    assert.has.error(function() aes.AES_CBC2(K128, "short", true) end)
    assert.has.error(function() aes.AES_ECB(K128, ("x"):rep(17), true) end)
  end)

  it("gives the SP 800-38A CTR keystream through ECB over the counter blocks", function()
    -- The module has no counter mode of its own; the scripts that need one run it
    -- this way, so the ECB path is what must hold.
    local ctr = { "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF", "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFF00",
                  "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFF01", "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFF02" }
    local counters = H(table.concat(ctr))
    local ct = aes.xor_string(aes.AES_ECB(K128, counters, true), PT)
    assert.are.equal("874D6191B620E3261BEF6864990DB6CE9806F66B7970FDFF8617187BB9FFFDFF"
                     .. "5AE4DF3EDBD5D35E5B4F09020DB03EAB1E031DDA2FBE03D1792170A0F3009CEE", X(ct))
    ct = aes.xor_string(aes.AES_ECB(K256, counters, true), PT)
    assert.are.equal("601EC313775789A5B7A7F504BBF3D228F443E3CA4D62B59ACA84E990CACAF5C5"
                     .. "2B0930DAA23DE94CE87017BA2D84988DDFC9C58DB67AADA613C2DD08457941A6", X(ct))
  end)

  it("derives keys in counter mode as python3-cryptography's CMAC does", function()
    local k = H("404142434445464748494A4B4C4D4E4F")
    local label, ctx = H("0000000000000000000000" .. "04"), H("0102030405060708")
    assert.are.equal("36A53A0E1D4183458EF52AB845E5DDC2", X(aes.KDF(k, label, ctx, 128)))
    assert.are.equal("CF32A7041B09697891BE059269ABA984156AB93A548EB06B", X(aes.KDF(k, label, ctx, 192)))
    assert.are.equal("2DBD0FDA13385711D37A59EC22CD12F6C4EC1FE150775C470B4BFB0721391969",
                     X(aes.KDF(k, label, ctx, 256)))
    local k32 = H("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F")
    assert.are.equal("584FF1C442860CDAFB9B396560DA9D66772B12F5E895F7DE1C569451A5B23C56",
                     X(aes.KDF(k32, "label", "ctx", 256)))
    assert.has.error(function() aes.KDF(k, label, ctx, 264) end)
  end)

  it("pads and unpads", function()
    local cases = {
      { aes.PAD(""), "80" .. ("00"):rep(15) },
      { aes.PAD(("a"):rep(16)), ("61"):rep(16) .. "80" .. ("00"):rep(15) },
      { aes.PAD("abc"), "616263" .. "80" .. ("00"):rep(12) },
      { aes.pkcs5_padding(16, ""), "" },
      { aes.pkcs5_padding2(16, ""), ("10"):rep(16) },
      { aes.pkcs5_padding(16, "abc"), "616263" .. ("0D"):rep(13) },
      { aes.pkcs5_padding(8, ("a"):rep(8)), ("61"):rep(8) .. ("08"):rep(8) },
      { aes.pkcs5_unpad("abc" .. ("\13"):rep(13)), "616263" },
    }
    for i, c in ipairs(cases) do assert.are.equal(c[2], X(c[1]), "case " .. i) end
  end)

  it("shifts and combines byte strings", function()
    assert.are.equal("0202", X(aes.lshift_string(H("8101"), 1)))
    assert.are.equal("0000", X(aes.lshift_string(H("0001"), 16)))
    assert.are.equal("0810", X(aes.rshift_string(H("8101"), 4)))
    assert.are.equal("000000", X(aes.rshift_string(H("000001"), 1)))
    assert.are.equal("0A00", X(aes.and_string(H("0F0F"), H("FAF0"))))
    assert.has.error(function() aes.and_string("a", "ab") end)
  end)

  it("XORs and ANDs every byte pair right, on the first call of a fresh load and after", function()
    local dir = debug.getinfo(1, "S").source:sub(2):gsub("aes_spec%.lua$", "")
    local cases = {
      { "hmac.lua", "xor_string", function(x, y) return x ~= y end },
      { "aes.lua", "and_string", function(x, y) return x == 1 and y == 1 end },
    }
    local xs, ys = {}, {}
    for x = 0, 255 do
      for y = 0, 255 do xs[#xs + 1], ys[#ys + 1] = string.char(x), string.char(y) end
    end
    local a, b = table.concat(xs), table.concat(ys)
    for _, c in ipairs(cases) do
      local want = {}
      for x = 0, 255 do
        for y = 0, 255 do
          local r = 0
          for bit = 0, 7 do
            local p = 2 ^ bit
            if c[3](math.floor(x / p) % 2, math.floor(y / p) % 2) then r = r + p end
          end
          want[#want + 1] = string.char(r)
        end
      end
      want = table.concat(want)
      local f = dofile(dir .. c[1])[c[2]]
      assert.has.error(function() f("ab", "a") end)
      assert.is_true(f(a, b) == want, c[2])
      assert.is_true(f(b, a) == want, c[2])
    end
  end)

  it("encrypts with a check prefix and refuses a wrong check", function()
    local key = ("k"):rep(32)
    for _, check in ipairs({ "\0\0\0\0\0\0\0\1", "00000001", ("c"):rep(16) }) do
      local enc = aes.aes_encrypt_check(key, "secret value", check)
      assert.are.equal(32, #enc)
      assert.are.equal("secret value", aes.aes_decrypt_check(key, enc, check))
      assert.is_nil(aes.aes_decrypt_check(key, enc, "10000000"))
    end
    -- Random filler: two encryptions of the same value differ.
    assert.are_not.equal(aes.aes_encrypt_check(key, "v", "c"), aes.aes_encrypt_check(key, "v", "c"))
    assert.has.error(function() aes.aes_encrypt_check(key, "v", ("c"):rep(17)) end)
  end)

  it("holds exactly its listed fields", function()
    local names = {}
    for k in pairs(aes) do names[#names + 1] = k end
    table.sort(names)
    assert.are.same({ "AES_CBC", "AES_CBC2", "AES_CMAC", "AES_ECB", "BLOCK_LEN", "Generate_Subkey", "KDF",
                      "PAD", "aes_decrypt_check", "aes_encrypt_check", "and_string", "lshift_string",
                      "pkcs5_padding", "pkcs5_padding2", "pkcs5_unpad", "rshift_string", "xor_string" },
                    names)
    assert.are.equal(16, aes.BLOCK_LEN)
  end)
end)
