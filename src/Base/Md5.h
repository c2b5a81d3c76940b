// MD5 digests (RFC 1321) as the configuration package's check value: 32 upper-case hexadecimal
// characters. The digest guards against a damaged or mismatched package; it is an integrity check,
// not a security measure.
#pragma once

#include <cstdint>
#include <string>

struct MD5Context;

class CMd5 {
 public:
  virtual ~CMd5();
  // The digest of the bytes as 32 upper-case hexadecimal characters.
  std::string Digest(const void* bytes, uint32_t size);

 private:
  // The digest entry points, taken at each digest.
  void (*init_)(MD5Context*) = nullptr;
  void (*update_)(MD5Context*, const uint8_t*, size_t) = nullptr;
  void (*final_)(uint8_t*, MD5Context*) = nullptr;
};

// The 16 digest bytes as 32 upper-case hexadecimal characters, high nibble first.
std::string Md5HexDigest(const uint8_t digest[16]);

// The digest of the bytes as a UTF-16 text; always true.
bool Md5OfBuffer(const void* bytes, uint32_t size, std::u16string& digest);
