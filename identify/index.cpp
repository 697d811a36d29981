// A run reads of the old index only its list of files. The new index is
// written as the sets are walked: the rows of an unchanged file are copied
// from the old one inside SQLite, a changed file is read, its rows written
// and its members let go; so memory holds one set file at a time, whatever
// the sets' size. Lookups then go to the new index's tables through their
// indexes, and only the members a dump's hashes lead to (and the members with
// content of its size) are read into memory.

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

// An index kept in a set's folder is no member of it, nor are its lock and its new file.
struct IndexFiles {
  // All three stay empty when the run has no index, and contains() then answers false for every
  // path.
  std::string absolute, name, folder;
  explicit IndexFiles(const std::string& indexPath) {
    if (indexPath.empty()) return;
    std::error_code ec;
    // Made absolute and normalised by text alone, without following links: from /home/u,
    // "sets/../my.idx" gives the folder "/home/u" and the name "my.idx".
    const fs::path p = fs::absolute(indexPath, ec).lexically_normal();
    absolute = p.string();
    name = p.filename().string();
    folder = p.parent_path().string();
  }
  bool contains(const std::string& path) const {
    if (absolute.empty()) return false;
    const fs::path p(path);
    const std::string n = p.filename().string();
    // Folder and name are compared as text. For an index my.idx the names taken out are my.idx,
    // my.idx.lock and whatever begins with ".my.idx.zelkor-", the form createRunFileBeside gives
    // the new file; rfind from position 0 tests the beginning only.
    return p.parent_path().string() == folder &&
           (n == name || n == name + ".lock" || n.rfind("." + name + ".zelkor-", 0) == 0);
  }
};

// Owns one connection. SQLite refuses to close a connection that still has unfinalized statements,
// so a Statement must be destroyed before its Db: declare the Db first, as every user here does.
struct Db {
  sqlite3* handle = nullptr;
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() {
    if (handle != nullptr) sqlite3_close(handle);
  }
};

// Owns one prepared statement. When the SQL cannot be prepared (a missing table, a damaged file)
// the handle stays null and ok() is false; finalizing a null handle does nothing.
struct Statement {
  sqlite3_stmt* handle = nullptr;
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &handle, nullptr); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(handle); }
  bool ok() const { return handle != nullptr; }
};

// Copies the text, since SQLite's pointer holds only until the next step or reset. A NULL column
// gives an empty string.
std::string columnText(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// Lowest byte first whatever the host's byte order, so 0x01020304 becomes 04 03 02 01; getU32 is
// the inverse.
void putU32(std::string& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(v >> (8 * k)));
}
uint32_t getU32(const unsigned char* p) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v |= uint32_t{p[k]} << (8 * k);
  return v;
}

// The blob stored for a member with content: four bytes for each count. rows() accepts it only at
// 256 * 4 = 1024 bytes and works the popcounts out again from it, so they are not stored.
std::string packHistogram(const Invariants& inv) {
  std::string out;
  for (const uint32_t c : inv.histogram) putU32(out, c);
  return out;
}

// Runs several statements separated by semicolons and stops at the first that fails. The message
// is SQLite's own allocation and must go back through sqlite3_free, which accepts null.
bool exec(sqlite3* db, const char* sql, std::string& reason) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  reason = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

// What the old index knows of a file. The id ties it to its rows in members and pieces; size and
// mtime decide whether those rows can be copied. A size stored as -1 turns into 2^64 - 1 here,
// which no real file has, so such a file counts as changed.
struct OldFile {
  int64_t id;
  uint64_t size;
  int64_t mtime;
};

// False, with the reason, when the file is not an index of this version.
bool loadFileList(const std::string& path, std::vector<std::string>& roots, std::map<std::string, OldFile>& files,
                  std::string& reason) {
  Db db;
  // Opened read-only, so a missing file is not created. SQLite does not look at the content yet: a
  // file that is no database shows itself only when the first statement is prepared below.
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
  // Rowid order is the order in which the sets were given. It must be kept, because a file reached
  // through two sets is taken under the first.
  Statement sets(db.handle, "SELECT path FROM sets ORDER BY rowid");
  Statement rows(db.handle, "SELECT id, path, size, mtime FROM files");
  if (!sets.ok() || !rows.ok()) {
    reason = std::string("a damaged index (") + sqlite3_errmsg(db.handle) + ")";
    return false;
  }
  while (sqlite3_step(sets.handle) == SQLITE_ROW) roots.push_back(columnText(sets.handle, 0));
  int step;
  while ((step = sqlite3_step(rows.handle)) == SQLITE_ROW)
    files[columnText(rows.handle, 1)] = {sqlite3_column_int64(rows.handle, 0),
                                         static_cast<uint64_t>(sqlite3_column_int64(rows.handle, 2)),
                                         sqlite3_column_int64(rows.handle, 3)};
  // The loop also ends on an error; without this check a list cut short by damage would pass for a
  // complete one.
  if (step != SQLITE_DONE) {
    reason = std::string("a damaged index (") + sqlite3_errmsg(db.handle) + ")";
    return false;
  }
  return true;
}

// The new index, written one set file after the other.
class IndexWriter {
 public:
  // The file must exist already, since SQLITE_OPEN_CREATE is not given; createRunFileBeside has
  // made it empty, and SQLite takes an empty file for a new database. The calls must then run in
  // this order: open, the add and copy methods for each file, finish once.
  bool open(const std::string& path, const std::string& oldPath, std::string& reason) {
    if (sqlite3_open_v2(path.c_str(), &db.handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      reason = sqlite3_errmsg(db.handle);
      return false;
    }
    // No rollback journal and no syncing: a write that fails can leave this file unusable. That
    // costs nothing but the run's work, because the file is still a temporary one and the old
    // index keeps its name until the rename.
    if (!exec(db.handle,
              "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
              "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
              "CREATE TABLE sets (path TEXT);"
              "CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT UNIQUE, size INTEGER, mtime INTEGER,"
              " position INTEGER);"
              "CREATE TABLE members (file INTEGER, ordinal INTEGER, name TEXT, entry TEXT, format INTEGER,"
              " size INTEGER, crc INTEGER, crc_known INTEGER, sha1 TEXT, content INTEGER, histogram BLOB);"
              "CREATE TABLE pieces (file INTEGER, ordinal INTEGER, split INTEGER, piece INTEGER, size INTEGER,"
              " crc INTEGER, sha1 TEXT);",
              reason))
      return false;
    if (!oldPath.empty()) {
      // The old index is attached to this connection so that SQLite can copy rows between the two
      // files itself. This must come before the copy statements are prepared, as they name the
      // tables of "old". Binding the path spares quoting it.
      Statement attach(db.handle, "ATTACH DATABASE ? AS old");
      sqlite3_bind_text(attach.handle, 1, oldPath.c_str(), -1, SQLITE_TRANSIENT);
      if (!attach.ok() || sqlite3_step(attach.handle) != SQLITE_DONE) {
        reason = sqlite3_errmsg(db.handle);
        return false;
      }
    }
    // One transaction around all the rows; finish() commits it together with the lookup indexes.
    if (!exec(db.handle, "BEGIN", reason)) return false;
    file = std::make_unique<Statement>(db.handle, "INSERT INTO files VALUES (?, ?, ?, ?, ?)");
    member = std::make_unique<Statement>(db.handle, "INSERT INTO members VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    piece = std::make_unique<Statement>(db.handle, "INSERT INTO pieces VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!oldPath.empty()) {
      // SELECT * relies on both indexes having the same columns in the same order, which the
      // version check in loadFileList stands for. A change to these tables therefore needs a new
      // indexVersion. The file column is copied unchanged, so a kept file must keep its old id.
      copyMembers = std::make_unique<Statement>(db.handle, "INSERT INTO members SELECT * FROM old.members WHERE file = ?");
      copyPieces = std::make_unique<Statement>(db.handle, "INSERT INTO pieces SELECT * FROM old.pieces WHERE file = ?");
    }
    if (!file->ok() || !member->ok() || !piece->ok() || (copyMembers && (!copyMembers->ok() || !copyPieces->ok()))) {
      reason = sqlite3_errmsg(db.handle);
      return false;
    }
    return true;
  }

  // A file whose size is written as -1 is read again next time.
  void addFile(int64_t id, const std::string& path, int64_t size, int64_t mtime) {
    sqlite3_stmt* s = file->handle;
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_text(s, 2, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, size);
    sqlite3_bind_int64(s, 4, mtime);
    // The place in the walk, counted from 0. Lookups sort by it and not by id: a new file with id
    // 8 that is walked first has position 0, and its members come before those of an older file
    // with id 1.
    sqlite3_bind_int64(s, 5, position++);
    done(s);
  }

  // Only for an index opened with an old one, as the copy statements are null otherwise. The id is
  // the one the file had there, and addFile must have been given the same.
  void copyFile(int64_t id) {
    sqlite3_bind_int64(copyMembers->handle, 1, id);
    done(copyMembers->handle);
    sqlite3_bind_int64(copyPieces->handle, 1, id);
    done(copyPieces->handle);
  }

  void addMembers(int64_t id, const std::vector<Member>& members) {
    // Counts the members of this file from 0; id and ordinal together name a member, and its
    // pieces carry the same pair.
    int ordinal = 0;
    for (const Member& m : members) {
      sqlite3_stmt* s = member->handle;
      sqlite3_bind_int64(s, 1, id);
      sqlite3_bind_int(s, 2, ordinal);
      // SQLITE_STATIC makes no copy: the strings must live until done() has stepped the statement,
      // which they do as part of members.
      sqlite3_bind_text(s, 3, m.name.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 4, m.entry.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int(s, 5, static_cast<int>(m.format));
      sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(m.size));
      // Bound as 64 bits so that a CRC with its top bit set stays positive: 0xFFFFFFFF is stored
      // as 4294967295, not -1. The lookups bind theirs in the same way.
      sqlite3_bind_int64(s, 7, m.crc);
      sqlite3_bind_int(s, 8, m.crcKnown ? 1 : 0);
      sqlite3_bind_text(s, 9, m.sha1.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int(s, 10, m.hasContent ? 1 : 0);
      // Declared outside the branch because the blob is bound without a copy and must still exist
      // when done(s) runs.
      std::string histogram;
      if (m.hasContent) {
        histogram = packHistogram(*m.invariants);
        sqlite3_bind_blob(s, 11, histogram.data(), static_cast<int>(histogram.size()), SQLITE_STATIC);
      } else {
        // Bindings survive a reset, so without this the histogram bound for an earlier member
        // would still be in place.
        sqlite3_bind_null(s, 11);
      }
      done(s);
      for (const PieceHash& p : m.pieces) {
        sqlite3_stmt* ps = piece->handle;
        sqlite3_bind_int64(ps, 1, id);
        sqlite3_bind_int(ps, 2, ordinal);
        sqlite3_bind_int(ps, 3, static_cast<int>(p.split));
        sqlite3_bind_int(ps, 4, p.piece);
        sqlite3_bind_int64(ps, 5, static_cast<sqlite3_int64>(p.size));
        sqlite3_bind_int64(ps, 6, p.crc);
        sqlite3_bind_text(ps, 7, p.sha1.c_str(), -1, SQLITE_STATIC);
        done(ps);
      }
      ++ordinal;
    }
  }

  // Ends the index: the version and the sets go in, then the lookup indexes are built and all is
  // committed. The writer takes no more rows after that, its statements being gone.
  bool finish(const std::vector<std::string>& roots, std::string& reason) {
    {
      Statement meta(db.handle, "INSERT INTO meta VALUES ('version', ?)");
      sqlite3_bind_text(meta.handle, 1, indexVersion, -1, SQLITE_STATIC);
      done(meta.handle);
      Statement set(db.handle, "INSERT INTO sets VALUES (?)");
      for (const std::string& root : roots) {
        sqlite3_bind_text(set.handle, 1, root.c_str(), -1, SQLITE_TRANSIENT);
        done(set.handle);
      }
    }
    // Speaks for every row since open(): the add and copy methods report nothing themselves, and a
    // failure in one of them surfaces here.
    if (!ok) {
      reason = sqlite3_errmsg(db.handle);
      return false;
    }
    file.reset();
    member.reset();
    piece.reset();
    copyMembers.reset();
    copyPieces.reset();
    // The lookups' indexes, made once the rows are in (faster than row by row).
    return exec(db.handle,
                "CREATE INDEX members_by_crc ON members (size, crc);"
                "CREATE INDEX members_by_sha ON members (sha1) WHERE crc_known = 0;"
                "CREATE INDEX members_with_content ON members (size) WHERE content = 1;"
                "CREATE INDEX members_by_place ON members (file, ordinal);"
                "CREATE INDEX pieces_by_crc ON pieces (size, crc);"
                "COMMIT;",
                reason);
  }

 private:
  // Declared before the statements, hence destroyed after them, as closing the connection
  // requires.
  Db db;
  std::unique_ptr<Statement> file, member, piece, copyMembers, copyPieces;
  int64_t position = 0;
  bool ok = true;
  // Runs a bound statement once and makes it ready for the next row. After the first failure ok
  // stays false and the && keeps later rows from being stepped at all.
  void done(sqlite3_stmt* s) {
    ok = ok && sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
  }
};

// Holds the lock file's lock for the run; the file itself stays, as lock files do.
struct IndexLock {
  // -1 while no lock file is open. Closing the descriptor gives up the flock; the kernel does the
  // same when a run is killed, so a lock file left behind blocks nobody.
  int fd = -1;
  ~IndexLock() {
    if (fd >= 0) close(fd);
  }
};

bool lockIndex(const std::string& indexPath, IndexLock& lock, const std::function<void(const std::string&)>& note,
               std::string& reason) {
  // The lock is on a file of its own because the index is replaced by a rename: a lock on the old
  // index would not hold back a run that opens the new one.
  const std::string lockPath = indexPath + ".lock";
  // O_CLOEXEC keeps a program started from here from inheriting the descriptor, and the lock with
  // it.
  lock.fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock.fd < 0) {
    reason = "its lock file " + lockPath + " cannot be made: " + std::strerror(errno);
    return false;
  }
  // A run that ends soon is waited for without a word; past a second, the user is told.
  for (int k = 0; k < 10; ++k) {
    // Ten tries 100 ms apart make the second of silent waiting; after it the call below blocks for
    // as long as the other run takes.
    if (flock(lock.fd, LOCK_EX | LOCK_NB) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (note) note("the index " + indexPath + " is locked by another run; waiting for it to finish");
  if (flock(lock.fd, LOCK_EX) == 0) return true;
  reason = std::string("its lock cannot be taken: ") + std::strerror(errno);
  return false;
}

// The form in which the sets are stored in the index, so that a later run started in another
// directory still finds them. A path that cannot be made absolute is kept as given.
std::vector<std::string> absoluteRoots(const std::vector<std::string>& setPaths) {
  std::vector<std::string> roots;
  for (const std::string& p : setPaths) {
    std::error_code ec;
    const fs::path a = fs::absolute(p, ec);
    roots.push_back(ec ? p : a.lexically_normal().string());
  }
  return roots;
}

// The members of an index file, read when a lookup leads to them.
class IndexSource : public MemberSource {
 public:
  bool open(const std::string& path, std::string& reason) {
    if (sqlite3_open_v2(path.c_str(), &db.handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      reason = sqlite3_errmsg(db.handle);
      return false;
    }
    // rows() reads these columns by number, from 0 for the file id to 11 for its path, so a change
    // in their order must be made there as well.
    const char* columns =
        "SELECT m.file, m.ordinal, m.name, m.entry, m.format, m.size, m.crc, m.crc_known, m.sha1, m.content,"
        " m.histogram, f.path FROM members m JOIN files f ON f.id = m.file ";
    crcQuery = std::make_unique<Statement>(
        db.handle, (std::string(columns) + "WHERE m.size = ? AND m.crc = ? AND m.crc_known = 1 ORDER BY f.position, m.ordinal").c_str());
    // Members with a known CRC are left to crcQuery. The condition crc_known = 0 is also what lets
    // SQLite use the partial index members_by_sha; content = 1 does the same for
    // members_with_content below.
    shaQuery = std::make_unique<Statement>(
        db.handle, (std::string(columns) + "WHERE m.sha1 = ? AND m.crc_known = 0 AND m.size = ? ORDER BY f.position, m.ordinal").c_str());
    contentQuery = std::make_unique<Statement>(
        db.handle, (std::string(columns) + "WHERE m.size = ? AND m.content = 1 ORDER BY f.position, m.ordinal").c_str());
    placeQuery = std::make_unique<Statement>(db.handle, (std::string(columns) + "WHERE m.file = ? AND m.ordinal = ?").c_str());
    pieceQuery = std::make_unique<Statement>(
        db.handle, "SELECT file, ordinal, split, piece, size, crc, sha1 FROM pieces WHERE size = ? AND crc = ?");
    // The flags are 0 or 1, so their sums are counts: crc_known of 1, 0, 1 gives one member
    // without a CRC. A sum over no rows is NULL, which coalesce turns into 0 for an index of empty
    // sets.
    Statement counts(db.handle,
                     "SELECT count(*), coalesce(sum(content), 0), coalesce(sum(1 - crc_known), 0), "
                     "(SELECT count(*) FROM pieces) FROM members");
    if (!crcQuery->ok() || !shaQuery->ok() || !contentQuery->ok() || !placeQuery->ok() || !pieceQuery->ok() ||
        !counts.ok() || sqlite3_step(counts.handle) != SQLITE_ROW) {
      reason = std::string("a damaged index (") + sqlite3_errmsg(db.handle) + ")";
      return false;
    }
    members = static_cast<std::size_t>(sqlite3_column_int64(counts.handle, 0));
    content = static_cast<std::size_t>(sqlite3_column_int64(counts.handle, 1));
    withoutCrc = sqlite3_column_int64(counts.handle, 2) != 0;
    pieces = sqlite3_column_int64(counts.handle, 3) != 0;
    return true;
  }

  // The pointers returned by this and the other lookups belong to this object and hold as long as
  // it lives. Though const, the lookups share their statements and the cache without a lock, so
  // only one thread may use them at a time.
  std::vector<const Member*> byCrc(uint64_t size, uint32_t crc) const override {
    sqlite3_bind_int64(crcQuery->handle, 1, static_cast<sqlite3_int64>(size));
    sqlite3_bind_int64(crcQuery->handle, 2, crc);
    return rows(crcQuery->handle);
  }
  bool anyWithoutCrc() const override { return withoutCrc; }
  std::vector<const Member*> bySha(uint64_t size, const std::string& sha1) const override {
    sqlite3_bind_text(shaQuery->handle, 1, sha1.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(shaQuery->handle, 2, static_cast<sqlite3_int64>(size));
    return rows(shaQuery->handle);
  }
  bool anyPieces() const override { return pieces; }
  std::vector<PieceMatch> piecesByCrc(uint64_t size, uint32_t crc) const override {
    sqlite3_stmt* s = pieceQuery->handle;
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(size));
    sqlite3_bind_int64(s, 2, crc);
    // First every matching piece with the file and ordinal of its member, then one query by place
    // for each, once the piece statement is done with.
    std::vector<std::pair<std::pair<int64_t, int>, PieceHash>> found;
    while (sqlite3_step(s) == SQLITE_ROW) {
      PieceHash p;
      const int split = sqlite3_column_int(s, 2);
      // A split number outside allSplits can come only from a damaged row; it is passed over
      // before the cast makes an enum value of it.
      if (split < 0 || static_cast<std::size_t>(split) >= allSplits.size()) continue;
      p.split = static_cast<Split>(split);
      p.piece = sqlite3_column_int(s, 3);
      p.size = static_cast<uint64_t>(sqlite3_column_int64(s, 4));
      p.crc = static_cast<uint32_t>(sqlite3_column_int64(s, 5));
      p.sha1 = columnText(s, 6);
      found.push_back({{sqlite3_column_int64(s, 0), sqlite3_column_int(s, 1)}, std::move(p)});
    }
    sqlite3_reset(s);
    std::vector<PieceMatch> out;
    for (auto& [place, p] : found) {
      sqlite3_bind_int64(placeQuery->handle, 1, place.first);
      sqlite3_bind_int(placeQuery->handle, 2, place.second);
      const std::vector<const Member*> m = rows(placeQuery->handle);
      // A piece whose member row is missing is dropped. A member with several matching pieces is
      // returned once for each of them.
      if (!m.empty()) out.push_back({m.front(), std::move(p)});
    }
    return out;
  }
  std::vector<const Member*> withContentOfSize(uint64_t size) const override {
    sqlite3_bind_int64(contentQuery->handle, 1, static_cast<sqlite3_int64>(size));
    return rows(contentQuery->handle);
  }
  std::size_t memberCount() const override { return members; }
  std::size_t contentCount() const override { return content; }

 private:
  Db db;
  std::unique_ptr<Statement> crcQuery, shaQuery, contentQuery, placeQuery, pieceQuery;
  std::size_t members = 0, content = 0;
  bool withoutCrc = false, pieces = false;
  // The members read so far, by file and ordinal; their addresses stay put.
  mutable std::map<std::pair<int64_t, int>, Member> read;

  // Steps a statement whose parameters the caller has bound and turns each row into a pointer to a
  // member. A member met before is taken from the cache, so every lookup that leads to it gives
  // the same address. The statement is reset at the end for its next use.
  std::vector<const Member*> rows(sqlite3_stmt* s) const {
    std::vector<const Member*> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      const std::pair<int64_t, int> place{sqlite3_column_int64(s, 0), sqlite3_column_int(s, 1)};
      auto it = read.find(place);
      if (it == read.end()) {
        Member m;
        m.name = columnText(s, 2);
        m.entry = columnText(s, 3);
        m.format = static_cast<ImageFormat>(sqlite3_column_int(s, 4));
        m.size = static_cast<uint64_t>(sqlite3_column_int64(s, 5));
        m.crc = static_cast<uint32_t>(sqlite3_column_int64(s, 6));
        m.crcKnown = sqlite3_column_int(s, 7) != 0;
        m.sha1 = columnText(s, 8);
        m.hasContent = sqlite3_column_int(s, 9) != 0;
        m.file = columnText(s, 11);
        const auto* h = static_cast<const unsigned char*>(sqlite3_column_blob(s, 10));
        if (m.hasContent) {
          // A member whose invariants are damaged is one without content.
          if (h == nullptr || sqlite3_column_bytes(s, 10) != 256 * 4) {
            m.hasContent = false;
          } else {
            auto inv = std::make_shared<Invariants>();
            for (std::size_t k = 0; k < 256; ++k) inv->histogram[k] = getU32(h + 4 * k);
            // Each byte value's count goes to the bucket of its number of one bits: the count of
            // 0x07 is added to popcounts[3], that of 0xFF to popcounts[8].
            for (int v = 0; v < 256; ++v)
              inv->popcounts[static_cast<std::size_t>(std::popcount(static_cast<unsigned>(v)))] +=
                  inv->histogram[static_cast<std::size_t>(v)];
            m.invariants = std::move(inv);
          }
        }
        it = read.emplace(place, std::move(m)).first;
      }
      out.push_back(&it->second);
    }
    sqlite3_reset(s);
    return out;
  }
};

// The sets read into memory for this run only, with the reason first.
IndexResult withoutIndex(const std::vector<std::string>& setPaths, const std::string& indexPath,
                         const std::string& reason) {
  IndexResult result;
  result.catalog = readSets(setPaths, indexPath);
  // Put before the problems of the files themselves, so that the user first learns why the index
  // was not used.
  result.catalog.problems.insert(result.catalog.problems.begin(), {indexPath, reason});
  return result;
}

}  // namespace

// Reads every set file into memory. Sets may overlap: a path already seen is skipped, so a file
// belongs to the first set that leads to it. A file with a problem still contributes what could be
// read of it.
Catalog readSets(const std::vector<std::string>& setPaths, const std::string& indexPath) {
  Catalog catalog;
  const IndexFiles index(indexPath);
  std::map<std::string, bool> seen;
  for (const std::string& root : setPaths)
    for (const FoundFile& found : listSetFiles(root, catalog.problems)) {
      if (index.contains(found.path) || !seen.emplace(found.path, true).second) continue;
      SetFile file;
      readSetFile(found, file, catalog.problems);
      catalog.files.push_back(std::move(file));
    }
  return catalog;
}

// Brings the index up to date and answers from it. Each failure on the way falls back to
// withoutIndex, so the caller gets a result either way. On success the catalog holds only the
// problems; the members are reached through the source.
IndexResult readSetsIndexed(const std::string& indexPath, const std::vector<std::string>& setPaths,
                            const std::function<void(const std::string&)>& note) {
  // Declared first and so released last: the lock covers the reading of the old index, the rename
  // and the opening of the new one.
  IndexLock lock;
  std::string reason;
  if (!lockIndex(indexPath, lock, note, reason))
    return withoutIndex(setPaths, indexPath, reason + "; the sets are read for this run only");
  std::vector<std::string> storedRoots;
  std::map<std::string, OldFile> old;
  struct stat st;
  const bool exists = ::stat(indexPath.c_str(), &st) == 0;
  // Whatever the file is, it is not ours to replace.
  if (exists && !loadFileList(indexPath, storedRoots, old, reason))
    return withoutIndex(setPaths, indexPath, reason + "; it is left as it is and the sets are read for this run only");
  // With no sets given, those stored in the index are walked again; sets that are given take the
  // place of the stored ones. The fallbacks from here on use roots, so that stored sets are read
  // then too.
  const std::vector<std::string> roots = setPaths.empty() ? storedRoots : absoluteRoots(setPaths);

  // Beside the index, registered so that Ctrl-C or an error takes it away.
  removeStaleRunFilesBeside(indexPath);
  std::string temp;
  const int fd = createRunFileBeside(indexPath, temp);
  if (fd < 0)
    return withoutIndex(roots, indexPath,
                        std::string("cannot be written beside itself: ") + std::strerror(errno) +
                            "; it is left as it was and the sets are read for this run only");
  if (exists) keepOwnerAndGroup(fd, st);
  // SQLite opens the file by its name. This descriptor must be closed before that, since closing
  // any descriptor of a file drops the process's POSIX locks on it, SQLite's included.
  close(fd);
  auto dropTemp = [&] {
    // Unlinked before it is forgotten: a signal between the two finds the name still registered,
    // whereas the other order could leave the file behind.
    unlink(temp.c_str());
    forgetRunFile(temp);
  };

  IndexResult result;
  {
    // In a scope of its own, so that the database is closed before the file gets its mode and is
    // renamed.
    IndexWriter writer;
    // Without an old index the writer has no copy statements; the map old is empty then, so
    // copyFile is not reached.
    if (!writer.open(temp, exists ? indexPath : "", reason)) {
      dropTemp();
      return withoutIndex(roots, indexPath, "cannot be written: " + reason + "; the sets are read for this run only");
    }
    int64_t nextId = 1;
    // New ids start above every old one: after 1, 2 and 7 comes 8. Copied rows keep their ids, and
    // none may meet that of a new file.
    for (const auto& [path, f] : old) nextId = std::max(nextId, f.id + 1);
    const IndexFiles index(indexPath);
    std::map<std::string, bool> seen;
    // Only files found in this walk are written, so one that has been deleted or lies outside the
    // sets drops out of the index.
    for (const std::string& root : roots)
      for (const FoundFile& found : listSetFiles(root, result.catalog.problems)) {
        if (index.contains(found.path) || !seen.emplace(found.path, true).second) continue;
        const auto before = old.find(found.path);
        // Both size and time must be the same for the stored rows to stand; the file itself is not
        // opened then.
        if (before != old.end() && before->second.size == found.size && before->second.mtime == found.mtime) {
          writer.addFile(before->second.id, found.path, static_cast<int64_t>(found.size), found.mtime);
          writer.copyFile(before->second.id);
          ++result.filesKept;
          continue;
        }
        SetFile file;
        const bool whole = readSetFile(found, file, result.catalog.problems);
        ++result.filesRead;
        // A changed file takes its old id again; its old rows are not copied, so the id remains
        // unique.
        const int64_t id = before != old.end() ? before->second.id : nextId++;
        // A file with a problem is read again next time, so that the problem is seen again.
        writer.addFile(id, found.path, whole ? static_cast<int64_t>(found.size) : -1, found.mtime);
        writer.addMembers(id, file.members);
      }
    if (!writer.finish(roots, reason)) {
      dropTemp();
      return withoutIndex(roots, indexPath, "cannot be written: " + reason + "; it is left as it was");
    }
  }
  // The mask keeps the permission bits and drops the file type: 0100644 becomes 0644.
  chmod(temp.c_str(), exists ? (st.st_mode & 07777) : newFileMode());
  // Replaces the old index in one step: whoever opens the name finds either the old index whole or
  // the new one.
  if (std::rename(temp.c_str(), indexPath.c_str()) != 0) {
    // Saved first, as the unlink in dropTemp may change errno.
    const int saved = errno;
    dropTemp();
    return withoutIndex(roots, indexPath, std::string("cannot be replaced: ") + std::strerror(saved));
  }
  // The temporary name is gone since the rename, so the cleanup has nothing left to do for it.
  forgetRunFile(temp);
  auto source = std::make_unique<IndexSource>();
  // The new index already has its place here and stays there; only this run goes on without it.
  if (!source->open(indexPath, reason)) return withoutIndex(roots, indexPath, "cannot be read back: " + reason);
  result.source = std::move(source);
  result.indexUsed = true;
  return result;
}
