// pugixml parses the whole file in place (about a second for an emulator's
// 100 MB of software lists); only the rom elements are looked at, under
// whichever parent names the game, machine or software.

#include "identify/dat.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

std::size_t lineAt(const std::vector<uint8_t>& text, std::ptrdiff_t offset) {
  const auto end = text.begin() + std::clamp<std::ptrdiff_t>(offset, 0, static_cast<std::ptrdiff_t>(text.size()));
  return 1 + static_cast<std::size_t>(std::count(text.begin(), end, '\n'));
}

bool isOwner(const char* name) {
  return std::strcmp(name, "game") == 0 || std::strcmp(name, "machine") == 0 || std::strcmp(name, "software") == 0;
}

bool parseHex32(const char* text, uint32_t& value) {
  if (*text == '\0' || std::strlen(text) > 8) return false;
  char* end = nullptr;
  value = static_cast<uint32_t>(std::strtoul(text, &end, 16));
  return *end == '\0';
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool readDat(const std::string& path, const std::string& shown, SetFile& out, std::vector<SetProblem>& problems) {
  std::string reason;
  std::optional<std::vector<uint8_t>> bytes = readWholeFile(path, reason);
  if (!bytes) {
    problems.push_back({path, reason});
    return false;
  }
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer_inplace(bytes->data(), bytes->size());
  if (!parsed) {
    // Parsing in place changed the text; its lines are counted on the file as it is.
    const std::optional<std::vector<uint8_t>> again = readWholeFile(path, reason);
    std::string where = path;
    if (again) where.append(":").append(std::to_string(lineAt(*again, parsed.offset)));
    problems.push_back({std::move(where), std::string("not well-formed XML: ") + parsed.description()});
    return false;
  }
  const std::string& datName = shown;
  struct Walker : pugi::xml_tree_walker {
    std::vector<pugi::xml_node> roms;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() == pugi::node_element && std::strcmp(node.name(), "rom") == 0) roms.push_back(node);
      return true;
    }
  } walker;
  doc.traverse(walker);
  for (const pugi::xml_node& rom : walker.roms) {
    if (std::strcmp(rom.attribute("status").value(), "nodump") == 0) continue;
    const char* crcText = rom.attribute("crc").value();
    const char* shaText = rom.attribute("sha1").value();
    const pugi::xml_attribute sizeAttr = rom.attribute("size");
    Member m;
    uint32_t crc = 0;
    const bool hasCrc = parseHex32(crcText, crc);
    std::string sha = lower(shaText);
    const bool hasSha = sha.size() == 40 && sha.find_first_not_of("0123456789abcdef") == std::string::npos;
    // A size in hexadecimal ("0x4000") is seen in some datafiles.
    const char* sizeText = sizeAttr.value();
    char* end = nullptr;
    const unsigned long long size = std::strtoull(sizeText, &end, 0);
    if (!sizeAttr || *sizeText == '\0' || *end != '\0' || (!hasCrc && !hasSha)) {
      continue;
    }
    pugi::xml_node owner = rom.parent();
    while (owner && !isOwner(owner.name())) owner = owner.parent();
    std::string name = datName + "/";
    if (owner) name += std::string(owner.attribute("name").value()) + "/";
    name += rom.attribute("name").value();
    m.name = std::move(name);
    m.file = path;
    m.size = size;
    m.crc = crc;
    if (hasSha) m.sha1 = sha;
    m.crcKnown = hasCrc;
    out.members.push_back(std::move(m));
  }
  // A list of disks or floppies alone has no rom elements; that is no fault.
  const std::string root = doc.document_element().name();
  const bool knownForm = root == "datafile" || root == "mame" || root == "softwarelist" || root == "softwarelists";
  if (out.members.empty() && !(knownForm && walker.roms.empty())) {
    problems.push_back({path, walker.roms.empty() ? "no rom elements: not a datafile, a machine list or a software list"
                                                  : "no rom element has a size and a CRC32 or SHA-1"});
    return false;
  }
  return true;
}
