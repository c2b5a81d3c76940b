/*
 * Turns the system's machine id file into a 32-digit identity. The file's 32 hex digits become 16
 * bytes, which key an HMAC-SHA256 over the program's fixed key, and the first 16 digest bytes are
 * printed as lower-case hex. MakeMachineIdentity tries the given path alone, or else the two
 * system paths in turn, and falls back to random bytes, recording in g_randomIdentity that it did
 * so. KeepMachineIdentity must run after it, once the settings store is usable: only a random
 * identity is replaced by, or saved as, the settings value "MachineId".
 */
#include "App/MachineIdentity.h"

#include <fcntl.h>
#include <sha2.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "Base/AppFacts.h"
#include "Base/Settings.h"
#include "Base/TextConvert.h"
#include "Base/Trace.h"

namespace {

// This program's own key for the derived id (random bytes chosen once; never change them, or
// every installation's identity changes).
constexpr std::array<uint8_t, 16> kAppKey = {0x5e, 0x27, 0xa1, 0x93, 0x0c, 0x4f, 0xd8, 0x61,
                                             0xb2, 0x7a, 0x15, 0xee, 0x39, 0x84, 0xc6, 0x0d};

// Set by MakeMachineIdentity and read by KeepMachineIdentity; it is also true when the random
// source failed and the identity is empty.
std::atomic<bool> g_randomIdentity{false};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ToHex(const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    // The high nibble comes first, so the byte 0xa5 becomes "a5"; the result is always twice count
    // characters long.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// HMAC-SHA256 (RFC 2104) with a key of at most one block.
void HmacSha256(const uint8_t* key, size_t keySize, const uint8_t* message, size_t size,
                uint8_t out[SHA256_DIGEST_LENGTH]) {
  // The key is zero-padded to one 64-byte block and a longer key is never hashed down first, so
  // keySize must not exceed the block.
  uint8_t block[SHA256_BLOCK_LENGTH] = {};
  std::memcpy(block, key, keySize);
  uint8_t pad[SHA256_BLOCK_LENGTH];
  uint8_t inner[SHA256_DIGEST_LENGTH];
  SHA2_CTX ctx;
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
  SHA256Init(&ctx);
  SHA256Update(&ctx, pad, sizeof pad);
  SHA256Update(&ctx, message, size);
  SHA256Final(inner, &ctx);
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256Init(&ctx);
  SHA256Update(&ctx, pad, sizeof pad);
  SHA256Update(&ctx, inner, sizeof inner);
  SHA256Final(out, &ctx);
}

}  // namespace

bool IsMachineIdentity(const std::string& text) {
  if (text.size() != kMachineIdentityDigits) return false;
  for (char c : text)
    if (HexValue(c) < 0) return false;
  return true;
}

std::string MachineIdentityFromFile(const std::string& machineIdPath) {
  int fd = open(machineIdPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  char buffer[64];
  ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  // A machine id is 32 digits, so a shorter read cannot hold one. Trailing line ends and spaces
  // are then cut: 33 bytes ending in a newline leave 32.
  if (got < 32) return {};
  std::string text(buffer, static_cast<size_t>(got));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (!IsMachineIdentity(text)) return {};
  uint8_t id[16];
  for (size_t i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(HexValue(text[2 * i]) << 4 | HexValue(text[2 * i + 1]));
  // An id of zeros is what an unconfigured image carries: not an identity.
  bool allZero = true;
  for (uint8_t b : id) allZero = allZero && b == 0;
  if (allZero) return {};
  // Keyed by the machine id, over our key: the same scheme as the system's application-specific
  // ids, so the result reveals nothing of the id itself.
  uint8_t digest[SHA256_DIGEST_LENGTH];
  HmacSha256(id, sizeof id, kAppKey.data(), kAppKey.size(), digest);
  // Only half of the 32-byte digest is kept, since 16 bytes give the 32 digits
  // kMachineIdentityDigits asks for.
  return ToHex(digest, kMachineIdentityDigits / 2);
}

std::string RandomMachineIdentity() {
  uint8_t bytes[kMachineIdentityDigits / 2];
  size_t have = 0;
  // getrandom may return fewer bytes than asked, so the loop fills the rest. An interruption by a
  // signal retries, and any other error gives up with an empty string.
  while (have < sizeof bytes) {
    ssize_t got = getrandom(bytes + have, sizeof bytes - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    have += static_cast<size_t>(got);
  }
  return ToHex(bytes, sizeof bytes);
}

void MakeMachineIdentity(const std::string& machineIdPath) {
  std::string identity;
  if (!machineIdPath.empty()) {
    identity = MachineIdentityFromFile(machineIdPath);
  } else {
    identity = MachineIdentityFromFile("/etc/machine-id");
    if (identity.empty()) identity = MachineIdentityFromFile("/var/lib/dbus/machine-id");
  }
  // Stored before the random fallback, so the flag records that no derived id was found.
  g_randomIdentity.store(identity.empty());
  if (identity.empty()) identity = RandomMachineIdentity();
  SetMachineIdentityText(identity);
  Trace(u"Machine identity: " + Utf8ToUtf16(identity));
}

void KeepMachineIdentity() {
  if (!g_randomIdentity.load()) return;
  std::u16string kept;
  // A valid identity kept by an earlier run wins over this run's random one, so the identity stays
  // the same across runs.
  if (RegReadValue(u"MachineId", kept) && IsMachineIdentity(Utf16ToUtf8(kept))) {
    SetMachineIdentityText(Utf16ToUtf8(kept));
    return;
  }
  const std::string identity = GetMachineIdentityText();
  // Written only when valid, so an empty identity from a failed random source is never saved.
  if (IsMachineIdentity(identity)) RegWriteValue(Utf8ToUtf16(identity), u"MachineId");
}
