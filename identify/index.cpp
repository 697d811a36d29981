// The index is read whole at the start (a few seconds for hundreds of
// thousands of DAT entries) and written whole at the end in one transaction;
// an update in place would save little and could leave the file half-done
// if the run is stopped.

#include "identify/index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "files/run_files.h"

namespace {

namespace fs = std::filesystem;

Catalog readFiles(const std::vector<std::string>& roots, std::map<std::string, SetFile>* cached,
                  std::vector<bool>* storable, std::size_t* read, std::size_t* kept,
                  const std::string& indexPath = "") {
  Catalog catalog;
  std::map<std::string, bool> seen;
  // An index kept in a set's folder is no member of it, nor are its lock and its new file.
  std::string indexAbsolute, indexName;
  if (!indexPath.empty()) {
    std::error_code ec;
    indexAbsolute = fs::absolute(indexPath, ec).lexically_normal().string();
    indexName = fs::path(indexAbsolute).filename().string();
  }
  auto isIndexFile = [&](const std::string& path) {
    if (indexAbsolute.empty()) return false;
    const fs::path p(path);
    const std::string name = p.filename().string();
    return p.parent_path() == fs::path(indexAbsolute).parent_path() &&
           (name == indexName || name == indexName + ".lock" || name.rfind("." + indexName + ".zelkor-", 0) == 0);
  };
  for (const std::string& root : roots) {
    for (const FoundFile& found : listSetFiles(root, catalog.problems)) {
      if (isIndexFile(found.path) || !seen.emplace(found.path, true).second) continue;
      if (cached != nullptr) {
        const auto it = cached->find(found.path);
        if (it != cached->end() && it->second.size == found.size && it->second.mtime == found.mtime) {
          catalog.files.push_back(std::move(it->second));
          cached->erase(it);
          if (storable != nullptr) storable->push_back(true);
          if (kept != nullptr) ++*kept;
          continue;
        }
      }
      SetFile file;
      const bool whole = readSetFile(found, file, catalog.problems);
      if (read != nullptr) ++*read;
      // A file with a problem is read again next time, so that the problem is seen again.
      if (storable != nullptr) storable->push_back(whole);
      catalog.files.push_back(std::move(file));
    }
  }
  return catalog;
}

struct Db {
  sqlite3* handle = nullptr;
  ~Db() {
    if (handle != nullptr) sqlite3_close(handle);
  }
};

struct Statement {
  sqlite3_stmt* handle = nullptr;
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &handle, nullptr); }
  ~Statement() { sqlite3_finalize(handle); }
  bool ok() const { return handle != nullptr; }
};

std::string columnText(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

void putU64(std::string& out, uint64_t v) {
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>(v >> (8 * k)));
}
uint64_t getU64(const unsigned char* p) {
  uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v |= uint64_t{p[k]} << (8 * k);
  return v;
}

// The pieces' hashes packed: split, piece, size, CRC32, the SHA-1's 40 digits.
constexpr std::size_t pieceRecord = 1 + 1 + 8 + 8 + 40;

std::string packPieces(const std::vector<PieceHash>& pieces) {
  std::string out;
  for (const PieceHash& p : pieces) {
    out.push_back(static_cast<char>(p.split));
    out.push_back(static_cast<char>(p.piece));
    putU64(out, p.size);
    putU64(out, p.crc);
    out += p.sha1;
  }
  return out;
}

bool unpackPieces(const unsigned char* p, std::size_t bytes, std::vector<PieceHash>& pieces) {
  if (bytes % pieceRecord != 0) return false;
  for (std::size_t at = 0; at < bytes; at += pieceRecord) {
    PieceHash h;
    if (p[at] >= allSplits.size()) return false;
    h.split = static_cast<Split>(p[at]);
    h.piece = p[at + 1];
    h.size = getU64(p + at + 2);
    h.crc = static_cast<uint32_t>(getU64(p + at + 10));
    h.sha1.assign(reinterpret_cast<const char*>(p + at + 18), 40);
    pieces.push_back(std::move(h));
  }
  return true;
}

std::string packHistogram(const Invariants& inv) {
  std::string out;
  for (const uint32_t c : inv.histogram) putU64(out, c);
  return out;
}

// False, with the reason, when the file is not an index of this version.
bool loadIndex(const std::string& path, std::vector<std::string>& roots, std::map<std::string, SetFile>& files,
               std::string& reason) {
  Db db;
  if (sqlite3_open_v2(path.c_str(), &db.handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    reason = sqlite3_errmsg(db.handle);
    return false;
  }
  {
    Statement version(db.handle, "SELECT value FROM meta WHERE key = 'version'");
    if (!version.ok()) {
      reason = std::string("not an index of zelkor identify (") + sqlite3_errmsg(db.handle) + ")";
      return false;
    }
    if (sqlite3_step(version.handle) != SQLITE_ROW) {
      reason = "an index without a version";
      return false;
    }
    const std::string v = columnText(version.handle, 0);
    if (v != indexVersion) {
      reason = "an index of another version (\"" + v + "\", this program reads \"" + indexVersion + "\")";
      return false;
    }
  }
  Statement sets(db.handle, "SELECT path FROM sets ORDER BY rowid");
  Statement fileRows(db.handle, "SELECT id, path, size, mtime FROM files");
  Statement memberRows(db.handle,
                       "SELECT file, name, entry, format, size, crc, crc_known, sha1, content, histogram, pieces "
                       "FROM members ORDER BY file, ordinal");
  if (!sets.ok() || !fileRows.ok() || !memberRows.ok()) {
    reason = std::string("a damaged index (") + sqlite3_errmsg(db.handle) + ")";
    return false;
  }
  while (sqlite3_step(sets.handle) == SQLITE_ROW) roots.push_back(columnText(sets.handle, 0));
  std::map<int64_t, SetFile*> byId;
  while (sqlite3_step(fileRows.handle) == SQLITE_ROW) {
    SetFile f;
    f.path = columnText(fileRows.handle, 1);
    f.size = static_cast<uint64_t>(sqlite3_column_int64(fileRows.handle, 2));
    f.mtime = sqlite3_column_int64(fileRows.handle, 3);
    SetFile& stored = files[f.path] = std::move(f);
    byId[sqlite3_column_int64(fileRows.handle, 0)] = &stored;
  }
  int step;
  while ((step = sqlite3_step(memberRows.handle)) == SQLITE_ROW) {
    sqlite3_stmt* s = memberRows.handle;
    const auto owner = byId.find(sqlite3_column_int64(s, 0));
    if (owner == byId.end()) continue;
    Member m;
    m.name = columnText(s, 1);
    m.entry = columnText(s, 2);
    m.file = owner->second->path;
    m.format = static_cast<ImageFormat>(sqlite3_column_int(s, 3));
    m.size = static_cast<uint64_t>(sqlite3_column_int64(s, 4));
    m.crc = static_cast<uint32_t>(sqlite3_column_int64(s, 5));
    m.crcKnown = sqlite3_column_int(s, 6) != 0;
    m.sha1 = columnText(s, 7);
    m.hasContent = sqlite3_column_int(s, 8) != 0;
    if (m.hasContent) {
      const auto* h = static_cast<const unsigned char*>(sqlite3_column_blob(s, 9));
      const int hb = sqlite3_column_bytes(s, 9);
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, 10));
      const int pb = sqlite3_column_bytes(s, 10);
      if (h == nullptr || hb != 256 * 8 || !unpackPieces(p, static_cast<std::size_t>(pb), m.pieces)) {
        reason = "a damaged index (a member's invariants)";
        return false;
      }
      auto inv = std::make_shared<Invariants>();
      for (std::size_t k = 0; k < 256; ++k) inv->histogram[k] = static_cast<uint32_t>(getU64(h + 8 * k));
      for (int v = 0; v < 256; ++v)
        inv->popcounts[static_cast<std::size_t>(std::popcount(static_cast<unsigned>(v)))] +=
            inv->histogram[static_cast<std::size_t>(v)];
      m.invariants = std::move(inv);
    }
    owner->second->members.push_back(std::move(m));
  }
  if (step != SQLITE_DONE) {
    reason = std::string("a damaged index (") + sqlite3_errmsg(db.handle) + ")";
    return false;
  }
  return true;
}

bool exec(sqlite3* db, const char* sql, std::string& reason) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  reason = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

bool writeIndex(const std::string& path, const std::vector<std::string>& roots, const Catalog& catalog,
                const std::vector<bool>& storable, std::string& reason) {
  Db db;
  if (sqlite3_open_v2(path.c_str(), &db.handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    reason = sqlite3_errmsg(db.handle);
    return false;
  }
  if (!exec(db.handle,
            "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN;"
            "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
            "CREATE TABLE sets (path TEXT);"
            "CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT UNIQUE, size INTEGER, mtime INTEGER);"
            "CREATE TABLE members (file INTEGER, ordinal INTEGER, name TEXT, entry TEXT, format INTEGER,"
            " size INTEGER, crc INTEGER, crc_known INTEGER, sha1 TEXT, content INTEGER, histogram BLOB, pieces BLOB);",
            reason))
    return false;
  Statement meta(db.handle, "INSERT INTO meta VALUES ('version', ?)");
  Statement set(db.handle, "INSERT INTO sets VALUES (?)");
  Statement file(db.handle, "INSERT INTO files VALUES (?, ?, ?, ?)");
  Statement member(db.handle, "INSERT INTO members VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!meta.ok() || !set.ok() || !file.ok() || !member.ok()) {
    reason = sqlite3_errmsg(db.handle);
    return false;
  }
  bool ok = true;
  auto done = [&](sqlite3_stmt* s) {
    ok = ok && sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
  };
  sqlite3_bind_text(meta.handle, 1, indexVersion, -1, SQLITE_STATIC);
  done(meta.handle);
  for (const std::string& root : roots) {
    sqlite3_bind_text(set.handle, 1, root.c_str(), -1, SQLITE_TRANSIENT);
    done(set.handle);
  }
  for (std::size_t k = 0; k < catalog.files.size(); ++k) {
    if (!storable[k]) continue;
    const SetFile& f = catalog.files[k];
    const auto id = static_cast<sqlite3_int64>(k + 1);
    sqlite3_bind_int64(file.handle, 1, id);
    sqlite3_bind_text(file.handle, 2, f.path.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(file.handle, 3, static_cast<sqlite3_int64>(f.size));
    sqlite3_bind_int64(file.handle, 4, f.mtime);
    done(file.handle);
    int ordinal = 0;
    for (const Member& m : f.members) {
      sqlite3_stmt* s = member.handle;
      sqlite3_bind_int64(s, 1, id);
      sqlite3_bind_int(s, 2, ordinal++);
      sqlite3_bind_text(s, 3, m.name.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 4, m.entry.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int(s, 5, static_cast<int>(m.format));
      sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(m.size));
      sqlite3_bind_int64(s, 7, m.crc);
      sqlite3_bind_int(s, 8, m.crcKnown ? 1 : 0);
      sqlite3_bind_text(s, 9, m.sha1.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int(s, 10, m.hasContent ? 1 : 0);
      std::string histogram, pieces;
      if (m.hasContent) {
        histogram = packHistogram(*m.invariants);
        pieces = packPieces(m.pieces);
        sqlite3_bind_blob(s, 11, histogram.data(), static_cast<int>(histogram.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(s, 12, pieces.data(), static_cast<int>(pieces.size()), SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(s, 11);
        sqlite3_bind_null(s, 12);
      }
      done(s);
    }
  }
  if (!ok) {
    reason = sqlite3_errmsg(db.handle);
    return false;
  }
  return exec(db.handle, "COMMIT;", reason);
}

// Holds the lock file's lock for the run; the file itself stays, as lock files do.
struct IndexLock {
  int fd = -1;
  ~IndexLock() {
    if (fd >= 0) close(fd);
  }
};

bool lockIndex(const std::string& indexPath, IndexLock& lock, const std::function<void(const std::string&)>& note,
               std::string& reason) {
  const std::string lockPath = indexPath + ".lock";
  lock.fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock.fd < 0) {
    reason = "its lock file " + lockPath + " cannot be made: " + std::strerror(errno);
    return false;
  }
  // A run that ends soon is waited for without a word; past a second, the user is told.
  for (int k = 0; k < 10; ++k) {
    if (flock(lock.fd, LOCK_EX | LOCK_NB) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (note) note("the index " + indexPath + " is locked by another run; waiting for it to finish");
  if (flock(lock.fd, LOCK_EX) == 0) return true;
  reason = std::string("its lock cannot be taken: ") + std::strerror(errno);
  return false;
}

std::vector<std::string> absoluteRoots(const std::vector<std::string>& setPaths) {
  std::vector<std::string> roots;
  for (const std::string& p : setPaths) {
    std::error_code ec;
    const fs::path a = fs::absolute(p, ec);
    roots.push_back(ec ? p : a.lexically_normal().string());
  }
  return roots;
}

}  // namespace

Catalog readSets(const std::vector<std::string>& setPaths) {
  return readFiles(setPaths, nullptr, nullptr, nullptr, nullptr);
}

IndexResult readSetsIndexed(const std::string& indexPath, const std::vector<std::string>& setPaths,
                            const std::function<void(const std::string&)>& note) {
  IndexResult result;
  IndexLock lock;
  std::string reason;
  if (!lockIndex(indexPath, lock, note, reason)) {
    result.catalog = readSets(setPaths);
    result.catalog.problems.insert(result.catalog.problems.begin(), {indexPath, reason + "; the sets are read for this run only"});
    return result;
  }
  std::vector<std::string> storedRoots;
  std::map<std::string, SetFile> cached;
  struct stat st;
  const bool exists = ::stat(indexPath.c_str(), &st) == 0;
  if (exists && !loadIndex(indexPath, storedRoots, cached, reason)) {
    // Whatever the file is, it is not ours to replace.
    result.catalog = readSets(setPaths);
    result.catalog.problems.insert(result.catalog.problems.begin(),
                                   {indexPath, reason + "; it is left as it is and the sets are read for this run only"});
    return result;
  }
  const std::vector<std::string> roots = setPaths.empty() ? storedRoots : absoluteRoots(setPaths);
  std::vector<bool> storable;
  result.catalog = readFiles(roots, &cached, &storable, &result.filesRead, &result.filesKept, indexPath);
  cached.clear();

  // Beside the index, registered so that Ctrl-C or an error takes it away.
  removeStaleRunFilesBeside(indexPath);
  std::string temp;
  const int fd = createRunFileBeside(indexPath, temp);
  if (fd < 0) {
    result.catalog.problems.push_back(
        {indexPath, std::string("cannot be written beside itself: ") + std::strerror(errno) + "; it is left as it was"});
    return result;
  }
  if (exists) keepOwnerAndGroup(fd, st);
  close(fd);
  auto dropTemp = [&] {
    unlink(temp.c_str());
    forgetRunFile(temp);
  };
  if (!writeIndex(temp, roots, result.catalog, storable, reason)) {
    dropTemp();
    result.catalog.problems.push_back({indexPath, "cannot be written: " + reason + "; it is left as it was"});
    return result;
  }
  chmod(temp.c_str(), exists ? (st.st_mode & 07777) : newFileMode());
  if (std::rename(temp.c_str(), indexPath.c_str()) != 0) {
    const int saved = errno;
    dropTemp();
    result.catalog.problems.push_back({indexPath, std::string("cannot be replaced: ") + std::strerror(saved)});
    return result;
  }
  forgetRunFile(temp);
  result.indexUsed = true;
  return result;
}
