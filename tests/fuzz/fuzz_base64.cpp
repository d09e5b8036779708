// Base64, streaming: the input cut into pieces (sizes from the input) decodes as it
// does whole, each piece into a buffer exactly as large as the coder promises; bytes
// encoded in pieces decode back to themselves.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "fuzz_support.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz: base64: %s\n", what);
  std::abort();
}

// Cut points: each byte of `cuts` is the next piece's size (0 = the rest).
template <class F>
void in_pieces(const std::string& cuts, size_t total, F f) {
  size_t at = 0, k = 0;
  while (at < total) {
    size_t n = k < cuts.size() ? static_cast<uint8_t>(cuts[k++]) : 0;
    if (n == 0 || n > total - at) n = total - at;
    f(at, n);
    at += n;
  }
}

std::string decode_whole(const std::string& text) {
  std::vector<uint8_t> out(text.size() * 3 / 4 + 1);
  b64_decoder d;
  b64_decode_init(&d);
  size_t n = b64_decode(&d, text.data(), text.size(), out.data());
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

std::string decode_in_pieces(const std::string& text, const std::string& cuts) {
  std::string all;
  b64_decoder d;
  b64_decode_init(&d);
  in_pieces(cuts, text.size(), [&](size_t at, size_t n) {
    // Pending characters of the group count towards this piece's output.
    std::vector<uint8_t> out((static_cast<size_t>(d.step) + n) * 3 / 4);
    size_t got = b64_decode(&d, text.data() + at, n, out.data());
    all.append(reinterpret_cast<const char*>(out.data()), got);
  });
  return all;
}

std::string encode_in_pieces(const std::string& bytes, const std::string& cuts, bool line_breaks) {
  std::string all;
  b64_encoder e;
  b64_encode_init(&e, line_breaks);
  in_pieces(cuts, bytes.size(), [&](size_t at, size_t n) {
    std::vector<char> out(n / 3 * 4 + 4 + (line_breaks ? n / 54 + 1 : 0));
    size_t got = b64_encode(&e, reinterpret_cast<const uint8_t*>(bytes.data()) + at, n, out.data());
    if (got > out.size()) fail("encoder wrote more than it promised");
    all.append(out.data(), got);
  });
  std::vector<char> end(5);
  all.append(end.data(), b64_encode_end(&e, end.data()));
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool line_breaks = in.byte() & 1;
  const std::string cuts = in.bytes(16), rest = in.rest();

  if (decode_in_pieces(rest, cuts) != decode_whole(rest)) fail("pieces decode differently");

  const std::string text = encode_in_pieces(rest, cuts, line_breaks);
  if (text != encode_in_pieces(rest, std::string(), line_breaks)) fail("pieces encode differently");
  if (decode_whole(text) != rest) fail("encoded bytes do not decode back");
  size_t line = 0;
  for (char c : text) {
    line = c == '\n' ? 0 : line + 1;
    if (line_breaks && line > 72) fail("line longer than 72 characters");
    if (!std::strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n", c) || c == '\0')
      fail("character outside the alphabet");
    if (c == '\n' && !line_breaks) fail("line break without line breaks");
  }
  return 0;
}
