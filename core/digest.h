// Message digests: feed bytes, then take the digest as bytes or as lower-case hexadecimal text.
//
// `TDigestAlgorithm::SCreate` makes MD5 (kind 0), SHA-1 (kind 1) or an 8-byte digest built from
// the XTEA block cipher (kind 2). `Final` works on a copy of the state, so feeding may go on after
// it. The digests of files and stream devices are in environment/digestfile.h.
//
//   TPtr<TDigestAlgorithm> md5 = TDigestAlgorithm::SCreate(0);
//   md5->Update(bytes, size);
//   TString hex;
//   md5->HexDigest(hex);
//
// Thread-safety: an algorithm object is used by one thread at a time; the classes keep no shared
// state. Lifetime: reference-counted (`TPtr`).
#pragma once

#include <cstdint>

#include "core/encoding.h"
#include "core/object.h"
#include "core/string.h"

struct evp_md_ctx_st;
struct evp_md_st;

namespace kestrix {

// The digest interface.
class TDigestAlgorithm : public TForgetable {
public:
  // A new algorithm of the kind (0 MD5, 1 SHA-1, 2 XTEA), or null for any other kind.
  static TDigestAlgorithm* SCreate(int32_t kind);

  // The number of digest bytes.
  virtual int32_t DigestSize() const = 0;
  // Feeds `count` bytes.
  virtual void Update(const void* bytes, int32_t count) = 0;
  // The digest of everything fed so far, exactly `DigestSize` bytes; the state is unchanged.
  virtual void Final(TByteString& digest) const = 0;
  // `Final` as lower-case hexadecimal text, two digits per byte, first byte first.
  virtual void HexDigest(TString& text) const;
};

// A digest over OpenSSL's EVP interface.
class TEvpDigestAlgorithm : public TDigestAlgorithm {
public:
  ~TEvpDigestAlgorithm() override;
  TEvpDigestAlgorithm(const TEvpDigestAlgorithm&) = delete;
  TEvpDigestAlgorithm& operator=(const TEvpDigestAlgorithm&) = delete;

  int32_t DigestSize() const override;
  void Update(const void* bytes, int32_t count) override;
  void Final(TByteString& digest) const override;

protected:
  explicit TEvpDigestAlgorithm(const evp_md_st* type);

private:
  evp_md_ctx_st* mContext;
};

// MD5, 16 bytes.
class TMD5DigestAlgorithm : public TEvpDigestAlgorithm {
public:
  TMD5DigestAlgorithm();
};

// SHA-1, 20 bytes.
class TSHA1DigestAlgorithm : public TEvpDigestAlgorithm {
public:
  TSHA1DigestAlgorithm();
};

// An 8-byte digest: each block of 8 bytes is enciphered with XTEA (8 cycles, the fixed key) and
// XORed into an accumulator; `Final` enciphers the pending bytes padded with zeros (an all-zero
// block when none are pending) and XORs in the accumulator. The key is a fixed fingerprint
// constant compiled into the program, not a secret: this digest tells contents apart and must
// never be used to authenticate updates, files or peers.
class TXTEADigestAlgorithm : public TDigestAlgorithm {
public:
  int32_t DigestSize() const override { return 8; }
  void Update(const void* bytes, int32_t count) override;
  void Final(TByteString& digest) const override;

private:
  uint64_t mAccumulator = 0;
  int32_t mPendingCount = 0;
  uint8_t mPending[8] = {};
};

// The XTEA encipherment of the words y and z with `cycles` cycles and the key.
void XteaEncipher(int32_t cycles, uint32_t& y, uint32_t& z, const uint32_t key[4]);
// The same with 8 cycles and the fixed key.
void XteaEncipherFixed(uint32_t& y, uint32_t& z);

// Feeds every byte the buffer's byte length covers (a text's terminating 0 included), then
// `Final` into `digest`.
void DigestBytes(TByteString& digest, const TByteString& bytes, TDigestAlgorithm& algorithm);
// The MD5 digest of the text's UTF-8 bytes (without a terminator) as 32 lower-case hex digits.
TString MD5HexText(const TString& text);

} // namespace kestrix
