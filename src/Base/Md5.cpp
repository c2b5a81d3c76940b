/*
 * Computes MD5 digests with the md5.h routines and spells them as upper-case hexadecimal, either
 * as narrow text or as UTF-16.
 */
#include "Base/Md5.h"

#include <md5.h>

#include "Base/TextConvert.h"

CMd5::~CMd5() = default;

std::string CMd5::Digest(const void* bytes, uint32_t size) {
  init_ = MD5Init;
  update_ = MD5Update;
  final_ = MD5Final;
  MD5_CTX ctx;
  init_(&ctx);
  // An empty input skips the update, so the result is the digest of no bytes.
  if (size != 0) update_(&ctx, static_cast<const uint8_t*>(bytes), size);
  uint8_t digest[MD5_DIGEST_LENGTH];
  final_(digest, &ctx);
  return Md5HexDigest(digest);
}

std::string Md5HexDigest(const uint8_t digest[16]) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return text;
}

bool Md5OfBuffer(const void* bytes, uint32_t size, std::u16string& digest) {
  CMd5 md5;
  digest = U16(md5.Digest(bytes, size));
  return true;
}
