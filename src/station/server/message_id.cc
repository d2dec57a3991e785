#include "station/server/message_id.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <memory>
#include <string>

namespace hj::station {

namespace {

// The data area of a frame: "CP=&&" up to and including the last "&&"; the
// whole frame when it has none.
std::string_view DataArea(std::string_view frame) {
  const std::size_t open = frame.find("CP=&&");
  if (open == std::string_view::npos) return frame;
  const std::size_t close = frame.rfind("&&");
  if (close == std::string_view::npos || close < open + 3) return frame.substr(open);
  return frame.substr(open, close + 2 - open);
}

// SHA-256 is fetched from the provider once: EVP_sha256() with EVP_Digest
// looks the algorithm up again on every call, which cost more than the
// hashing itself. EVP_MD objects may be shared by threads; each thread keeps
// its own digest context.
const EVP_MD* Sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

EVP_MD_CTX* ThreadContext() {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

}  // namespace

std::string PointMessageId(std::string_view mn, std::string_view cn, std::string_view frame,
                           std::string_view device) {
  std::string id;
  PointMessageIdInto(id, mn, cn, frame, device);
  return id;
}

void PointMessageIdInto(std::string& id, std::string_view mn, std::string_view cn,
                        std::string_view frame, std::string_view device) {
  id.clear();
  const EVP_MD* md = Sha256();
  EVP_MD_CTX* ctx = ThreadContext();
  if (!md || !ctx || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) return;
  // Each part with its length in front ("<length>:<bytes>"), so that no two
  // different tuples hash the same text.
  for (std::string_view part : {mn, cn, DataArea(frame), device}) {
    char len[24];
    char* end = std::to_chars(len, len + sizeof len - 1, part.size()).ptr;
    *end++ = ':';
    if (EVP_DigestUpdate(ctx, len, static_cast<std::size_t>(end - len)) != 1 ||
        EVP_DigestUpdate(ctx, part.data(), part.size()) != 1)
      return;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, digest.data(), &n) != 1 || n < 16) return;
  static constexpr char kHex[] = "0123456789abcdef";
  id.resize(32);
  for (std::size_t i = 0; i < 16; ++i) {
    id[2 * i] = kHex[digest[i] >> 4];
    id[2 * i + 1] = kHex[digest[i] & 0xF];
  }
}

}  // namespace hj::station
