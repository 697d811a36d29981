// CRC32 from libdeflate (carry-less multiplication where the processor has
// it: about twice zlib's speed), SHA-1 from nettle (the SHA instructions).

#include "engine/hashes.h"

#include <libdeflate.h>

#include <cstdio>

ImageHashes::ImageHashes() {
  sha1_init(&sha);
}

void ImageHashes::add(const uint8_t* bytes, std::size_t count) {
  addCrc(bytes, count);
  addSha(bytes, count);
}

void ImageHashes::addCrc(const uint8_t* bytes, std::size_t count) {
  size += count;
  // Summed in 32 bits a block at a time, which the compiler vectorises.
  for (std::size_t at = 0; at < count;) {
    const std::size_t part = std::min<std::size_t>(count - at, std::size_t{1} << 16);
    uint32_t blockSum = 0;
    for (std::size_t i = 0; i < part; ++i) blockSum += bytes[at + i];
    sum += blockSum;
    at += part;
  }
  crc = libdeflate_crc32(crc, bytes, count);
}

void ImageHashes::addSha(const uint8_t* bytes, std::size_t count) { sha1_update(&sha, count, bytes); }

std::string ImageHashes::crc32Hex() const {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc));
  return text;
}

std::string ImageHashes::sumHex() const {
  char text[5];
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(sum & 0xFFFF));
  return text;
}

std::string ImageHashes::sha1Hex() {
  if (sha1Text.empty()) {
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_digest(&sha, SHA1_DIGEST_SIZE, digest);
    static const char digits[] = "0123456789abcdef";
    for (const uint8_t b : digest) {
      sha1Text += digits[b >> 4];
      sha1Text += digits[b & 15];
    }
  }
  return sha1Text;
}
