// CRC32 from zlib, SHA-1 from nettle.

#include "batch/hashes.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <future>

ImageHashes::ImageHashes() {
  crc = crc32(0L, Z_NULL, 0);
  sha1_init(&sha);
}

void ImageHashes::add(const uint8_t* bytes, std::size_t count) {
  size += count;
  const auto addCrc = [this, bytes, count] {
    // zlib counts in unsigned int.
    for (std::size_t at = 0; at < count;) {
      // At most 2^30 bytes a call fits uInt; 3 GiB takes three rounds, each continuing from the
      // last crc.
      const std::size_t part = std::min<std::size_t>(count - at, std::size_t{1} << 30);
      crc = crc32(crc, bytes + at, static_cast<uInt>(part));
      at += part;
    }
  };
  // A whole image is summed both ways at once.
  std::future<void> crcDone;
  // From 1 MiB up the CRC runs on a second thread; it touches only crc, while this thread touches
  // only sha.
  if (count >= (std::size_t{1} << 20))
    crcDone = std::async(std::launch::async, addCrc);
  else
    addCrc();
  sha1_update(&sha, count, bytes);
  // Waits before returning, since the task still reads the caller's bytes. After the inline path
  // the future is not valid.
  if (crcDone.valid()) crcDone.get();
}

std::string ImageHashes::crc32Hex() const {
  char text[9];
  std::snprintf(text, sizeof text, "%08lx", crc & 0xFFFFFFFFul);
  return text;
}

std::string ImageHashes::sha1Hex() {
  // sha1_digest resets the context, so the text is kept for later calls; ask only after the last
  // add.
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
