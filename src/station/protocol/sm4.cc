// SM4-ECB over the data area of a frame, through OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <memory>

#include "station/protocol/hj212.h"

namespace hj::protocol {

namespace {

constexpr std::size_t kBlock = 16;

// The cipher is fetched once; EVP_CIPHER objects may be shared by threads.
const EVP_CIPHER* Sm4Ecb() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  return cipher;
}

// One cipher context per thread, re-initialised with each frame's key.
EVP_CIPHER_CTX* ThreadContext() {
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_CIPHER_CTX, Free> ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

// Offset and length of the data area in `frame`, or an error.
Result<std::pair<std::size_t, std::size_t>> DataArea(std::string_view frame) {
  constexpr std::string_view kOpen = "CP=&&";
  // "##", 4 digits, segment, 4 CRC digits, CR LF; the segment ends with "&&".
  if (frame.size() < 12 + kOpen.size() + 2) return Error("frame too short for a data area");
  const std::string_view segment = frame.substr(6, frame.size() - 12);
  const std::size_t open = segment.find(kOpen);
  if (open == std::string_view::npos || !segment.ends_with("&&") ||
      open + kOpen.size() > segment.size() - 2)
    return Error("frame has no data area");
  const std::size_t from = 6 + open + kOpen.size();
  return std::make_pair(from, segment.size() - 2 - (open + kOpen.size()));
}

Status Transform(std::string_view frame, const Sm4Key& key, std::string& out, bool encrypt) {
  auto area = DataArea(frame);
  if (!area.ok()) return area.error();
  const auto [from, len] = *area;
  out.assign(frame.data(), frame.size());
  const std::size_t whole = len / kBlock * kBlock;
  if (whole == 0) return OkStatus();
  const EVP_CIPHER* cipher = Sm4Ecb();
  EVP_CIPHER_CTX* ctx = ThreadContext();
  if (!cipher || !ctx) return Error("SM4-ECB is not available in this OpenSSL");
  auto* buf = reinterpret_cast<unsigned char*>(out.data() + from);
  const auto* in = reinterpret_cast<const unsigned char*>(frame.data() + from);
  int n = 0;
  if (EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
      EVP_CipherUpdate(ctx, buf, &n, in, static_cast<int>(whole)) != 1 ||
      static_cast<std::size_t>(n) != whole)
    return Error("SM4 failed");
  return OkStatus();
}

}  // namespace

Status DecryptDataArea(std::string_view frame, const Sm4Key& key, std::string& out) {
  return Transform(frame, key, out, false);
}

Status EncryptDataArea(std::string_view frame, const Sm4Key& key, std::string& out) {
  return Transform(frame, key, out, true);
}

}  // namespace hj::protocol
