// The bin, md and der libraries as scripts see them, in a plain script state.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <lua.hpp>
#include <string>

#include "runtime/native_libs.h"
#include "runtime/testing/lua_test.h"

namespace {

// The base64 of a byte string, by the test oracle.
int oracle_b64(lua_State* L) {
  size_t n;
  const char* s = luaL_checklstring(L, 1, &n);
  // EVP_EncodeBlock also writes a terminating NUL, so the buffer holds one byte more than the
  // largest text: one input byte gives four characters and the NUL, which is exactly 5. The
  // returned length leaves the NUL out.
  std::string out(n / 3 * 4 + 5, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(s), int(n));
  lua_pushlstring(L, out.data(), size_t(len));
  return 1;
}

// Every test gets its own state with bin, md and der opened, and passes when run() returns an
// empty string. The chunks use the globals eq, raises, hex and unhex without defining them, so the
// prelude has to run in SetUp before any of them. Within one chunk the first failed check ends the
// run, and later lines of that chunk are not reached.
class BytesLua : public testing::Test {
 protected:
  void SetUp() override {
    L = luatest::new_state({{"bin", luaopen_bin}, {"md", luaopen_md}, {"der", luaopen_der}});
    lua_register(L, "oracle_b64", oracle_b64);
    // Fatal, because without the prelude each chunk would fail for the wrong reason. TearDown
    // still runs after this and closes the state.
    ASSERT_EQ(run(luatest::kPrelude), "");
  }
  void TearDown() override { lua_close(L); }

  // "" when the chunk runs through, else its error.
  std::string run(const char* code) { return luatest::run(L, code, nullptr); }

  lua_State* L = nullptr;
};

TEST_F(BytesLua, FlagsConstructor) {
  // Numbers are truncated and then reduced modulo 2^32. Near 2^64 a double has steps of 2^12, so
  // 2^12 is the smallest term that survives next to 2^64; the higher terms are multiples of 2^32
  // and vanish, leaving 4096. In the same way -2^63 - 2^12 leaves -4096, which is 2^32 - 4096 =
  // 4294963200. The binary text has 33 ones, one more than fits.
  EXPECT_EQ(run(R"(
    local want = bin.flags(1024)
    for _, v in ipairs{'0x400', '0X400', '0b10000000000', '0B10000000000', '1024', 1024.9, 0x400} do
      eq(bin.flags(v) == want, true, tostring(v))
    end
    eq(bin.flags(-1).ashex, 'FFFFFFFF', '-1')
    eq(bin.flags(-1.5).asnumber, 4294967295, '-1.5 truncates toward zero')
    eq(bin.flags(2^32 + 7).asnumber, 7, 'low 32 bits')
    eq(bin.flags(2^63).asnumber, 0, '2^63')
    eq(bin.flags(2^64 + 2^40 + 2^33 + 2^12).asnumber, 4096, 'beyond 2^64')
    eq(bin.flags(-2^63 - 2^12).asnumber, 4294963200, 'below -2^63')
    eq(bin.flags(0/0).asnumber, 0, 'NaN')
    eq(bin.flags(1/0).asnumber, 0, '+inf')
    eq(bin.flags(-1/0).asnumber, 0, '-inf')
    eq(bin.flags('').asnumber, 0, 'empty text')
    eq(bin.flags('0xffffffffff').asnumber, 4294967295, 'hex beyond 32 bits (read as a number)')
    eq(bin.flags('0b111111111111111111111111111111111').asnumber, 4294967295, 'binary saturates')
  )"),
            "");
  // '0x' and '0b' are shorter than the three characters a prefixed form needs, so they are read as
  // decimal and fail at the letter. '0b102' fails because 2 is not below the base. A missing
  // argument and a table are turned away earlier, by the string check, hence the other message.
  EXPECT_EQ(run(R"(
    for _, v in ipairs{'0x', '12z', '0xZ1', '0b102', '0b', 'abc', '0x 1', '0b-1', '1 2', '99x0'} do
      raises(function() bin.flags(v) end, 'bad string value')
    end
    raises(function() bin.flags() end, 'bad argument #1')
    raises(function() bin.flags({}) end, 'bad argument #1')
  )"),
            "");
}

TEST_F(BytesLua, FlagsOperatorsAndProperties) {
  // The operands are 1100 and 1010 in binary, so each operator gives a different result: 1110,
  // 1000, 0100 and 0110. Indexing with another flags value asks whether all its bits are set: 6 &
  // 3 is 2, not 3, so the answer is false, while the empty set is in every value. A number as key
  // is refused before the type check and gives 'bad property!'; true and a table reach the check
  // and give 'bad flags'. The errors for < and .. are Lua's own, as the metatable has neither
  // operation.
  EXPECT_EQ(run(R"(
    local a, b = bin.flags(0x0C), bin.flags(0x0A)
    eq((a + b).asnumber, 0x0E, 'or')
    eq((a * b).asnumber, 0x08, 'and')
    eq((a - b).asnumber, 0x04, 'and not')
    eq((a ^ b).asnumber, 0x06, 'xor')
    eq((-bin.flags(0)).asnumber, 4294967295, 'not')
    eq(a == bin.flags(12), true, 'eq')
    eq(a == b, false, 'ne')
    eq(a == 12, false, 'a number is never equal')
    eq(tostring(bin.flags(0xABC)), 'flags(0x00000ABC)', 'tostring')
    eq(bin.flags(0xABC).ashex, '00000ABC', 'ashex')
    eq(bin.flags(0).asbool, false, 'asbool 0')
    eq(bin.flags(0x80000000).asbool, true, 'asbool')
    eq(bin.flags(0x80000000).asnumber, 2147483648, 'asnumber is unsigned')
    local f = bin.flags(6)
    eq(f[bin.flags(2)], true, 'subset')
    eq(f[bin.flags(3)], false, 'not a subset')
    eq(f[bin.flags(0)], true, 'empty set')
    raises(function() return f.other end, 'bad property!')
    raises(function() return f[1] end, 'bad property!')
    raises(function() return f[true] end, 'bad flags')
    raises(function() return f[{}] end, 'bad flags')
    raises(function() return f + 1 end, 'bad flags')
    raises(function() return 1 * f end, 'bad flags')
    raises(function() return f < f end, 'attempt to compare')
    raises(function() return f .. f end, 'attempt to concatenate')
    eq(getmetatable(f) == getmetatable(bin.flags(1)), true, 'one metatable')
  )"),
            "");
}

TEST_F(BytesLua, Unpack) {
  // Bytes 01 02 are 1 * 256 + 2 = 258 big-endian and 2 * 256 + 1 = 513 little-endian. A numeric
  // third argument counts by its low byte, so 256 means little-endian; a string there leaves the
  // default. A "%<" or "%>" in the format holds for all items after it until the next switch.
  // Space is checked item by item, so '%B%B' on one byte reads the first and fails at the second.
  // A lone "%" at the end is reported as the option itself.
  EXPECT_EQ(run(R"(
    eq(bin.unpack('%H', unhex'0102'), 258, 'big-endian by default')
    eq(bin.unpack('%<%H', unhex'0102'), 513, 'little')
    eq(bin.unpack('%H', unhex'0102', false), 513, 'false: little')
    eq(bin.unpack('%H', unhex'0102', 256), 513, 'number: its low byte decides')
    eq(bin.unpack('%H', unhex'0102', 1), 258, 'number 1')
    eq(bin.unpack('%H', unhex'0102', 'x'), 258, 'other types: big')
    local a, b, c = bin.unpack('%>%H%B%B', unhex'00050102')
    eq(a, 5, 'a') eq(b, 1, 'b') eq(c, 2, 'c')
    local x, y = bin.unpack('%<%H%>%H', unhex'01000001')
    eq(x, 1, 'switch persists') eq(y, 1, 'and switches back')
    eq(bin.unpack('%h', unhex'FFFE'), -2, 'signed 16')
    eq(bin.unpack('%b', unhex'80'), -128, 'signed 8')
    eq(bin.unpack('%B', unhex'80'), 128, 'unsigned 8')
    eq(bin.unpack('%l', unhex'FFFFFFFF'), -1, 'signed 32')
    eq(bin.unpack('%L', unhex'FFFFFFFF'), 4294967295, 'unsigned 32')
    eq(bin.unpack('%<%L', unhex'78563412'), 0x12345678, 'little 32')
    eq(bin.unpack('%f', unhex'3FC00000'), 1.5, 'float')
    eq(bin.unpack('%<%d', unhex'000000000000F03F'), 1, 'double')
    eq(select('#', bin.unpack('', 'abc')), 0, 'empty format')
    eq(select('#', bin.unpack('%B%B%B', 'abc')), 3, 'count')
    raises(function() bin.unpack('%L', unhex'0102') end, "buffer too short to `unpack'")
    raises(function() bin.unpack('%B%B', unhex'01') end, "buffer too short to `unpack'")
    raises(function() bin.unpack('H', unhex'0102') end, "invalid option to `unpack' H")
    raises(function() bin.unpack('%Q', unhex'0102') end, "invalid option to `unpack' Q")
    raises(function() bin.unpack('%B%', unhex'0102') end, "invalid option to `unpack' %")
  )"),
            "");
}

TEST_F(BytesLua, MaskCompareTobinReverseCrc) {
  // The mask FFFE ignores the lowest bit of the second byte, which is the only one in which 02 and
  // 03 differ. All three strings must have the same length, or the result is false. Mind the byte
  // orders: tobin puts the least significant byte first, crc16 with a true second argument the
  // most significant. crc16 insists on a real string and raises for the number 12, where functions
  // that use luaL_checklstring would take it as text.
  EXPECT_EQ(run(R"(
    eq(bin.mask_compare(unhex'0102', unhex'0103', unhex'FFFE'), true, 'masked bit')
    eq(bin.mask_compare(unhex'0102', unhex'0103', unhex'FFFF'), false, 'differs')
    eq(bin.mask_compare(unhex'0102', unhex'01', unhex'FFFF'), false, 'lengths')
    eq(bin.mask_compare(unhex'01', unhex'01', unhex'FFFF'), false, 'mask length')
    eq(bin.mask_compare('', '', ''), true, 'empty')

    eq(hex(bin.tobin(0x01020304)), '04030201', 'four bytes')
    eq(hex(bin.tobin(0x0102, 2)), '0201', 'two')
    eq(hex(bin.tobin(0x01020304, 9)), '04030201', 'at most four')
    eq(bin.tobin(5, 0), '', 'zero')
    eq(bin.tobin(5, -3), '', 'negative')
    eq(hex(bin.tobin(-1)), 'FFFFFFFF', '-1')
    eq(hex(bin.tobin(2^40 + 1)), '01000000', 'low 32 bits')
    eq(hex(bin.tobin(0/0)), '00000000', 'NaN')
    eq(hex(bin.tobin(7, 2.9)), '0700', 'length truncated')

    eq(bin.str_reverse('abc'), 'cba', 'reverse')
    eq(bin.str_reverse(''), '', 'reverse empty')
    eq(bin.str_reverse('a\0b'), 'b\0a', 'reverse binary')

    eq(bin.crc16('123456789'), 0x29B1, 'check value')
    eq(hex(bin.crc16('123456789', true)), '29B1', 'as bytes')
    eq(bin.crc16(''), 0xFFFF, 'empty')
    raises(function() bin.crc16(12) end, 'bad argument #1')
    raises(function() bin.crc16() end, 'bad argument #1')
  )"),
            "");
}

TEST_F(BytesLua, Base64) {
  // Lengths 0 to 100 go through all three remainders modulo 3, and so through every padding case.
  // Since 37 is odd, the bytes within one string don't repeat. The 100-byte string encodes to 136
  // characters, well past the usual line lengths, and must still come out as one line. The decoder
  // skips characters outside the alphabet, and '-' and '_' are among those skipped, so URL-safe
  // text isn't accepted as such.
  EXPECT_EQ(run(R"(
    for n = 0, 100 do
      local s = {}
      for i = 1, n do s[i] = string.char((i * 37 + n) % 256) end
      s = table.concat(s)
      local e = bin.b64enc(s)
      eq(e, oracle_b64(s), 'encode ' .. n)
      eq(bin.b64dec(e), s, 'decode ' .. n)
    end
    local long = string.rep('z', 100)
    eq(bin.b64enc(long):find('\n'), nil, 'no line feed')
    eq(bin.b64dec('SGVs\nbG8='), 'Hello', 'line feed inside a group')
    eq(bin.b64dec('SGVsbG8'), 'Hello', 'no padding')
    eq(bin.b64dec(''), '', 'empty')
    eq(bin.b64dec('*!? -_ ~=\n'), '', 'nothing of the alphabet')
  )"),
            "");
}

TEST_F(BytesLua, MdContexts) {
  // The order of calls is the point here. A second final() returns the stored digest, and so does
  // tostring(). An update() after final() is an error that sticks: final() worked before it but
  // raises after it, until reset() makes the context usable again. The digest after reset also
  // shows that 'ab' and 'c' fed separately equal 'abc'. In c:update() Lua doesn't count the object
  // itself, so the missing data is argument 1.
  EXPECT_EQ(run(R"(
    local c = md.sha256()
    eq(hex(c:final()), 'E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855', 'empty')
    c = md.sha256()
    c:update('abc')
    local d = c:final()
    eq(hex(d), 'BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD', 'abc')
    eq(c:final(), d, 'final again')
    eq(tostring(c), d, 'tostring is final')
    raises(function() c:update('x') end, 'USHAInput error: 3')
    raises(function() c:final() end, 'USHAResult error: 3')
    c:reset()
    c:update('ab') c:update('c')
    eq(c:final(), d, 'after reset')
    eq(#md.sha1():final(), 20, 'sha1')
    eq(#md.sha224():final(), 28, 'sha224')
    eq(#md.sha384():final(), 48, 'sha384')
    eq(#md.sha512():final(), 64, 'sha512')
    eq(hex(md.sha1():final()), 'DA39A3EE5E6B4B0D3255BFEF95601890AFD80709', 'sha1 empty')
    raises(function() c.update(bin.flags(1), 'x') end, 'bad USHACTX')
    raises(function() c.final({}) end, 'bad USHACTX')
    raises(function() c:update() end, 'bad argument #1')
  )"),
            "");
}

TEST_F(BytesLua, Pbkdf2) {
  // The arguments are password, salt, length, iterations, with the length before the iteration
  // count. The default result is the first 8 bytes of the first vector, since a shorter output is
  // a prefix of a longer one. An empty salt, a length or iteration count of zero and a negative
  // length are refused. 2^50 must be refused as a whole: its low 32 bits are 0, and its size is
  // far beyond any real key.
  EXPECT_EQ(run(R"(
    eq(hex(md.pkcs5_pbkdf2('password', 'salt', 20, 1)), '0C60C80F961F0E71F3A9B524AF6012062FE037A6', 'RFC 6070 1')
    eq(hex(md.pkcs5_pbkdf2('password', 'salt', 20, 2)), 'EA6C014DC72D6F8CCD1ED92ACE1D41F0D8DE8957', 'RFC 6070 2')
    eq(hex(md.pkcs5_pbkdf2('password', 'salt')), '0C60C80F961F0E71', 'defaults: 8 bytes, 1 iteration')
    raises(function() md.pkcs5_pbkdf2('password', '') end, 'pkcs5_pbkdf2 error: -1')
    raises(function() md.pkcs5_pbkdf2('password', 'salt', 0) end, 'pkcs5_pbkdf2 error: -1')
    raises(function() md.pkcs5_pbkdf2('password', 'salt', -5) end, 'pkcs5_pbkdf2 error: -1')
    raises(function() md.pkcs5_pbkdf2('password', 'salt', 8, 0) end, 'pkcs5_pbkdf2 error: -1')
    raises(function() md.pkcs5_pbkdf2('password', 'salt', 2^50) end, 'pkcs5_pbkdf2 error: -1')
    raises(function() md.pkcs5_pbkdf2('password') end, 'bad argument #2')
  )"),
            "");
}

TEST_F(BytesLua, DerParse) {
  // Without strict, parsing stops at the damage and returns the objects before it; with strict the
  // same data raises an error. Offsets in the messages count from 1 and point at the byte that is
  // refused: in 02 01 05 3F the 3F is at offset 4. Lengths written with more bytes than needed,
  // such as 84 00 00 00 01, pass even in strict mode. The gsub removes the script position from
  // the message so that the rest can be compared exactly.
  EXPECT_EQ(run(R"(
    local function parsed(h, strict)
      local out = {}
      for i, o in ipairs(der.parse(unhex(h), strict)) do out[i] = string.format('%02X:%s', o.tag, hex(o.value)) end
      return table.concat(out, ' ')
    end
    local cases = {  -- data, objects without strict, objects (or error) with strict
      {'02 01 05 04 00', '02:05 04:', '02:05 04:'},
      {'30 03 02 01 05 00 00', '30:020105', '30:020105'},
      {'30 03 02 01 05 FF FF FF', '30:020105', '30:020105'},
      {'30 03 02 01 05 FF FF', '30:020105', '30:020105'},
      {'30 03 02 01 05 FF', '30:020105', '30:020105'},
      {'30 03 02 01 05 00', '30:020105', '30:020105'},
      {'00 01 07 00', '00:07', '00:07'},  -- a 00 identifier is padding only before 00 or the end
      {'02 01 05 00 01 00 07', '02:05', '02:05'},
      {'00 01 07 05 00', '00:07 05:', '00:07 05:'},
      {'', '', ''},
      {'30 05 02 01', '', 'unexpected end of the der object'},
      {'02 01 05 30', '02:05', 'unexpected end of the der object'},
      {'1F 01 00', '', 'unsupported high tag number at der object offset 1'},
      {'02 01 05 3F 01 00', '02:05', 'unsupported high tag number at der object offset 4'},
      {'30 80 02 01 05 00 00', '', 'unsupported undefinite length at der object offset 2'},
      {'04 85 00 00 00 00 01 AA', '', 'unsupported long definite length greater than 4 bytes at der object offset 2'},
      {'04 81 02 AA BB', '04:AABB', '04:AABB'},
      {'04 82 00 02 AA BB', '04:AABB', '04:AABB'},
      {'04 84 00 00 00 01 AA', '04:AA', '04:AA'},
      {'04 84 FF FF FF FF AA', '', 'unexpected end of the der object'},
      {'02 01 05 04 82', '02:05 04:', 'unexpected end of the der object'},
      {'02 01 05 04 82 00', '02:05', 'unexpected end of the der object'},
    }
    for _, c in ipairs(cases) do
      eq(parsed(c[1]), c[2], c[1])
      local ok, r = pcall(parsed, c[1], true)
      if not ok then r = tostring(r):gsub('^.-:%d+: ', '') end  -- the caller's position
      eq(r, c[3], c[1] .. ' strict')
    end
    raises(function() der.parse() end, 'bad argument #1')
  )"),
            "");
}

TEST_F(BytesLua, DerBuild) {
  // The table takes the sizes on both sides of each change in the length field: up to 127 the
  // length is one byte, from 128 it needs 81, from 256 it needs 82 and from 65536 it needs 83.
  // Each expected head is hex text, so half its length is the number of bytes to compare. Further
  // arguments are joined into one value, 1 + 2 + 3 = 6 bytes. 0x1F and 0xFF are refused because
  // their low five bits are all set, which announces a tag number in the bytes that follow.
  EXPECT_EQ(run(R"(
    local function head(s, n) return hex(s:sub(1, n)) end
    eq(head(der.build(4, string.rep('a', 200)), 3), '0481C8', '200')
    eq(#der.build(4, string.rep('a', 200)), 203, '200 total')
    eq(head(der.build(4, string.rep('a', 300)), 4), '0482012C', '300')
    eq(hex(der.build(4, 'a', 'bc', 'def')), '0406616263646566', 'three arguments')
    eq(hex(der.build(2, 12)), '02023132', 'a number is its text')
    eq(hex(der.build(5)), '0500', 'no contents')
    for _, c in ipairs{{127, '047F'}, {128, '048180'}, {255, '0481FF'}, {256, '04820100'},
                       {65535, '0482FFFF'}, {65536, '0483010000'}} do
      local s = der.build(4, string.rep('x', c[1]))
      eq(head(s, #c[2] / 2), c[2], 'length ' .. c[1])
      local back = der.parse(s, true)
      eq(#back, 1, 'one object ' .. c[1])
      eq(back[1].tag, 4, 'tag ' .. c[1])
      eq(back[1].value, string.rep('x', c[1]), 'value ' .. c[1])
    end
    raises(function() der.build(0x1F, 'a') end, 'unsupported high tag number')
    raises(function() der.build(0xFF, 'a') end, 'unsupported high tag number')
    raises(function() der.build(256, 'a') end, 'bad tag number')
    raises(function() der.build(-1, 'a') end, 'bad tag number')
    raises(function() der.build(0/0, 'a') end, 'bad tag number')
    raises(function() der.build(4, {}) end, 'bad argument #2')
  )"),
            "");
}

// Lengths between 2^24 and 2^32 take four length bytes.
TEST_F(BytesLua, DerBuildFourLengthBytes) {
  // 0x1000000 is 2^24, the smallest size that needs four length bytes; one byte less would be FF
  // FF FF and fit in three. The six bytes compared are the tag, 84 and the length 01 00 00 00.
  EXPECT_EQ(run(R"(
    local s = der.build(4, string.rep('x', 0x1000000))
    eq(hex(s:sub(1, 6)), '048401000000', 'four bytes')
    local back = der.parse(s, true)
    eq(#back[1].value, 0x1000000, 'round trip')
  )"),
            "");
}

}  // namespace
