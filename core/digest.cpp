// Message digests: MD5 and SHA-1 over OpenSSL's EVP interface, and the XTEA digest.
#include "core/digest.h"

#include <cstring>
#include <new>
#include <openssl/evp.h>

#include "core/ptr.h"

namespace kestrix {
namespace {

// The fixed key of the XTEA digest: a fingerprint constant, not a secret (see core/digest.h).
constexpr uint32_t kFixedXteaKey[4] = {0x4B657374, 0x72697844, 0x69676573, 0x74210001};

// XTEA's delta, 0x9E3779B9, added to the sum each cycle.
constexpr uint32_t kXteaDelta = 0x9E3779B9u;

uint32_t LoadLittleEndian(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The enciphered block as (y << 32) | z.
uint64_t EncipherBlock(const uint8_t block[8]) {
  uint32_t y = LoadLittleEndian(block);
  uint32_t z = LoadLittleEndian(block + 4);
  XteaEncipherFixed(y, z);
  return static_cast<uint64_t>(y) << 32 | z;
}

} // namespace

TDigestAlgorithm* TDigestAlgorithm::SCreate(int32_t kind) {
  switch (kind) {
  case 0:
    return new TMD5DigestAlgorithm;
  case 1:
    return new TSHA1DigestAlgorithm;
  case 2:
    return new TXTEADigestAlgorithm;
  default:
    return nullptr;
  }
}

void TDigestAlgorithm::HexDigest(TString& text) const {
  TByteString digest;
  Final(digest);
  text = TString::FromHexBytes(digest, false, false);
}

// --- OpenSSL's EVP digests -----------------------------------------------------------------------

TEvpDigestAlgorithm::TEvpDigestAlgorithm(const evp_md_st* type) : mContext(EVP_MD_CTX_new()) {
  if (mContext == nullptr || EVP_DigestInit_ex(mContext, type, nullptr) != 1) {
    EVP_MD_CTX_free(mContext);
    throw std::bad_alloc();
  }
}

TEvpDigestAlgorithm::~TEvpDigestAlgorithm() {
  EVP_MD_CTX_free(mContext);
}

int32_t TEvpDigestAlgorithm::DigestSize() const {
  return EVP_MD_CTX_get_size(mContext);
}

void TEvpDigestAlgorithm::Update(const void* bytes, int32_t count) {
  if (count > 0) {
    EVP_DigestUpdate(mContext, bytes, static_cast<size_t>(count));
  }
}

void TEvpDigestAlgorithm::Final(TByteString& digest) const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, mContext) != 1 ||
      EVP_DigestFinal_ex(copy, bytes, &size) != 1) {
    EVP_MD_CTX_free(copy);
    throw std::bad_alloc();
  }
  EVP_MD_CTX_free(copy);
  digest = TByteString::SFromBlock(bytes, static_cast<int32_t>(size));
}

TMD5DigestAlgorithm::TMD5DigestAlgorithm() : TEvpDigestAlgorithm(EVP_md5()) {}

TSHA1DigestAlgorithm::TSHA1DigestAlgorithm() : TEvpDigestAlgorithm(EVP_sha1()) {}

// --- XTEA
// -----------------------------------------------------------------------------------------

void XteaEncipher(int32_t cycles, uint32_t& y, uint32_t& z, const uint32_t key[4]) {
  uint32_t sum = 0;
  for (int32_t cycle = 0; cycle < cycles; ++cycle) {
    y += (((z << 4) ^ (z >> 5)) + z) ^ (sum + key[sum & 3]);
    sum += kXteaDelta;
    z += (((y << 4) ^ (y >> 5)) + y) ^ (sum + key[(sum >> 11) & 3]);
  }
}

void XteaEncipherFixed(uint32_t& y, uint32_t& z) {
  XteaEncipher(8, y, z, kFixedXteaKey);
}

void TXTEADigestAlgorithm::Update(const void* bytes, int32_t count) {
  const auto* next = static_cast<const uint8_t*>(bytes);
  for (int32_t i = 0; i < count; ++i) {
    mPending[mPendingCount++] = next[i];
    if (mPendingCount == 8) {
      mAccumulator ^= EncipherBlock(mPending);
      mPendingCount = 0;
    }
  }
}

void TXTEADigestAlgorithm::Final(TByteString& digest) const {
  uint8_t block[8] = {};
  std::memcpy(block, mPending, static_cast<size_t>(mPendingCount));
  const uint64_t value = EncipherBlock(block) ^ mAccumulator;
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  digest = TByteString::SFromBlock(bytes, 8);
}

// --- Helpers
// --------------------------------------------------------------------------------------

void DigestBytes(TByteString& digest, const TByteString& bytes, TDigestAlgorithm& algorithm) {
  algorithm.Update(bytes.Data(), bytes.ByteLength());
  algorithm.Final(digest);
}

TString MD5HexText(const TString& text) {
  const TByteString utf8 = text.ToByteString(KByteStringUtf8);
  const TPtr<TDigestAlgorithm> md5 = new TMD5DigestAlgorithm;
  md5->Update(utf8.Data(), utf8.ByteLength() > 0 ? utf8.ByteLength() - 1 : 0);
  TString hex;
  md5->HexDigest(hex);
  return hex;
}

} // namespace kestrix
