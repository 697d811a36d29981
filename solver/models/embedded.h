#pragma once
// The model files of this folder as the build embeds them (embed.cmake).

#include <cstddef>

struct EmbeddedModelFile {
  const char* name;
  const unsigned char* bytes;
  std::size_t size;
};

extern const EmbeddedModelFile embeddedModelFiles[];
extern const std::size_t embeddedModelFileCount;
