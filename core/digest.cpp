// Message digests: MD5 and SHA-1 over OpenSSL's EVP interface, and the XTEA digest. OpenSSL's
// library is loaded when the first EVP digest is made: most runs of a program take no digest and
// start without it.
#include "core/digest.h"

#include <cstring>
#include <new>
#include <openssl/evp.h>
#include <stdexcept>
#include <string>

#include "core/ptr.h"
#include "platform/sharedlibrary.h"

namespace kestrix {
namespace {

// The EVP functions the digests use; `loaded` is false when the library or a function is missing.
struct TEvpFunctions {
  bool loaded = false;
  // decltype only reads the signature from OpenSSL's header and never refers to the function
  // itself, so these pointers create no link-time need for the library.
  decltype(&EVP_MD_CTX_new) contextNew = nullptr;
  decltype(&EVP_MD_CTX_free) contextFree = nullptr;
  decltype(&EVP_MD_CTX_copy_ex) contextCopy = nullptr;
  decltype(&EVP_MD_CTX_get0_md) contextType = nullptr;
  decltype(&EVP_MD_get_size) typeSize = nullptr;
  decltype(&EVP_DigestInit_ex) init = nullptr;
  decltype(&EVP_DigestUpdate) update = nullptr;
  decltype(&EVP_DigestFinal_ex) final = nullptr;
  decltype(&EVP_md5) md5 = nullptr;
  decltype(&EVP_sha1) sha1 = nullptr;
};

// The library of the OpenSSL version the program was built with.
std::string CryptoLibrary() {
  return "libcrypto.so." + std::to_string(OPENSSL_SHLIB_VERSION);
}

TEvpFunctions LoadEvpFunctions() {
  using platform::BindFunction;
  TEvpFunctions functions;
  // The handle is not closed, since the pointers bound from it must stay usable for as long as
  // digests are taken.
  void* const library = platform::OpenSharedLibrary(CryptoLibrary().c_str());
  // The chain stops at the first failure: without a library nothing is bound, and after one
  // missing function the later pointers stay null and `loaded` stays false.
  functions.loaded = library && BindFunction(library, "EVP_MD_CTX_new", functions.contextNew) &&
                     BindFunction(library, "EVP_MD_CTX_free", functions.contextFree) &&
                     BindFunction(library, "EVP_MD_CTX_copy_ex", functions.contextCopy) &&
                     BindFunction(library, "EVP_MD_CTX_get0_md", functions.contextType) &&
                     BindFunction(library, "EVP_MD_get_size", functions.typeSize) &&
                     BindFunction(library, "EVP_DigestInit_ex", functions.init) &&
                     BindFunction(library, "EVP_DigestUpdate", functions.update) &&
                     BindFunction(library, "EVP_DigestFinal_ex", functions.final) &&
                     BindFunction(library, "EVP_md5", functions.md5) &&
                     BindFunction(library, "EVP_sha1", functions.sha1);
  return functions;
}

// The EVP functions; throws when OpenSSL's library cannot be loaded.
const TEvpFunctions& Evp() {
  // The static runs the loading once, even when threads race to the first call. A failed load is
  // kept too, so each later call throws without trying again.
  static const TEvpFunctions functions = LoadEvpFunctions();
  if (!functions.loaded) {
    throw std::runtime_error("digests need " + CryptoLibrary() + ", which cannot be loaded");
  }
  return functions;
}

// The fixed key of the XTEA digest: a fingerprint constant, not a secret (see core/digest.h).
constexpr uint32_t kFixedXteaKey[4] = {0x4B657374, 0x72697844, 0x69676573, 0x74210001};

// XTEA's delta, 0x9E3779B9, added to the sum each cycle.
constexpr uint32_t kXteaDelta = 0x9E3779B9u;

uint32_t LoadLittleEndian(const uint8_t* bytes) {
  // Building the word from single bytes gives the same value on any host and needs no alignment:
  // 01 02 03 04 becomes 0x04030201. The casts come first because a promoted int could not hold a
  // byte of 0x80 or more shifted by 24.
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

// Kinds 0 and 1 throw when OpenSSL cannot be loaded; kind 2 never calls Evp() and works without
// it.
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
  // Keeping the high zero makes byte 0x0A "0a", so the text always has two digits per digest byte.
  text = TString::FromHexBytes(digest, false, false);
}

// --- OpenSSL's EVP digests -----------------------------------------------------------------------

TEvpDigestAlgorithm::TEvpDigestAlgorithm(const evp_md_st* type) : mContext(Evp().contextNew()) {
  if (mContext == nullptr || Evp().init(mContext, type, nullptr) != 1) {
    // A throwing constructor gets no destructor call, so the context is released here;
    // EVP_MD_CTX_free accepts null.
    Evp().contextFree(mContext);
    throw std::bad_alloc();
  }
}

TEvpDigestAlgorithm::~TEvpDigestAlgorithm() {
  Evp().contextFree(mContext);
}

int32_t TEvpDigestAlgorithm::DigestSize() const {
  return Evp().typeSize(Evp().contextType(mContext));
}

void TEvpDigestAlgorithm::Update(const void* bytes, int32_t count) {
  // A negative count would turn into a huge size_t in the cast below, so it is ignored like zero.
  if (count > 0) {
    Evp().update(mContext, bytes, static_cast<size_t>(count));
  }
}

void TEvpDigestAlgorithm::Final(TByteString& digest) const {
  // EVP_DigestFinal_ex ends a context for further updates, so a copy is finished and mContext can
  // still be fed.
  EVP_MD_CTX* copy = Evp().contextNew();
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (copy == nullptr || Evp().contextCopy(copy, mContext) != 1 ||
      Evp().final(copy, bytes, &size) != 1) {
    Evp().contextFree(copy);
    throw std::bad_alloc();
  }
  Evp().contextFree(copy);
  digest = TByteString::SFromBlock(bytes, static_cast<int32_t>(size));
}

// The argument is evaluated before the base constructor runs, so a missing library throws before
// any context exists.
TMD5DigestAlgorithm::TMD5DigestAlgorithm() : TEvpDigestAlgorithm(Evp().md5()) {}

TSHA1DigestAlgorithm::TSHA1DigestAlgorithm() : TEvpDigestAlgorithm(Evp().sha1()) {}

// --- XTEA
// -----------------------------------------------------------------------------------------

void XteaEncipher(int32_t cycles, uint32_t& y, uint32_t& z, const uint32_t key[4]) {
  uint32_t sum = 0;
  for (int32_t cycle = 0; cycle < cycles; ++cycle) {
    // The words wrap modulo 2^32. y is changed first and its new value goes into z, so the two
    // steps cannot be swapped. In the first cycle sum is 0 and picks key[0]; after the delta is
    // added, bits 11 and 12 of 0x9E3779B9 pick key[3].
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
    // mPendingCount is 0 to 7 between calls, which keeps this write inside mPending. Bytes carry
    // over, so the split of the input does not matter: feeding 5 bytes and then 6 enciphers one
    // block and leaves 3 pending.
    mPending[mPendingCount++] = next[i];
    if (mPendingCount == 8) {
      mAccumulator ^= EncipherBlock(mPending);
      mPendingCount = 0;
    }
  }
}

void TXTEADigestAlgorithm::Final(TByteString& digest) const {
  // The zeros set here become the padding behind the pending bytes: 3 pending bytes are followed
  // by 5 zeros. Working on locals leaves the state ready for more input.
  uint8_t block[8] = {};
  std::memcpy(block, mPending, static_cast<size_t>(mPendingCount));
  const uint64_t value = EncipherBlock(block) ^ mAccumulator;
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) {
    // The low byte goes first on any host. As y is the high half of the value, bytes 0 to 3 come
    // from the z half and bytes 4 to 7 from the y half.
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  digest = TByteString::SFromBlock(bytes, 8);
}

// --- Helpers
// --------------------------------------------------------------------------------------

void DigestBytes(TByteString& digest, const TByteString& bytes, TDigestAlgorithm& algorithm) {
  // The algorithm is not reset, so bytes fed to it earlier count towards this digest as well.
  algorithm.Update(bytes.Data(), bytes.ByteLength());
  algorithm.Final(digest);
}

TString MD5HexText(const TString& text) {
  const TByteString utf8 = text.ToByteString(KByteStringUtf8);
  const TPtr<TDigestAlgorithm> md5 = new TMD5DigestAlgorithm;
  // The byte length includes the terminator: "abc" has 4 bytes and 3 are fed. The check keeps a
  // byte string without a buffer from giving -1.
  md5->Update(utf8.Data(), utf8.ByteLength() > 0 ? utf8.ByteLength() - 1 : 0);
  TString hex;
  md5->HexDigest(hex);
  return hex;
}

} // namespace kestrix
