// libFuzzer target: the frame reader with a key store, on streams built from
// the input: garbage, plain frames and SM4-encrypted frames (whose
// ciphertext may hold CR LF or "#"), cut into reads anywhere.
//
// Input layout: byte 0 seeds the read sizes; then records of [kind, length,
// bytes...]: kind % 4 == 0 garbage (the bytes, without "#"), 1 a plain frame
// of MN P1, 2 a frame of MN K1 encrypted with its key, 3 a frame of MN K2
// encrypted with its previous key (a key being replaced). The bytes of a
// frame record become the digits of its values.
//
// Checks: the reader delivers exactly the frames that were built, in order,
// whatever the reads; every one parses with the keys to its values; a
// stream cut into reads gives the same frames as one read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fuzz_support.h"
#include "station/protocol/hj212.h"

namespace {

using hj::protocol::FrameReader;
using hj::protocol::Sm4Key;
using hj::protocol::Sm4Keys;

Sm4Key KeyOf(std::string_view text) {
  Sm4Key k{};
  std::memcpy(k.data(), text.data(), k.size());
  return k;
}

const Sm4Key kKey1 = KeyOf("0123456789abcdef");
const Sm4Key kKey2New = KeyOf("fedcba9876543210");
const Sm4Key kKey2Old = KeyOf("0000000000000000");

class Keys : public hj::protocol::KeyLookup {
 public:
  bool Find(std::string_view mn, Sm4Keys& keys) const override {
    keys.count = 0;
    if (mn == "K1") keys.key[keys.count++] = kKey1;
    if (mn == "K2") {
      keys.key[keys.count++] = kKey2New;
      keys.key[keys.count++] = kKey2Old;
    }
    return keys.count > 0;
  }
};

std::string Frame(std::string_view segment) {
  return fmt::format("##{:04d}{}{:04X}\r\n", segment.size(), segment,
                     hj::protocol::CalCrc(segment));
}

std::vector<std::string> Drain(std::string_view stream, std::uint32_t seed, bool oneRead,
                               const Keys& keys) {
  std::vector<std::string> frames;
  FrameReader r(4096, &keys);
  std::size_t off = 0;
  for (;;) {
    auto step = r.Next();
    if (r.Buffered() > 4096) std::abort();
    if (step.state == FrameReader::State::Frame) {
      frames.emplace_back(step.frame);
      continue;
    }
    if (step.state == FrameReader::State::Finished) {
      if (step.err) std::abort();  // every built frame fits the limit
      return frames;
    }
    if (off == stream.size()) {
      r.SetEof();
      continue;
    }
    hj::fuzz::FeedRead(r, stream, off, seed, oneRead, 300);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hj::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t seed = data[0];
  std::string stream;
  std::vector<std::string> built;
  std::vector<std::size_t> values;  // number of values of each built frame
  std::size_t i = 1;
  int qn = 0;
  while (i + 2 <= size && built.size() < 32) {
    const int kind = data[i] % 4;
    const std::size_t len = std::min<std::size_t>(data[i + 1], size - i - 2);
    const std::uint8_t* bytes = data + i + 2;
    i += 2 + len;
    if (kind == 0) {
      for (std::size_t k = 0; k < len; ++k)
        if (bytes[k] != '#') stream += static_cast<char>(bytes[k]);
      continue;
    }
    // One value per 8 bytes, its digits from the bytes: the data area grows
    // with the record and its ciphertext varies with every byte.
    std::string cp = "DataTime=20240101120000";
    std::size_t n = 0;
    for (std::size_t k = 0; k < len; k += 8, ++n) {
      cp += fmt::format(";a{:05d}-Rtd=", n);
      for (std::size_t j = k; j < std::min(len, k + 8); ++j)
        cp += static_cast<char>('0' + bytes[j] % 10);
    }
    const char* mn = kind == 1 ? "P1" : kind == 2 ? "K1" : "K2";
    const std::string plain =
        Frame(fmt::format("QN={};ST=22;CN=2011;PW=123456;MN={};Flag=9;CP=&&{}&&", ++qn, mn, cp));
    std::string frame = plain;
    if (kind == 2 && !hj::protocol::EncryptDataArea(plain, kKey1, frame).ok()) std::abort();
    if (kind == 3 && !hj::protocol::EncryptDataArea(plain, kKey2Old, frame).ok()) std::abort();
    stream += frame;
    built.push_back(frame);
    values.push_back(n);
  }

  const Keys keys;
  const auto chunked = Drain(stream, seed, false, keys);
  if (chunked != built) std::abort();
  if (Drain(stream, 0, true, keys) != built) std::abort();
  for (std::size_t k = 0; k < built.size(); ++k) {
    auto parsed = hj::protocol::Parse(built[k], &keys);
    if (!parsed.ok() || parsed->front().Values.size() != values[k]) std::abort();
  }
  return 0;
}
