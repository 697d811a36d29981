#pragma once
// The checksums that ROM sets are catalogued by, over the bytes as they pass,
// and the one EPROM programmers show.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nettle/sha1.h>

struct ImageHashes {
  ImageHashes();
  // Both sums; or each on its own, from different threads if need be (the
  // size counts with the CRC32).
  void add(const uint8_t* bytes, std::size_t count);
  void addCrc(const uint8_t* bytes, std::size_t count);
  void addSha(const uint8_t* bytes, std::size_t count);
  uint64_t size = 0;
  // Lower-case hexadecimal, 8 and 40 digits; the SHA-1 is final after the first call.
  std::string crc32Hex() const;
  // The 16-bit additive sum of the bytes that programmers display, 4 digits.
  std::string sumHex() const;
  std::string sha1Hex();

 private:
  uint32_t crc = 0;  // the CRC32 of nothing
  uint64_t sum = 0;
  sha1_ctx sha{};
  std::string sha1Text;
};
