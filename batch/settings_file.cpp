// Settings files: read with toml++, written as plain text in the same shape.

#include "batch/settings_file.h"

#include <sstream>

#include <toml++/toml.h>

#include "batch/input_file.h"
#include "batch/map_list.h"
#include "batch/output_file.h"

namespace {

constexpr const char* knownKeys = "round, data-lines, byte-order, data, address, data-xor, address-xor";

// toml++ counts lines from 1, so the number agrees with what an editor shows.
std::string at(const std::string& name, const toml::source_region& where) {
  return name + ":" + std::to_string(where.begin.line) + ": ";
}

// The entries of a list key; each must be a whole number from 0 to below limit.
bool readList(const toml::node& node, const std::string& key, int limit, const std::string& name,
              std::vector<int>& list, std::string& error) {
  const toml::array* array = node.as_array();
  if (array == nullptr) {
    error = at(name, node.source()) + key + " must be a list of line numbers, e.g. " + key + " = [7, 6, 5, 4, 3, 2, 1, 0]";
    return false;
  }
  // An empty list is an error and not the same as an absent key, which leaves the field unset for
  // the command line to fill.
  if (array->empty()) {
    error = at(name, node.source()) + key + " has no entries";
    return false;
  }
  list.clear();
  for (const toml::node& entry : *array) {
    // value_exact takes a TOML integer only, so 7.0, true or "7" is refused instead of converted.
    // The range is tested on the 64-bit value, before the cast to int could cut it.
    const std::optional<int64_t> value = entry.value_exact<int64_t>();
    if (!value || *value < 0 || *value >= limit) {
      error = at(name, entry.source()) + key + ": every entry must be a line number from 0 to " +
              std::to_string(limit - 1);
      return false;
    }
    list.push_back(static_cast<int>(*value));
  }
  return true;
}

// A key of inverted lines: a whole number below 2^bits (0x.. allowed).
bool readKey(const toml::node& node, const std::string& key, int bits, const std::string& name, uint32_t& value,
             std::string& error) {
  const std::optional<int64_t> number = node.value_exact<int64_t>();
  // The limit is worked out in 64 bits. With bits = 16 the largest key is 0xffff, with bits = 30
  // it is 0x3fffffff, so the cast to uint32_t below loses nothing.
  if (!number || *number < 0 || *number >= (int64_t{1} << bits)) {
    error = at(name, node.source()) + key + " must be a whole number from 0 to " +
            formatHexKey(static_cast<uint32_t>((uint64_t{1} << bits) - 1)) + ", e.g. " + key + " = 0x80";
    return false;
  }
  value = static_cast<uint32_t>(*number);
  return true;
}

}  // namespace

// Stops at the first fault; contents may then already hold some of the keys, so it is usable only
// when the result is true. toml::table hands out its keys in sorted order, not in the order of the
// file, so with two faults the one reported need not be the upper one.
bool parseSettingsText(const std::string& text, const std::string& name, SettingsFileContents& contents,
                       std::string& error) {
  // Clears what an earlier call left, so that a key absent from this text does not keep an old
  // value.
  contents = SettingsFileContents{};
  toml::table table;
  try {
    table = toml::parse(text, name);
  } catch (const toml::parse_error& e) {
    error = at(name, e.source()) + std::string(e.description());
    return false;
  }
  for (const auto& [key, node] : table) {
    const std::string k(key.str());
    if (k == "round") {
      const std::optional<int64_t> value = node.value_exact<int64_t>();
      if (!value || (*value != 4 && *value != 6)) {
        error = at(name, node.source()) + "round must be 4 or 6";
        return false;
      }
      contents.roundBits = static_cast<int>(*value);
    } else if (k == "data-lines") {
      const std::optional<int64_t> value = node.value_exact<int64_t>();
      if (!value || (*value != 8 && *value != 16)) {
        error = at(name, node.source()) + "data-lines must be 8 or 16";
        return false;
      }
      contents.dataLines = static_cast<int>(*value);
    } else if (k == "byte-order") {
      const std::optional<std::string> value = node.value_exact<std::string>();
      if (!value || (*value != "little" && *value != "big")) {
        error = at(name, node.source()) + "byte-order must be \"little\" or \"big\"";
        return false;
      }
      contents.bigEndian = *value == "big";
      contents.byteOrderLine = static_cast<int>(node.source().begin.line);
    } else if (k == "data") {
      std::vector<int> list;
      // The limit is that of the widest word, whatever data-lines says: "data" sorts before
      // "data-lines" and so is visited first, and the width may also come from the command line.
      // An entry of 12 passes here even for a board with 8 data lines.
      if (!readList(node, k, 16, name, list, error)) return false;
      contents.dataMap = list;
      contents.dataMapLine = static_cast<int>(node.source().begin.line);
    } else if (k == "address") {
      std::vector<int> list;
      // Address lines run from 0 to 29, enough for 2^30 addresses.
      if (!readList(node, k, 30, name, list, error)) return false;
      contents.addressMap = list;
      contents.addressMapLine = static_cast<int>(node.source().begin.line);
    } else if (k == "data-xor") {
      uint32_t value = 0;
      if (!readKey(node, k, 16, name, value, error)) return false;
      contents.dataXor = value;
      contents.dataXorLine = static_cast<int>(node.source().begin.line);
    } else if (k == "address-xor") {
      uint32_t value = 0;
      if (!readKey(node, k, 30, name, value, error)) return false;
      contents.addressXor = value;
      contents.addressXorLine = static_cast<int>(node.source().begin.line);
    } else {
      // An unknown key is an error, so that a misspelt one such as "adress" is not silently
      // dropped and the run made with a wiring the user did not mean.
      error = at(name, key.source()) + "unknown key \"" + k + "\" (the keys are " + knownKeys + ")";
      return false;
    }
  }
  return true;
}

bool loadSettingsFile(const std::string& path, SettingsFileContents& contents, std::string& error) {
  std::vector<uint8_t> bytes;
  std::string name;
  try {
    // The size is capped at 1 MiB, so that an image named by mistake, or an input without end, is
    // given up early with a message of its own.
    bytes = readWholeInput(path, std::size_t{1} << 20, name);
  } catch (const FileError& e) {
    error = e.what();
    return false;
  } catch (const InputTooLarge& e) {
    error = "cannot read " + e.name + ": too large for a settings file";
    return false;
  }
  const std::string text(bytes.begin(), bytes.end());
  return parseSettingsText(text, inputDisplayName(path), contents, error);
}

std::string settingsToToml(const ConversionSettings& settings) {
  std::ostringstream text;
  text << "# zelkor settings; keys: round = 4|6, data-lines = 8|16, byte-order = \"little\"|\"big\",\n"
          "# data = [D(w-1) ... D0], address = [A(n-1) ... A0], data-xor, address-xor = inverted lines\n";
  // 0 means that no rounding takes place. It is expressed by leaving the key out, because
  // parseSettingsText() accepts only 4 or 6.
  if (settings.roundBits != 0) text << "round = " << settings.roundBits << "\n";
  if (settings.dataLines != 8) {
    text << "data-lines = " << settings.dataLines << "\n";
    text << "byte-order = \"" << (settings.bigEndian ? "big" : "little") << "\"\n";
  }
  const auto list = [&](const char* key, const std::vector<int>& map) {
    text << key << " = [";
    for (std::size_t i = 0; i < map.size(); ++i) text << (i == 0 ? "" : ", ") << map[i];
    text << "]\n";
  };
  // A stage that is off writes no list, so that loading the file leaves the field empty instead of
  // setting a map.
  if (settings.dataStage) list("data", settings.dataMap);
  if (settings.addressStage) list("address", settings.addressMap);
  const auto key = [&](const char* name, uint32_t value) { text << name << " = " << formatHexKey(value) << "\n"; };
  if (settings.dataXor != 0) key("data-xor", settings.dataXor);
  if (settings.addressXor != 0) key("address-xor", settings.addressXor);
  return text.str();
}

std::string writeSettingsFile(const std::string& path, const ConversionSettings& settings) {
  const std::string text = settingsToToml(settings);
  try {
    OutputFile file(path);
    file.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // commit() has to follow the complete write. A FileError from write() skips it, and its text
    // becomes the result.
    file.commit();
  } catch (const FileError& e) {
    return e.what();
  }
  return {};
}
