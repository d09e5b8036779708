-- bin: flags, fixed-width reader, masks, CRC-16 and base64 as scripts see them.
local function hex(s)
  return (s:gsub(".", function(c) return string.format("%02X", c:byte()) end))
end
local function unhex(h)
  return (h:gsub("%s", ""):gsub("%x%x", function(x) return string.char(tonumber(x, 16)) end))
end

describe("bin.flags", function()
  it("reads numbers, numeric text, 0x hexadecimal and 0b binary text alike", function()
    local want = bin.flags(1024)
    for _, v in ipairs({ "0x400", "0X400", "0b10000000000", "0B10000000000", "1024", 1024.9 }) do
      assert.is_true(bin.flags(v) == want, tostring(v))
    end
    assert.are.equal(0, bin.flags("").asnumber)
  end)

  it("keeps the low 32 bits of the integer part", function()
    local cases = {
      { -1, 4294967295 }, { -1.5, 4294967295 }, { 2 ^ 32 + 7, 7 }, { 2 ^ 63, 0 },
      { 2 ^ 64 + 2 ^ 40 + 2 ^ 12, 4096 }, { -2 ^ 63 - 2 ^ 12, 4294963200 },
      -- NaN and the infinities have no integer part: 0
      { 0 / 0, 0 }, { 1 / 0, 0 }, { -1 / 0, 0 },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], bin.flags(c[1]).asnumber, tostring(c[1]))
    end
    assert.are.equal("FFFFFFFF", bin.flags(-1).ashex)
    assert.are.equal(4294967295, bin.flags("0b111111111111111111111111111111111").asnumber)
    assert.are.equal(4294967295, bin.flags("0b" .. string.rep("1", 40)).asnumber)
  end)

  it("refuses text that is not read to its end", function()
    for _, v in ipairs({ "0x", "12z", "0xZ1", "0b102", "0b", "abc", "0b-1", "1 2" }) do
      assert.has_error(function() bin.flags(v) end, "bad argument #1 to 'flags' (bad string value)")
    end
    assert.has_error(function() bin.flags() end)
  end)
end)

describe("flags values", function()
  local a, b = bin.flags(0x0C), bin.flags(0x0A)

  it("combine with + * - ^ and unary minus", function()
    assert.are.equal(0x0E, (a + b).asnumber)
    assert.are.equal(0x08, (a * b).asnumber)
    assert.are.equal(0x04, (a - b).asnumber)
    assert.are.equal(0x06, (a ^ b).asnumber)
    assert.are.equal(4294967295, (-bin.flags(0)).asnumber)
  end)

  it("compare, print and show their value", function()
    assert.is_true(a == bin.flags(12))
    assert.is_false(a == b)
    assert.is_false(a == 12)
    assert.are.equal("flags(0x00000ABC)", tostring(bin.flags(0xABC)))
    assert.are.equal("00000ABC", bin.flags(0xABC).ashex)
    assert.is_false(bin.flags(0).asbool)
    assert.is_true(bin.flags(0x80000000).asbool)
    assert.are.equal(2147483648, bin.flags(0x80000000).asnumber)
  end)

  it("test subsets by indexing with flags", function()
    local f = bin.flags(6)
    assert.is_true(f[bin.flags(2)])
    assert.is_false(f[bin.flags(3)])
    assert.is_true(f[bin.flags(0)])
  end)

  it("raise on other properties and operands", function()
    local f = bin.flags(6)
    assert.has_error(function() return f.other end, "bad argument #2 to '?' (bad property!)")
    assert.has_error(function() return f[1] end, "bad argument #2 to '?' (bad property!)")
    assert.has_error(function() return f[true] end, "bad argument #2 to '?' (bad flags)")
    assert.has_error(function() return f + 1 end, "bad argument #2 to '?' (bad flags)")
    assert.has_error(function() return 1 * f end, "bad argument #1 to '?' (bad flags)")
    assert.has_error(function() return f < f end)
    assert.has_error(function() return f .. f end)
  end)
end)

describe("bin.unpack", function()
  it("reads values in the current byte order", function()
    assert.are.equal(258, bin.unpack("%H", unhex("0102")))
    assert.are.equal(513, bin.unpack("%<%H", unhex("0102")))
    assert.are.same({ 5, 1, 2 }, { bin.unpack("%>%H%B%B", unhex("00050102")) })
    assert.are.same({ 1, 1 }, { bin.unpack("%<%H%>%H", unhex("01000001")) })
    assert.are.equal(-2, bin.unpack("%h", unhex("FFFE")))
    assert.are.equal(-128, bin.unpack("%b", unhex("80")))
    assert.are.equal(128, bin.unpack("%B", unhex("80")))
    assert.are.equal(-1, bin.unpack("%l", unhex("FFFFFFFF")))
    assert.are.equal(4294967295, bin.unpack("%L", unhex("FFFFFFFF")))
    assert.are.equal(1.5, bin.unpack("%f", unhex("3FC00000")))
    assert.are.equal(1, bin.unpack("%<%d", unhex("000000000000F03F")))
    assert.are.same({}, { bin.unpack("", "abc") })
  end)

  it("takes the starting order from a boolean or a number's low byte", function()
    assert.are.equal(513, bin.unpack("%H", unhex("0102"), false))
    assert.are.equal(258, bin.unpack("%H", unhex("0102"), true))
    assert.are.equal(513, bin.unpack("%H", unhex("0102"), 256))
    assert.are.equal(258, bin.unpack("%H", unhex("0102"), 1))
    assert.are.equal(258, bin.unpack("%H", unhex("0102"), "little?"))
  end)

  it("raises on short data and unknown options", function()
    assert.has_error(function() bin.unpack("%L", unhex("0102")) end, "buffer too short to `unpack'")
    assert.has_error(function() bin.unpack("H", unhex("0102")) end, "invalid option to `unpack' H")
    assert.has_error(function() bin.unpack("%Q", unhex("0102")) end, "invalid option to `unpack' Q")
  end)
end)

describe("bin byte helpers", function()
  it("mask_compare compares under the mask, and only equal lengths", function()
    assert.is_true(bin.mask_compare(unhex("0102"), unhex("0103"), unhex("FFFE")))
    assert.is_false(bin.mask_compare(unhex("0102"), unhex("0103"), unhex("FFFF")))
    assert.is_false(bin.mask_compare(unhex("0102"), unhex("01"), unhex("FFFF")))
    assert.is_true(bin.mask_compare("", "", ""))
  end)

  it("tobin writes at most four bytes, least significant first", function()
    assert.are.equal("04030201", hex(bin.tobin(0x01020304)))
    assert.are.equal("0201", hex(bin.tobin(0x0102, 2)))
    assert.are.equal("04030201", hex(bin.tobin(0x01020304, 9)))
    assert.are.equal("", bin.tobin(0x01020304, 0))
    assert.are.equal("FFFFFFFF", hex(bin.tobin(-1)))
  end)

  it("str_reverse reverses bytes", function()
    assert.are.equal("b\0a", bin.str_reverse("a\0b"))
    assert.are.equal("", bin.str_reverse(""))
  end)

  it("crc16 is CRC-16/CCITT-FALSE", function()
    assert.are.equal(0x29B1, bin.crc16("123456789"))
    assert.are.equal("29B1", hex(bin.crc16("123456789", true)))
    assert.are.equal(0xFFFF, bin.crc16(""))
    assert.has_error(function() bin.crc16(12) end)
  end)
end)

describe("bin base64", function()
  -- Python's base64.b64encode of the bytes (i * 37 + n) % 256, i = 1 .. n.
  local expected = {
  "",
  "Jg==",
  "J0w=",
  "KE1y",
  "KU5zmA==",
  "Kk90mb4=",
  "K1B1mr/k",
  "LFF2m8DlCg==",
  "LVJ3nMHmCzA=",
  "LlN4ncLnDDFW",
  "L1R5nsPoDTJXfA==",
  "MFV6n8TpDjNYfaI=",
  "MVZ7oMXqDzRZfqPI",
  "Mld8ocbrEDVaf6TJ7g==",
  "M1h9osfsETZbgKXK7xQ=",
  "NFl+o8jtEjdcgabL8BU6",
  "NVp/pMnuEzhdgqfM8RY7YA==",
  "NluApcrvFDleg6jN8hc8YYY=",
  "N1yBpsvwFTpfhKnO8xg9Yoes",
  "OF2Cp8zxFjtgharP9Bk+Y4it0g==",
  "OV6DqM3yFzxhhqvQ9Ro/ZImu0/g=",
  "Ol+Eqc7zGD1ih6zR9htAZYqv1Pke",
  "O2CFqs/0GT5jiK3S9xxBZouw1fofRA==",
  "PGGGq9D1Gj9kia7T+B1CZ4yx1vsgRWo=",
  "PWKHrNH2G0Bliq/U+R5DaI2y1/whRmuQ",
  "PmOIrdL3HEFmi7DV+h9EaY6z2P0iR2yRtg==",
  "P2SJrtP4HUJnjLHW+yBFao+02f4jSG2St9w=",
  "QGWKr9T5HkNojbLX/CFGa5C12v8kSW6TuN0C",
  "QWaLsNX6H0RpjrPY/SJHbJG22wAlSm+Uud4DKA==",
  "QmeMsdb7IEVqj7TZ/iNIbZK33AEmS3CVut8EKU4=",
  "Q2iNstf8IUZrkLXa/yRJbpO43QInTHGWu+AFKk90",
  "RGmOs9j9IkdskbbbACVKb5S53gMoTXKXvOEGK1B1mg==",
  "RWqPtNn+I0htkrfcASZLcJW63wQpTnOYveIHLFF2m8A=",
  "RmuQtdr/JEluk7jdAidMcZa74AUqT3SZvuMILVJ3nMHm",
  "R2yRttsAJUpvlLneAyhNcpe84QYrUHWav+QJLlN4ncLnDA==",
  "SG2St9wBJktwlbrfBClOc5i94gcsUXabwOUKL1R5nsPoDTI=",
  "SW6TuN0CJ0xxlrvgBSpPdJm+4wgtUnecweYLMFV6n8TpDjNY",
  "Sm+Uud4DKE1yl7zhBitQdZq/5AkuU3idwucMMVZ7oMXqDzRZfg==",
  "S3CVut8EKU5zmL3iByxRdpvA5QovVHmew+gNMld8ocbrEDVaf6Q=",
  "THGWu+AFKk90mb7jCC1Sd5zB5gswVXqfxOkOM1h9osfsETZbgKXK",
  "TXKXvOEGK1B1mr/kCS5TeJ3C5wwxVnugxeoPNFl+o8jtEjdcgabL8A==",
  "TnOYveIHLFF2m8DlCi9UeZ7D6A0yV3yhxusQNVp/pMnuEzhdgqfM8RY=",
  "T3SZvuMILVJ3nMHmCzBVep/E6Q4zWH2ix+wRNluApcrvFDleg6jN8hc8",
  "UHWav+QJLlN4ncLnDDFWe6DF6g80WX6jyO0SN1yBpsvwFTpfhKnO8xg9Yg==",
  "UXabwOUKL1R5nsPoDTJXfKHG6xA1Wn+kye4TOF2Cp8zxFjtgharP9Bk+Y4g=",
  "UnecweYLMFV6n8TpDjNYfaLH7BE2W4Clyu8UOV6DqM3yFzxhhqvQ9Ro/ZImu",
  "U3idwucMMVZ7oMXqDzRZfqPI7RI3XIGmy/AVOl+Eqc7zGD1ih6zR9htAZYqv1A==",
  "VHmew+gNMld8ocbrEDVaf6TJ7hM4XYKnzPEWO2CFqs/0GT5jiK3S9xxBZouw1fo=",
  "VXqfxOkOM1h9osfsETZbgKXK7xQ5XoOozfIXPGGGq9D1Gj9kia7T+B1CZ4yx1vsg",
  "VnugxeoPNFl+o8jtEjdcgabL8BU6X4SpzvMYPWKHrNH2G0Bliq/U+R5DaI2y1/whRg==",
  "V3yhxusQNVp/pMnuEzhdgqfM8RY7YIWqz/QZPmOIrdL3HEFmi7DV+h9EaY6z2P0iR2w=",
  "WH2ix+wRNluApcrvFDleg6jN8hc8YYar0PUaP2SJrtP4HUJnjLHW+yBFao+02f4jSG2S",
  "WX6jyO0SN1yBpsvwFTpfhKnO8xg9Yoes0fYbQGWKr9T5HkNojbLX/CFGa5C12v8kSW6TuA==",
  "Wn+kye4TOF2Cp8zxFjtgharP9Bk+Y4it0vccQWaLsNX6H0RpjrPY/SJHbJG22wAlSm+Uud4=",
  "W4Clyu8UOV6DqM3yFzxhhqvQ9Ro/ZImu0/gdQmeMsdb7IEVqj7TZ/iNIbZK33AEmS3CVut8E",
  "XIGmy/AVOl+Eqc7zGD1ih6zR9htAZYqv1PkeQ2iNstf8IUZrkLXa/yRJbpO43QInTHGWu+AFKg==",
  "XYKnzPEWO2CFqs/0GT5jiK3S9xxBZouw1fofRGmOs9j9IkdskbbbACVKb5S53gMoTXKXvOEGK1A=",
  "XoOozfIXPGGGq9D1Gj9kia7T+B1CZ4yx1vsgRWqPtNn+I0htkrfcASZLcJW63wQpTnOYveIHLFF2",
  "X4SpzvMYPWKHrNH2G0Bliq/U+R5DaI2y1/whRmuQtdr/JEluk7jdAidMcZa74AUqT3SZvuMILVJ3nA==",
  "YIWqz/QZPmOIrdL3HEFmi7DV+h9EaY6z2P0iR2yRttsAJUpvlLneAyhNcpe84QYrUHWav+QJLlN4ncI=",
  "YYar0PUaP2SJrtP4HUJnjLHW+yBFao+02f4jSG2St9wBJktwlbrfBClOc5i94gcsUXabwOUKL1R5nsPo",
  "Yoes0fYbQGWKr9T5HkNojbLX/CFGa5C12v8kSW6TuN0CJ0xxlrvgBSpPdJm+4wgtUnecweYLMFV6n8TpDg==",
  "Y4it0vccQWaLsNX6H0RpjrPY/SJHbJG22wAlSm+Uud4DKE1yl7zhBitQdZq/5AkuU3idwucMMVZ7oMXqDzQ=",
  "ZImu0/gdQmeMsdb7IEVqj7TZ/iNIbZK33AEmS3CVut8EKU5zmL3iByxRdpvA5QovVHmew+gNMld8ocbrEDVa",
  "ZYqv1PkeQ2iNstf8IUZrkLXa/yRJbpO43QInTHGWu+AFKk90mb7jCC1Sd5zB5gswVXqfxOkOM1h9osfsETZbgA==",
  "Zouw1fofRGmOs9j9IkdskbbbACVKb5S53gMoTXKXvOEGK1B1mr/kCS5TeJ3C5wwxVnugxeoPNFl+o8jtEjdcgaY=",
  "Z4yx1vsgRWqPtNn+I0htkrfcASZLcJW63wQpTnOYveIHLFF2m8DlCi9UeZ7D6A0yV3yhxusQNVp/pMnuEzhdgqfM",
  "aI2y1/whRmuQtdr/JEluk7jdAidMcZa74AUqT3SZvuMILVJ3nMHmCzBVep/E6Q4zWH2ix+wRNluApcrvFDleg6jN8g==",
  "aY6z2P0iR2yRttsAJUpvlLneAyhNcpe84QYrUHWav+QJLlN4ncLnDDFWe6DF6g80WX6jyO0SN1yBpsvwFTpfhKnO8xg=",
  "ao+02f4jSG2St9wBJktwlbrfBClOc5i94gcsUXabwOUKL1R5nsPoDTJXfKHG6xA1Wn+kye4TOF2Cp8zxFjtgharP9Bk+",
  "a5C12v8kSW6TuN0CJ0xxlrvgBSpPdJm+4wgtUnecweYLMFV6n8TpDjNYfaLH7BE2W4Clyu8UOV6DqM3yFzxhhqvQ9Ro/ZA==",
  "bJG22wAlSm+Uud4DKE1yl7zhBitQdZq/5AkuU3idwucMMVZ7oMXqDzRZfqPI7RI3XIGmy/AVOl+Eqc7zGD1ih6zR9htAZYo=",
  "bZK33AEmS3CVut8EKU5zmL3iByxRdpvA5QovVHmew+gNMld8ocbrEDVaf6TJ7hM4XYKnzPEWO2CFqs/0GT5jiK3S9xxBZouw",
  "bpO43QInTHGWu+AFKk90mb7jCC1Sd5zB5gswVXqfxOkOM1h9osfsETZbgKXK7xQ5XoOozfIXPGGGq9D1Gj9kia7T+B1CZ4yx1g==",
  "b5S53gMoTXKXvOEGK1B1mr/kCS5TeJ3C5wwxVnugxeoPNFl+o8jtEjdcgabL8BU6X4SpzvMYPWKHrNH2G0Bliq/U+R5DaI2y1/w=",
  "cJW63wQpTnOYveIHLFF2m8DlCi9UeZ7D6A0yV3yhxusQNVp/pMnuEzhdgqfM8RY7YIWqz/QZPmOIrdL3HEFmi7DV+h9EaY6z2P0i",
  "cZa74AUqT3SZvuMILVJ3nMHmCzBVep/E6Q4zWH2ix+wRNluApcrvFDleg6jN8hc8YYar0PUaP2SJrtP4HUJnjLHW+yBFao+02f4jSA==",
  "cpe84QYrUHWav+QJLlN4ncLnDDFWe6DF6g80WX6jyO0SN1yBpsvwFTpfhKnO8xg9Yoes0fYbQGWKr9T5HkNojbLX/CFGa5C12v8kSW4=",
  "c5i94gcsUXabwOUKL1R5nsPoDTJXfKHG6xA1Wn+kye4TOF2Cp8zxFjtgharP9Bk+Y4it0vccQWaLsNX6H0RpjrPY/SJHbJG22wAlSm+U",
  "dJm+4wgtUnecweYLMFV6n8TpDjNYfaLH7BE2W4Clyu8UOV6DqM3yFzxhhqvQ9Ro/ZImu0/gdQmeMsdb7IEVqj7TZ/iNIbZK33AEmS3CVug==",
  "dZq/5AkuU3idwucMMVZ7oMXqDzRZfqPI7RI3XIGmy/AVOl+Eqc7zGD1ih6zR9htAZYqv1PkeQ2iNstf8IUZrkLXa/yRJbpO43QInTHGWu+A=",
  "dpvA5QovVHmew+gNMld8ocbrEDVaf6TJ7hM4XYKnzPEWO2CFqs/0GT5jiK3S9xxBZouw1fofRGmOs9j9IkdskbbbACVKb5S53gMoTXKXvOEG",
  "d5zB5gswVXqfxOkOM1h9osfsETZbgKXK7xQ5XoOozfIXPGGGq9D1Gj9kia7T+B1CZ4yx1vsgRWqPtNn+I0htkrfcASZLcJW63wQpTnOYveIHLA==",
  "eJ3C5wwxVnugxeoPNFl+o8jtEjdcgabL8BU6X4SpzvMYPWKHrNH2G0Bliq/U+R5DaI2y1/whRmuQtdr/JEluk7jdAidMcZa74AUqT3SZvuMILVI=",
  "eZ7D6A0yV3yhxusQNVp/pMnuEzhdgqfM8RY7YIWqz/QZPmOIrdL3HEFmi7DV+h9EaY6z2P0iR2yRttsAJUpvlLneAyhNcpe84QYrUHWav+QJLlN4",
  "ep/E6Q4zWH2ix+wRNluApcrvFDleg6jN8hc8YYar0PUaP2SJrtP4HUJnjLHW+yBFao+02f4jSG2St9wBJktwlbrfBClOc5i94gcsUXabwOUKL1R5ng==",
  "e6DF6g80WX6jyO0SN1yBpsvwFTpfhKnO8xg9Yoes0fYbQGWKr9T5HkNojbLX/CFGa5C12v8kSW6TuN0CJ0xxlrvgBSpPdJm+4wgtUnecweYLMFV6n8Q=",
  "fKHG6xA1Wn+kye4TOF2Cp8zxFjtgharP9Bk+Y4it0vccQWaLsNX6H0RpjrPY/SJHbJG22wAlSm+Uud4DKE1yl7zhBitQdZq/5AkuU3idwucMMVZ7oMXq",
  "faLH7BE2W4Clyu8UOV6DqM3yFzxhhqvQ9Ro/ZImu0/gdQmeMsdb7IEVqj7TZ/iNIbZK33AEmS3CVut8EKU5zmL3iByxRdpvA5QovVHmew+gNMld8ocbrEA==",
  "fqPI7RI3XIGmy/AVOl+Eqc7zGD1ih6zR9htAZYqv1PkeQ2iNstf8IUZrkLXa/yRJbpO43QInTHGWu+AFKk90mb7jCC1Sd5zB5gswVXqfxOkOM1h9osfsETY=",
  "f6TJ7hM4XYKnzPEWO2CFqs/0GT5jiK3S9xxBZouw1fofRGmOs9j9IkdskbbbACVKb5S53gMoTXKXvOEGK1B1mr/kCS5TeJ3C5wwxVnugxeoPNFl+o8jtEjdc",
  "gKXK7xQ5XoOozfIXPGGGq9D1Gj9kia7T+B1CZ4yx1vsgRWqPtNn+I0htkrfcASZLcJW63wQpTnOYveIHLFF2m8DlCi9UeZ7D6A0yV3yhxusQNVp/pMnuEzhdgg==",
  "gabL8BU6X4SpzvMYPWKHrNH2G0Bliq/U+R5DaI2y1/whRmuQtdr/JEluk7jdAidMcZa74AUqT3SZvuMILVJ3nMHmCzBVep/E6Q4zWH2ix+wRNluApcrvFDleg6g=",
  "gqfM8RY7YIWqz/QZPmOIrdL3HEFmi7DV+h9EaY6z2P0iR2yRttsAJUpvlLneAyhNcpe84QYrUHWav+QJLlN4ncLnDDFWe6DF6g80WX6jyO0SN1yBpsvwFTpfhKnO",
  "g6jN8hc8YYar0PUaP2SJrtP4HUJnjLHW+yBFao+02f4jSG2St9wBJktwlbrfBClOc5i94gcsUXabwOUKL1R5nsPoDTJXfKHG6xA1Wn+kye4TOF2Cp8zxFjtgharP9A==",
  "hKnO8xg9Yoes0fYbQGWKr9T5HkNojbLX/CFGa5C12v8kSW6TuN0CJ0xxlrvgBSpPdJm+4wgtUnecweYLMFV6n8TpDjNYfaLH7BE2W4Clyu8UOV6DqM3yFzxhhqvQ9Ro=",
  "harP9Bk+Y4it0vccQWaLsNX6H0RpjrPY/SJHbJG22wAlSm+Uud4DKE1yl7zhBitQdZq/5AkuU3idwucMMVZ7oMXqDzRZfqPI7RI3XIGmy/AVOl+Eqc7zGD1ih6zR9htA",
  "hqvQ9Ro/ZImu0/gdQmeMsdb7IEVqj7TZ/iNIbZK33AEmS3CVut8EKU5zmL3iByxRdpvA5QovVHmew+gNMld8ocbrEDVaf6TJ7hM4XYKnzPEWO2CFqs/0GT5jiK3S9xxBZg==",
  "h6zR9htAZYqv1PkeQ2iNstf8IUZrkLXa/yRJbpO43QInTHGWu+AFKk90mb7jCC1Sd5zB5gswVXqfxOkOM1h9osfsETZbgKXK7xQ5XoOozfIXPGGGq9D1Gj9kia7T+B1CZ4w=",
  "iK3S9xxBZouw1fofRGmOs9j9IkdskbbbACVKb5S53gMoTXKXvOEGK1B1mr/kCS5TeJ3C5wwxVnugxeoPNFl+o8jtEjdcgabL8BU6X4SpzvMYPWKHrNH2G0Bliq/U+R5DaI2y",
  "ia7T+B1CZ4yx1vsgRWqPtNn+I0htkrfcASZLcJW63wQpTnOYveIHLFF2m8DlCi9UeZ7D6A0yV3yhxusQNVp/pMnuEzhdgqfM8RY7YIWqz/QZPmOIrdL3HEFmi7DV+h9EaY6z2A==",
  }

  it("matches Python's base64 for lengths 0 to 100, and decodes back", function()
    for n = 0, 100 do
      local s = {}
      for i = 1, n do s[i] = string.char((i * 37 + n) % 256) end
      s = table.concat(s)
      assert.are.equal(expected[n + 1], bin.b64enc(s), "length " .. n)
      assert.are.equal(s, bin.b64dec(expected[n + 1]), "length " .. n)
    end
  end)

  it("writes no line feeds and skips characters outside the alphabet", function()
    assert.is_nil(bin.b64enc(string.rep("z", 100)):find("\n"))
    assert.are.equal("Hello", bin.b64dec("SGVs\nbG8="))
    assert.are.equal("Hello", bin.b64dec(" SG Vs\r\nbG8"))
    assert.are.equal("", bin.b64dec("*!? -_ ~=\n"))
  end)
end)
