// The byte-file layer, the runtime error path and the run's own files (several
// replaced together, the signals kept off helper threads), on real files in a
// temporary directory.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "batch/output_file.h"
#include "console/headless.h"
#include "files/bytefile.h"
#include "files/cp866.h"
#include "files/fault.h"
#include "files/run_files.h"
#include "files/thread_signals.h"
#include "tests/support.h"

using namespace std::literals;

namespace {

// The offsets differ so that an error message tells which call ended the program. In the tests
// that compare the text, set-up calls pass here and the call expected to fail passes readPlace or
// writePlace, so "0009:00AB" or "0009:0F0C" shows that no earlier step failed first.
constexpr CodePlace here{0x0009, 0x0001};
constexpr CodePlace readPlace{0x0009, 0x00AB};
constexpr CodePlace writePlace{0x0009, 0x0F0C};

// The status and message with which a trapped runtime error ended body.
ProgramEnded endOf(const std::function<void()>& body) {
  // Only ProgramEnded is caught, so any other exception leaves endOf and fails the test by itself.
  try {
    body();
  } catch (const ProgramEnded& ended) {
    return ended;
  }
  // A fatal gtest assertion can stand only in a function returning void, so the failure is added
  // without leaving, and a default ProgramEnded lets the caller go on to its own checks.
  ADD_FAILURE() << "the program did not end";
  return {};
}


TEST(RuntimeError, HostErrorsMapToDosNumbers) {
  // Several host errors share one DOS number: EACCES, EPERM, EROFS, EISDIR, ELOOP, ETXTBSY and
  // EXDEV all become 5. The later tests that expect status 5 for a refused file rest on this
  // grouping.
  const struct {
    int hostErrno;
    int dos;
  } cases[] = {
      {ENOENT, 2},   {ENOTDIR, 3}, {ENAMETOOLONG, 3}, {EMFILE, 4},   {ENFILE, 4},
      {EACCES, 5},   {EPERM, 5},   {EROFS, 5},        {EISDIR, 5},   {ELOOP, 5},
      {ETXTBSY, 5},  {EBADF, 6},   {EINVAL, 12},      {ENOSPC, 101}, {EPIPE, 101},
      {EIO, 30},     {EXDEV, 5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dosErrorFromErrno(c.hostErrno), c.dos) << "errno " << c.hostErrno;
}

TEST(RuntimeError, MessageNamesNumberAndPlaceInUpperCaseHex) {
  // The error number is printed in decimal, the two halves of the place as four hexadecimal digits
  // padded with zeros: 0x00ef becomes 00EF and 0 becomes 0000. The text ends in CR LF.
  EXPECT_EQ(runtimeErrorMessage(2, {0x0002, 0x0014}), "Runtime error 2 at 0002:0014.\r\n");
  EXPECT_EQ(runtimeErrorMessage(101, {0xABCD, 0x00ef}), "Runtime error 101 at ABCD:00EF.\r\n");
  EXPECT_EQ(runtimeErrorMessage(100, {0, 0}), "Runtime error 100 at 0000:0000.\r\n");
}

TEST(RuntimeError, EndsTheProgramWithTheNumberAsStatus) {
  TempDir dir;
  const ProgramEnded ended = endOf([] { runtimeError(4, {0x0003, 0x0120}); });
  EXPECT_EQ(ended.status, 4);
  EXPECT_EQ(ended.message, "Runtime error 4 at 0003:0120.\r\n");
}

TEST(ByteFile, WritesAndReadsBackMoreThanABuffer) {
  TempDir dir;
  // The length is odd, so a buffer of any even size is left partly filled at the end, and the test
  // also covers the last short write and the last short read.
  const std::string image = countingBytes(200001);
  {
    ByteFile out;
    // The bare name and dir / "image.bin" must reach the same file, so the tests count on the
    // temporary directory being the current one while dir lives.
    assignFile(out, "image.bin");
    createForWriting(out, here);
    // char may be signed, so the cast keeps bytes from 0x80 up in the range 0 to 255 on their way
    // into writeByte.
    for (const char ch : image) writeByte(out, static_cast<uint8_t>(ch), here);
    closeFile(out, here);
  }
  // The file is first read without ByteFile, so an error made alike in writing and in reading back
  // cannot hide itself.
  EXPECT_EQ(readFile(dir / "image.bin"), image);

  ByteFile in;
  assignFile(in, "image.bin");
  ASSERT_EQ(tryOpenForReading(in), 0);
  EXPECT_EQ(fileSize(in, here), 200001);
  std::string back;
  while (!atEnd(in, here)) back += static_cast<char>(readByte(in, here));
  closeFile(in, here);
  EXPECT_EQ(back, image);
}

TEST(ByteFile, CreateEmptiesAnExistingFile) {
  TempDir dir;
  // The old content is longer than the single byte written below, so a file opened without being
  // emptied would still show its tail.
  writeFile(dir / "old.bin", "previous content");
  ByteFile out;
  assignFile(out, "old.bin");
  createForWriting(out, here);
  writeByte(out, 'x', here);
  closeFile(out, here);
  EXPECT_EQ(readFile(dir / "old.bin"), "x");
}

TEST(ByteFile, HostNameIsUtf8UpToTheFirstZeroByte) {
  TempDir dir;
  // Names are handed to assignFile in code page 866 and reach the host as UTF-8. The file on disk
  // is therefore made under the UTF-8 name and opened through the converted one.
  const std::string cyrillic = utf8ToCp866("прошивка.bin");
  EXPECT_EQ(hostFileName(cyrillic), "прошивка.bin");
  // The sv suffix matters: it keeps the length, so the zero byte and the K after it are really
  // passed. A plain literal would already end at the zero and test nothing.
  EXPECT_EQ(hostFileName("rom\0K"sv), "rom");
  EXPECT_EQ(hostFileName("\0K"sv), "");

  writeFile(dir / "прошивка.bin", "abc");
  ByteFile in;
  // The bytes after the zero are part of the assigned name but not of the host's, so this opens
  // the same three-byte file as cyrillic alone would.
  assignFile(in, cyrillic + "\0Kxyz"s);
  ASSERT_EQ(tryOpenForReading(in), 0);
  EXPECT_EQ(fileSize(in, here), 3);
  closeFile(in, here);
}

TEST(ByteFile, FailedOpensGiveDosNumbersAndLeaveTheFileClosed) {
  TempDir dir;
  writeFile(dir / "plain.bin", "x");
  std::filesystem::create_directory(dir / "sub");
  // For both "missing.bin" and "nodir/x.bin" the host reports ENOENT, yet the numbers differ: 2
  // when only the file is missing, 3 when a directory on the way is. The number therefore cannot
  // come from errno alone. Likewise the host lets a directory be opened for reading, while "sub"
  // must give 5.
  const struct {
    const char* name;
    int open;
    int probe;
  } cases[] = {
      {"missing.bin", 2, 0},            // the probe creates it
      {"nodir/x.bin", 3, 3},
      {"nodir/deeper/x.bin", 3, 3},
      {"plain.bin/x.bin", 3, 3},
      {"sub", 5, 5},
      {"/", 5, 5},
  };
  for (const auto& c : cases) {
    ByteFile f;
    assignFile(f, c.name);
    EXPECT_EQ(tryOpenForReading(f), c.open) << c.name;
    if (c.open != 0) {
      EXPECT_EQ(f.fd, -1) << c.name;
    }
    // The probe uses the same ByteFile after the failed open, without a new assignFile, so a
    // failed open must leave the name in place and the file fit for another try.
    EXPECT_EQ(tryProbeWritable(f), c.probe) << c.name;
    if (c.probe != 0) {
      EXPECT_EQ(f.fd, -1) << c.name;
    } else {
      closeFile(f, here);
    }
  }
}

TEST(ByteFile, ProbeKeepsAnExistingFileAndMarksOneItMade) {
  TempDir dir;
  writeFile(dir / "old.bin", "keep me");
  ByteFile f;
  assignFile(f, "old.bin");
  ASSERT_EQ(tryProbeWritable(f), 0);
  // The flag tells the caller whether the probe itself made the file, and so whether erasing it
  // afterwards restores the earlier state or would destroy the user's file.
  EXPECT_FALSE(f.createdByProbe);
  closeFile(f, here);
  EXPECT_EQ(readFile(dir / "old.bin"), "keep me");

  assignFile(f, "new.bin");
  ASSERT_EQ(tryProbeWritable(f), 0);
  EXPECT_TRUE(f.createdByProbe);
  // Erasing goes by name while the descriptor is still open, which POSIX allows; the close that
  // follows must still succeed although the name is gone.
  eraseFile(f, here);
  closeFile(f, here);
  EXPECT_FALSE(fileExists(dir / "new.bin"));
}

TEST(ByteFile, NoFollowCreateRefusesASymbolicLink) {
  TempDir dir;
  writeFile(dir / "elsewhere.bin", "untouched");
  // The text of a link is resolved from the directory holding the link, so the bare name reaches
  // the file beside it.
  std::filesystem::create_symlink("elsewhere.bin", dir / "vr1");
  const ProgramEnded ended = endOf([] {
    ByteFile out;
    assignFile(out, "vr1");
    createForWriting(out, writePlace, CreateMode::noFollow);
  });
  EXPECT_EQ(ended.status, 5);
  // The status alone would not show whether the file behind the link had been emptied before the
  // refusal, so its content is checked as well.
  EXPECT_EQ(readFile(dir / "elsewhere.bin"), "untouched");
}

TEST(ByteFile, MisusesEndTheProgram) {
  TempDir dir;
  writeFile(dir / "one.bin", "1");
  // The file holds one byte, so the first read succeeds and the second traps. Both pass readPlace,
  // but the status 100 can come only from the read at the end.
  const auto readPastEnd = [] {
    ByteFile in;
    assignFile(in, "one.bin");
    openForReading(in, here);
    readByte(in, readPlace);
    readByte(in, readPlace);
  };
  const auto closeTwice = [] {
    ByteFile in;
    assignFile(in, "one.bin");
    openForReading(in, here);
    closeFile(in, here);
    closeFile(in, readPlace);
  };
  const auto openMissing = [] {
    ByteFile in;
    assignFile(in, "nodir/one.bin");
    openForReading(in, readPlace);
  };
  const auto eraseMissing = [] {
    ByteFile f;
    assignFile(f, "gone.bin");
    eraseFile(f, readPlace);
  };
  const auto writeToInput = [] {
    ByteFile in;
    assignFile(in, "one.bin");
    openForReading(in, here);
    writeByte(in, 0, readPlace);
  };
  // Each lambda has a type of its own, and std::function lets them share one table. The order of
  // the rows does not matter, as no body changes one.bin.
  const struct {
    const char* what;
    std::function<void()> body;
    int status;
  } cases[] = {
      {"read past the end", readPastEnd, 100},
      {"close of a closed file", closeTwice, 103},
      {"open in a missing directory", openMissing, 3},
      {"erase of a missing file", eraseMissing, 2},
      {"write to an input", writeToInput, 105},
  };
  for (const auto& c : cases) {
    const ProgramEnded ended = endOf(c.body);
    EXPECT_EQ(ended.status, c.status) << c.what;
    // Comparing the whole message also checks the place, so a body that ended at one of its set-up
    // calls, which pass here, would fail the row.
    EXPECT_EQ(ended.message, runtimeErrorMessage(c.status, readPlace)) << c.what;
  }
}

TEST(ByteFile, EraseOfAnEmptyNameDoesNothing) {
  TempDir dir;
  ByteFile f;
  assignFile(f, "\0K"sv);
  eraseFile(f, here);
  // A directory iterator equals the default-constructed one when nothing is left to list, so this
  // says that the directory is empty.
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator());
}

// Real exits: the message reaches stderr, the status is the error number and
// what was written before the failure is in the file.
TEST(ByteFileExit, ReadPastEndFlushesOutputAndExitsWith100) {
  TempDir dir;
  writeFile(dir / "empty.bin", "");
  const ChildResult child = runInChild([] {
    ByteFile out;
    assignFile(out, "partial.bin");
    createForWriting(out, here);
    // out is still open when the read below fails, and nothing in this body closes it. The 1000
    // bytes can reach the file only if the error path writes out open files before the process
    // exits.
    for (int i = 0; i < 1000; ++i) writeByte(out, 'a', here);
    ByteFile in;
    assignFile(in, "empty.bin");
    openForReading(in, here);
    readByte(in, readPlace);
  });
  EXPECT_EQ(child.status, 100);
  // The text expected on standard error ends in a bare line feed, while runtimeErrorMessage itself
  // gives CR LF.
  EXPECT_EQ(child.errText, "Runtime error 100 at 0009:00AB.\n");
  EXPECT_EQ(readFile(dir / "partial.bin"), std::string(1000, 'a'));
}

TEST(ByteFileExit, AnyExitFlushesOpenFiles) {
  TempDir dir;
  const ChildResult child = runInChild([] {
    // Never destroyed: only the flush at exit can save its byte.
    ByteFile& out = *new ByteFile;
    assignFile(out, "left-open.bin");
    createForWriting(out, here);
    writeByte(out, 'z', here);
    // std::exit runs the exit handlers but destroys no local objects, so the flush must be tied to
    // the exit itself. The status 7 must come through unchanged.
    std::exit(7);
  });
  EXPECT_EQ(child.status, 7);
  EXPECT_EQ(readFile(dir / "left-open.bin"), "z");
}

TEST(ByteFileExit, FailedWriteExitsWith101) {
  TempDir dir;
  const ChildResult child = runInChild([] {
    ByteFile out;
    assignFile(out, "/dev/full");
    createForWriting(out, here);
    // Every write to /dev/full fails with ENOSPC, which maps to 101. Whether the failure shows in
    // this loop or only at the close depends on when the buffer is written out, so both pass
    // writePlace.
    for (int i = 0; i < 70000; ++i) writeByte(out, 1, writePlace);
    closeFile(out, writePlace);
  });
  EXPECT_EQ(child.status, 101);
  EXPECT_EQ(child.errText, "Runtime error 101 at 0009:0F0C.\n");
}

TEST(ByteFileExit, WriteToAClosedPipeExitsWith101) {
  TempDir dir;
  const ChildResult child = runInChild([] {
    // This has to come before pipe. If pipe were given descriptor 1 for its write end, dup2 would
    // do nothing and the close after it would shut standard output itself.
    occupyStandardDescriptors();
    int ends[2];
    require(pipe(ends) == 0, 50);
    // With the only read end closed, a write raises SIGPIPE or fails with EPIPE. The test wants
    // the exit status 101, so the signal must not kill the process.
    close(ends[0]);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    ByteFile out;
    assignFile(out, "");
    createForWriting(out, here);
    // The write passes here and the close writePlace. The expected message names the second, so
    // the single byte waits in the buffer and the failure appears only when closeFile writes it
    // out.
    writeByte(out, 1, here);
    closeFile(out, writePlace);
  });
  EXPECT_EQ(child.status, 101);
  EXPECT_EQ(child.errText, "Runtime error 101 at 0009:0F0C.\n");
}

TEST(ByteFileExit, WriteOverTheFileSizeLimitExitsWith101) {
  TempDir dir;
  const ChildResult child = runInChild([] {
    // The limit is set in the child, since it holds for the whole process and could not be raised
    // again without privilege. Passing it raises SIGXFSZ, whose default action kills, so the
    // status 101 also shows that the signal is kept from ending the run.
    const rlimit limit{1000, 1000};
    require(setrlimit(RLIMIT_FSIZE, &limit) == 0, 50);
    ByteFile out;
    assignFile(out, "big.bin");
    createForWriting(out, here);
    for (int i = 0; i < 5000; ++i) writeByte(out, 1, here);
    closeFile(out, writePlace);
  });
  EXPECT_EQ(child.status, 101);
  EXPECT_EQ(child.errText, "Runtime error 101 at 0009:0F0C.\n");
}

// Permission bits count only for an unprivileged user.
TEST(ByteFilePermissions, ReadOnlyFilesOpenUnreadableOnesDoNot) {
  TempDir dir;
  writeFile(dir / "rom.bin", "ROM");
  chmod((dir / "rom.bin").c_str(), 0444);
  writeFile(dir / "secret.bin", "x");
  chmod((dir / "secret.bin").c_str(), 0000);
  writeFile(dir / "open.bin", "x");
  chmod((dir / "open.bin").c_str(), 0666);
  const ChildResult child = runInChild(
      [] {
        ByteFile f;
        assignFile(f, "rom.bin");
        // Each require in a child has its own number, so the exit status tells which step went
        // wrong. The parent expects 0, which means that all of them held.
        require(tryOpenForReading(f) == 0, 10);
        require(readByte(f, here) == 'R', 11);
        closeFile(f, here);
        require(tryProbeWritable(f) == 5, 12);  // a read-only file is no target
        assignFile(f, "secret.bin");
        require(tryOpenForReading(f) == 5, 13);
        assignFile(f, "new.bin");
        // Whether the child may write here depends on who runs the tests. Started by root, it
        // becomes another user and the directory is closed to it; started by an ordinary user, it
        // may still own the directory, and the next two checks would not hold.
        if (access(".", W_OK) != 0) {
          require(tryProbeWritable(f) == 5, 14);  // not our directory
          // Writable, but its replacement could not be made beside it.
          assignFile(f, "open.bin");
          require(tryProbeWritable(f) == 5, 15);
        }
      },
      /*unprivileged=*/true);
  EXPECT_EQ(child.status, 0) << child.errText;
  EXPECT_FALSE(fileExists(dir / "new.bin"));
}

// Standard streams stand in for an empty name; closing leaves them open.
TEST(ByteFileStreams, EmptyNameReadsStandardInputWithoutConsumingItToMeasure) {
  const ChildResult child = runInChild([] {
    standardInputFromPipe("abc");
    ByteFile in;
    assignFile(in, "\0K"sv);
    require(tryOpenForReading(in) == 0, 10);
    // A pipe has no size to ask for, so the answer is 0. The reads that follow get a, b and c,
    // which shows that measuring took nothing from the stream.
    require(fileSize(in, here) == 0, 11);
    require(readByte(in, here) == 'a', 12);
    require(readByte(in, here) == 'b', 13);
    require(readByte(in, here) == 'c', 14);
    require(atEnd(in, here), 15);
    closeFile(in, here);
    // F_GETFD fails on a closed descriptor, so a result of 0 or more shows that closeFile left
    // standard input open.
    require(fcntl(STDIN_FILENO, F_GETFD) >= 0, 16);
  });
  EXPECT_EQ(child.status, 0) << child.errText;
}

TEST(ByteFileStreams, EmptyNameWritesStandardOutput) {
  TempDir dir;
  const std::string outPath = dir / "stdout.bin";
  const ChildResult child = runInChild([&] {
    occupyStandardDescriptors();
    const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    require(fd >= 0, 50);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    ByteFile out;
    assignFile(out, "");
    require(tryProbeWritable(out) == 0, 10);
    require(!out.createdByProbe, 11);
    // The file is probed, closed and then created again under the same empty name. This works only
    // because closing a ByteFile bound to a standard stream leaves the descriptor itself open.
    closeFile(out, here);
    createForWriting(out, here);
    writeByte(out, 'o', here);
    writeByte(out, 'k', here);
    closeFile(out, here);
    require(fcntl(STDOUT_FILENO, F_GETFD) >= 0, 12);
  });
  EXPECT_EQ(child.status, 0) << child.errText;
  EXPECT_EQ(readFile(outPath), "ok");
}

TEST(ByteFileStreams, TerminalStreamsAreNeverUsed) {
  const ChildResult child = runInChild([] {
    occupyStandardDescriptors();
    // A pseudo-terminal gives the child a real terminal without needing one from the test run.
    // O_NOCTTY keeps it from becoming the process's controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    require(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0, 50);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    require(slave >= 0, 51);
    // The carriage return completes a line under the usual terminal settings, so a read would
    // return at once with data. The end of file reported below therefore means that the terminal
    // was not read, not that it had nothing to give.
    require(write(master, "keys\r", 5) == 5, 52);  // typed, and not to be taken
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    ByteFile f;
    assignFile(f, "");
    require(tryOpenForReading(f) == 0, 10);
    require(fileSize(f, here) == 0, 11);
    require(atEnd(f, here), 12);
    closeFile(f, here);
    require(tryProbeWritable(f) == 5, 13);
  });
  EXPECT_EQ(child.status, 0) << child.errText;
}

TEST(SameFile, ComparesFilesAndWhereNewOnesWouldBe) {
  TempDir dir;
  writeFile(dir / "a.bin", "a");
  writeFile(dir / "b.bin", "b");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_hard_link(dir / "a.bin", dir / "hard.bin");
  std::filesystem::create_symlink("a.bin", dir / "soft.bin");
  // Existing files count as the same when they are one file on disk, whatever the path, hard link
  // or symbolic link. For names not yet there, such as vr1 and sub/../vr1, the directory and the
  // last part decide. Empty names stand for streams and match nothing, not even each other.
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"a.bin", "a.bin", true},
      {"a.bin", "./a.bin", true},
      {"a.bin", dir / "sub/../a.bin", true},
      {"a.bin", "hard.bin", true},
      {"a.bin", "soft.bin", true},
      {"a.bin", "a.bin\0K"s, true},
      {"a.bin", "b.bin", false},
      {"vr1", "sub/../vr1", true},
      {"vr1", "vr2", false},
      {"vr1", "a.bin", false},
      {"", "", false},
      {"\0K"s, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameFile(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// Writes text through a replaceWhole file and puts it in place.
void replaceWith(const std::string& name, std::string_view text) {
  ByteFile out;
  assignFile(out, name);
  createForWriting(out, here, CreateMode::replaceWhole);
  for (const char ch : text) writeByte(out, static_cast<uint8_t>(ch), here);
  // The close comes first so that every buffered byte is in the new file before commitReplacement
  // gives it the target's name.
  closeFile(out, here);
  commitReplacement(out, here);
}

// The listing includes names that begin with a dot, so a forgotten temporary file shows up. It is
// sorted because the order of directory entries is unspecified.
std::vector<std::string> namesIn(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Replacement, OldFileStaysUntilTheNewOneIsCommitted) {
  TempDir dir;
  writeFile(dir / "dst", "old");
  ::chmod((dir / "dst").c_str(), 0640);
  {
    ByteFile out;
    assignFile(out, "dst");
    createForWriting(out, here, CreateMode::replaceWhole);
    writeByte(out, 'n', here);
    closeFile(out, here);
    EXPECT_EQ(readFile(dir / "dst"), "old");
    EXPECT_EQ(namesIn(dir).size(), 2u);  // the new file waits beside it
    commitReplacement(out, here);
  }
  EXPECT_EQ(readFile(dir / "dst"), "n");
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"dst"});
  struct stat st {};
  ::stat((dir / "dst").c_str(), &st);
  // The mask drops the file type and keeps the permission bits. The new content sits in a
  // different file, so 0640 can be there only if it was carried over from the old one.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Abandoned (the file rebound, or the program leaving): the old file stays.
  {
    ByteFile out;
    assignFile(out, "dst");
    createForWriting(out, here, CreateMode::replaceWhole);
    writeByte(out, 'x', here);
    assignFile(out, "other");
  }
  EXPECT_EQ(readFile(dir / "dst"), "n");
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"dst"});
}

TEST(Replacement, NewFileTakesTheUsualPermissions) {
  TempDir dir;
  // With this mask an ordinary new file gets 0666 without 022, which is 0644. A temporary file
  // made private at 0600 must be widened to that. The mask belongs to the whole process, so it is
  // put back straight after.
  const mode_t previous = ::umask(022);
  replaceWith("new.bin", "abc");
  ::umask(previous);
  struct stat st {};
  ::stat((dir / "new.bin").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(readFile(dir / "new.bin"), "abc");
}

TEST(Replacement, LinksAreFollowedToTheFileTheyName) {
  TempDir dir;
  std::filesystem::create_directory(dir / "roms");
  writeFile(dir / "roms/real.bin", "old");
  std::filesystem::create_symlink("roms/real.bin", dir / "link.bin");
  std::filesystem::create_symlink("link.bin", dir / "chain.bin");
  std::filesystem::create_symlink("roms/missing.bin", dir / "dangling.bin");
  // chain.bin leads to link.bin and that to roms/real.bin, so the new content must land two links
  // away. Putting the new file over the name as given would replace the link instead, which the
  // is_symlink checks below would show.
  replaceWith("chain.bin", "new");
  replaceWith("dangling.bin", "made");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.bin"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "chain.bin"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.bin"));
  EXPECT_EQ(readFile(dir / "roms/real.bin"), "new");
  EXPECT_EQ(readFile(dir / "roms/missing.bin"), "made");
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"chain.bin", "dangling.bin", "link.bin", "roms"}));
}

TEST(Replacement, OwnerKeptLinksAsTheKernelFollowsThemAndStickyRenamesFoundFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's files and links can only be made by root";
  TempDir dir;
  writeFile(dir / "theirs.bin", "old");
  // Root makes the new file, so it would belong to root unless the old owner and group are handed
  // on to it.
  ASSERT_EQ(chown((dir / "theirs.bin").c_str(), 65534, 65534), 0);
  replaceWith("theirs.bin", "new");
  struct stat st {};
  ASSERT_EQ(stat((dir / "theirs.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);

  // Another user's link in a sticky, world-writable directory, and a chain
  // one link longer than the kernel follows: access denied, nothing made.
  std::filesystem::create_directory(dir / "tmp");
  ASSERT_EQ(chmod((dir / "tmp").c_str(), 01777), 0);
  ASSERT_EQ(symlink("../theirs.bin", (dir / "tmp/planted").c_str()), 0);
  // Linux can refuse to follow a link in a sticky, world-writable directory unless its owner is
  // the one following it or also owns the directory. Here the link belongs to 65534 while root
  // owns the directory and does the following, so neither holds.
  ASSERT_EQ(lchown((dir / "tmp/planted").c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink("end.bin", (dir / "l1").c_str()), 0);
  // l1 points to end.bin and each later link to the one before, so opening l41 passes through 41
  // links, one more than the 40 that Linux follows.
  for (int k = 2; k <= 41; ++k)
    ASSERT_EQ(symlink(("l" + std::to_string(k - 1)).c_str(), (dir / ("l" + std::to_string(k))).c_str()), 0);
  for (const char* name : {"tmp/planted", "l41"}) {
    const ProgramEnded ended = endOf([&] { replaceWith(name, "bad"); });
    EXPECT_EQ(ended.status, 5) << name;
  }
  EXPECT_EQ(readFile(dir / "theirs.bin"), "new");
  EXPECT_FALSE(fileExists(dir / "end.bin"));

  // Root's own file in the sticky directory, as another user sees it: he
  // may write it, but the rename would be refused, so the stage never starts.
  writeFile(dir / "tmp/roots.bin", "roots");
  ASSERT_EQ(chmod((dir / "tmp/roots.bin").c_str(), 0666), 0);
  // The child runs as another user and must be able to pass through the temporary directory.
  // Otherwise it would be refused on the way, and the sticky rule would not be what is tested.
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  const ChildResult child = runInChild(
      [&] {
        ByteFile out;
        assignFile(out, dir / "tmp/roots.bin");
        createForWriting(out, here, CreateMode::replaceWhole);
        abandonReplacement(out);
      },
      true);
  EXPECT_EQ(child.status, 5) << child.errText;
  EXPECT_EQ(readFile(dir / "tmp/roots.bin"), "roots");
  // The two entries are the link and roots.bin itself; a third would be a new file begun before
  // the refusal.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "tmp"), std::filesystem::directory_iterator()), 2);
}

TEST(ByteFileStreams, StandardInputIsKnownAsTheTerminalUnderAnyName) {
  TempDir dir;
  writeFile(dir / "a.bin", "abc");
  const ChildResult child = runInChild([&] {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    require(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0, 10);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    require(slave >= 0 && dup2(slave, STDIN_FILENO) == 0, 11);
    require(readsTerminalInput(""), 12);
    require(readsTerminalInput("/dev/stdin"), 13);
    require(!readsTerminalInput("a.bin"), 14);
    require(!readsTerminalInput("/dev/null"), 15);
    // The same two names are asked about again with a pipe in place of the terminal. The answer
    // changes, so it follows what descriptor 0 is open on and not how the name is spelt.
    standardInputFromPipe("abc");
    require(!readsTerminalInput(""), 16);
    require(!readsTerminalInput("/dev/stdin"), 17);
  });
  EXPECT_EQ(child.status, 0) << child.errText;
}

TEST(Replacement, DevicesAreWrittenInPlaceAndUnusableOutputsRefused) {
  TempDir dir;
  // Renaming a file over /dev/null would succeed for root and leave a regular file there. The
  // check for a character device shows that replaceWhole wrote to the device itself.
  replaceWith("/dev/null", "into nothing");
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  // A FIFO nobody reads is refused at once instead of hanging the run; so
  // is a directory, and a terminal.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "sub");
  // The master end stays open until the loop is done, because the terminal named below can be
  // opened only while it exists.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // ptsname returns a pointer to storage that a later call may overwrite, so the name is copied.
  const std::string terminal = ::ptsname(master);
  for (const std::string& name : {std::string("fifo"), std::string("sub"), terminal}) {
    for (const CreateMode mode : {CreateMode::replaceWhole, CreateMode::followLinks}) {
      const ProgramEnded ended = endOf([&] {
        ByteFile out;
        assignFile(out, name);
        createForWriting(out, writePlace, mode);
      });
      EXPECT_EQ(ended.status, 5) << name;
    }
    ByteFile probe;
    assignFile(probe, name);
    EXPECT_EQ(tryProbeWritable(probe), 5) << name;
  }
  ::close(master);
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"fifo", "sub"}));
}

TEST(Replacement, ExclusiveCreateRefusesAnyExistingName) {
  TempDir dir;
  writeFile(dir / "vr1", "mine");
  // The link points to nothing, so following it would find the name free and create "nowhere". An
  // exclusive create has to refuse the link itself.
  std::filesystem::create_symlink("nowhere", dir / "vr2");
  for (const char* name : {"vr1", "vr2"}) {
    const ProgramEnded ended = endOf([&] {
      ByteFile out;
      assignFile(out, name);
      createForWriting(out, writePlace, CreateMode::exclusive);
    });
    EXPECT_EQ(ended.status, 5) << name;
  }
  EXPECT_EQ(readFile(dir / "vr1"), "mine");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}


// --- Several files replaced together ------------------------------------------

// Where a row cuts a commit short, and how: the step fails (as if the system
// refused it), a terminating signal arrives, or the process is killed outright.
enum class Cut { none, fail, signal, kill };
// The step is matched by name and the count by equality, counting from 1: {"rename", 2} stops just
// before the second target takes its new file, when one has already been replaced.
struct CutAt {
  const char* step;
  unsigned count;
  Cut how;
};
// This and withoutLinks are shared with the hook, which has no parameter for them. They must be
// set before the child starts and reset afterwards, so that no later row inherits a cut.
CutAt cutAt{"", 0, Cut::none};
// A file system without hard links: each old file moves aside just before
// its new one takes the place.
bool withoutLinks = false;

// Zero lets the step go on; any other value is the errno with which it is taken to have failed.
// The refusal of links is tested first and on every count, so a row can combine it with a cut at
// some other step.
int cutCommitHere(const char* step, unsigned count) {
  if (withoutLinks && std::strcmp(step, "link") == 0) return EPERM;
  if (cutAt.how == Cut::none || std::strcmp(step, cutAt.step) != 0 || count != cutAt.count) return 0;
  if (cutAt.how == Cut::signal) ::raise(SIGTERM);
  if (cutAt.how == Cut::kill) ::raise(SIGKILL);
  return EIO;
}

std::string target(std::size_t k) { return "t" + std::to_string(k) + ".bin"; }
std::string oldText(std::size_t k) { return "old " + std::to_string(k); }
std::string newText(std::size_t k) { return "new " + std::to_string(k); }

bool among(std::size_t k, const std::vector<std::size_t>& list) {
  return std::find(list.begin(), list.end(), k) != list.end();
}

// In a child, as a batch command does it: a complete new file ("new k")
// beside each target, then the commit. Exits 0 when it is made, 1 when it
// failed before any target changed, 2 when it failed after.
int commitInChild(const std::vector<std::string>& targets) {
  const ChildResult child = runInChild([&targets] {
    // The handlers and the hook are installed in the child, so the test process keeps its own
    // signal handling and no commit in it is cut.
    installCleanupSignals();
    setCommitStepHook(cutCommitHere);
    std::vector<Replacement> set;
    for (std::size_t k = 0; k < targets.size(); ++k) {
      std::string made;
      const int fd = createRunFileBeside(targets[k], made);
      require(fd >= 0 && ::write(fd, newText(k).data(), newText(k).size()) > 0 && ::close(fd) == 0, 90);
      set.push_back({targets[k], made});
    }
    const CommitOutcome outcome = replaceTogether(set);
    if (outcome.error != 0) {
      // After a failure the new files still belong to the caller, which removes them. The result
      // of unlink is ignored, since some of the names may already be gone.
      for (const Replacement& r : set) ::unlink(r.temporary.c_str());
      // _exit skips the exit handlers, so the directory that the parent looks at is what
      // replaceTogether and this loop left, with no further clean-up at exit.
      _exit(outcome.anyRenamed ? 2 : 1);
    }
  });
  return child.status;
}

TEST(ReplacedTogether, EveryOldFileOrEveryNewOneWhereverTheCommitIsCut) {
  struct Row {
    std::size_t targets;
    std::vector<std::size_t> withoutOld;  // targets that had no file before
    CutAt cut;
    bool noLinks = false;
  };
  const Row rows[] = {
      {2, {}, {"", 0, Cut::none}},
      {100, {5, 70}, {"", 0, Cut::none}},
      {2, {}, {"rename", 2, Cut::fail}},
      {4, {}, {"rename", 1, Cut::fail}},
      {4, {1, 3}, {"rename", 4, Cut::fail}},
      {100, {}, {"rename", 100, Cut::fail}},
      {4, {}, {"backup", 3, Cut::fail}},
      {4, {}, {"journal", 1, Cut::fail}},
      {2, {}, {"rename", 2, Cut::signal}},
      {4, {2}, {"rename", 4, Cut::signal}},
      {100, {}, {"rename", 51, Cut::signal}},
      {4, {}, {"backup", 2, Cut::signal}},
      {4, {}, {"committed", 1, Cut::signal}},
      {2, {}, {"rename", 2, Cut::kill}},
      {4, {0, 2}, {"rename", 4, Cut::kill}},
      {100, {}, {"rename", 70, Cut::kill}},
      {4, {}, {"backup", 3, Cut::kill}},
      {4, {}, {"journal", 1, Cut::kill}},
      {4, {}, {"committed", 1, Cut::kill}},
      {100, {}, {"committed", 1, Cut::kill}},
      {2, {}, {"", 0, Cut::none}, true},
      {4, {}, {"rename", 1, Cut::fail}, true},
      {4, {1}, {"rename", 3, Cut::signal}, true},
      {4, {}, {"rename", 3, Cut::kill}, true},
      {4, {2}, {"rename", 4, Cut::kill}, true},
      {4, {}, {"committed", 1, Cut::kill}, true},
  };
  for (const Row& row : rows) {
    TempDir dir;
    const std::string what = std::to_string(row.targets) + " targets, " + row.cut.step + ":" +
                             std::to_string(row.cut.count) + " cut " + std::to_string(static_cast<int>(row.cut.how));
    for (std::size_t k = 0; k < row.targets; ++k)
      if (!among(k, row.withoutOld)) writeFile(target(k), oldText(k));
    cutAt = row.cut;
    withoutLinks = row.noLinks;
    std::vector<std::string> names;
    for (std::size_t k = 0; k < row.targets; ++k) names.push_back(target(k));
    const int status = commitInChild(names);
    cutAt = {"", 0, Cut::none};
    withoutLinks = false;
    const bool reached = std::string_view(row.cut.step) == "committed";
    // Step counts begin at 1 and targets at 0, so a cut at rename 4 leaves t0 to t2 replaced and
    // t3 next in turn. That makes renamed both the number done and the index of the target being
    // cut.
    const std::size_t renamed = std::string_view(row.cut.step) == "rename" ? row.cut.count - 1 : 0;
    // Without links the cut target's old file has moved aside already.
    const std::size_t touched =
        renamed + (row.noLinks && std::string_view(row.cut.step) == "rename" && !among(renamed, row.withoutOld));
    // With links, a failure at rename 1 has touched nothing and the child exits with 1. Without
    // links, t0 has already moved aside, so touched is 1 and the status 2. A signal gives 128 plus
    // its number, 143 for SIGTERM and 137 for SIGKILL, even when the cut comes after the commit
    // was decided.
    const int wanted = row.cut.how == Cut::none     ? 0
                       : row.cut.how == Cut::fail   ? (touched > 0 ? 2 : 1)
                       : row.cut.how == Cut::signal ? 128 + SIGTERM
                                                    : 128 + SIGKILL;
    EXPECT_EQ(status, wanted) << what;
    // The next run on any one target puts the directory right.
    const Recovery recovery = recoverStaleCommitsBeside(target(row.targets - 1));
    removeStaleRunFilesBeside(target(row.targets - 1));
    std::vector<std::string> putBack, removed;
    // Only a killed process leaves targets for the next run to restore; after a failure or SIGTERM
    // the child has undone its work itself. For four targets without links, t2 new and a kill at
    // rename 4, touched is 4: t2 is removed, and t0, t1 and t3 are put back, in that order.
    if (row.cut.how == Cut::kill)
      for (std::size_t k = 0; k < touched; ++k)
        (among(k, row.withoutOld) ? removed : putBack).push_back(dir / target(k));
    EXPECT_EQ(recovery.putBack, putBack) << what;
    EXPECT_EQ(recovery.removed, removed) << what;
    EXPECT_TRUE(recovery.kept.empty()) << what;
    // The "committed" step marks the point of no return. Before it every cut must end with all old
    // files, after it with all new ones, even if the process is killed there.
    const bool allNew = row.cut.how == Cut::none || reached;
    names.clear();
    for (std::size_t k = 0; k < row.targets; ++k) {
      if (allNew) {
        EXPECT_EQ(readFile(target(k)), newText(k)) << what << ": " << target(k);
      } else if (among(k, row.withoutOld)) {
        EXPECT_FALSE(fileExists(target(k))) << what << ": " << target(k);
      } else {
        EXPECT_EQ(readFile(target(k)), oldText(k)) << what << ": " << target(k);
      }
      if (allNew || !among(k, row.withoutOld)) names.push_back(target(k));
    }
    // The names were added by number, but the listing is sorted as text, where t10.bin comes
    // before t2.bin.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(namesIn(dir), names) << what;
  }
}


TEST(ReplacedTogether, TargetsInTwoDirectoriesArePutRightFromEither) {
  struct Row {
    CutAt cut;
    const char* nextRunIn;  // the directory the next run writes in
    bool allNew;
  };
  // A kill at rename 3 has replaced only the two targets in "one". The next run is then made in
  // "two", where no target changed yet, and must still restore the other directory. An empty name
  // means no next run: the child has to leave both directories right on its own.
  const Row rows[] = {
      {{"rename", 3, Cut::kill}, "two", false},
      {{"rename", 2, Cut::kill}, "one", false},
      {{"committed", 1, Cut::kill}, "two", true},
      {{"committed", 1, Cut::kill}, "one", true},
      {{"rename", 4, Cut::signal}, "", false},
      {{"", 0, Cut::none}, "", true},
  };
  const std::vector<std::string> targets{"one/t0.bin", "one/t1.bin", "two/t2.bin", "two/t3.bin"};
  for (const Row& row : rows) {
    TempDir dir;
    const std::string what = std::string(row.cut.step) + ":" + std::to_string(row.cut.count) + ", next in " + row.nextRunIn;
    ::mkdir("one", 0755);
    ::mkdir("two", 0755);
    for (std::size_t k = 0; k < targets.size(); ++k) writeFile(targets[k], oldText(k));
    cutAt = row.cut;
    // The exit status is not looked at here; the contents and listings of both directories decide
    // the row.
    commitInChild(targets);
    cutAt = {"", 0, Cut::none};
    if (*row.nextRunIn != '\0') {
      // Only the journal and what it names: no sweep of the other directory.
      const std::string other = std::string(row.nextRunIn) + "/other.bin";
      // other.bin does not exist and need not: the name serves only to say in which directory the
      // next run works.
      recoverStaleCommitsBeside(other);
      removeStaleRunFilesBeside(other);
    }
    for (std::size_t k = 0; k < targets.size(); ++k)
      EXPECT_EQ(readFile(targets[k]), row.allNew ? newText(k) : oldText(k)) << what << ": " << targets[k];
    for (const char* sub : {"one", "two"}) {
      std::vector<std::string> seen;
      for (const auto& entry : std::filesystem::directory_iterator(dir / sub)) seen.push_back(entry.path().filename());
      std::sort(seen.begin(), seen.end());
      const std::vector<std::string> wanted =
          std::string_view(sub) == "one" ? std::vector<std::string>{"t0.bin", "t1.bin"} : std::vector<std::string>{"t2.bin", "t3.bin"};
      EXPECT_EQ(seen, wanted) << what << " in " << sub;
    }
  }
}

TEST(ReplacedTogether, ATargetChangedAfterAKilledCommitStaysAndItsOldFileIsKept) {
  TempDir dir;
  const std::vector<std::string> targets{target(0), target(1)};
  for (std::size_t k = 0; k < 2; ++k) writeFile(targets[k], oldText(k));
  // The kill comes before the second rename, so t0 holds its new content and t1 still its old.
  // Only t0 would need restoring, and that is the one the user changes below.
  cutAt = {"rename", 2, Cut::kill};
  commitInChild(targets);
  cutAt = {"", 0, Cut::none};
  // The user writes t0 again before the next run.
  ::unlink(targets[0].c_str());
  writeFile(targets[0], "the user's");
  const Recovery recovery = recoverStaleCommitsBeside(targets[1]);
  removeStaleRunFilesBeside(targets[1]);
  // Nothing is put back: t1 was not yet replaced, and t0 no longer holds what the commit wrote.
  // Its old file is reported in kept as a pair, the target first and then the name under which the
  // old content now lies.
  EXPECT_TRUE(recovery.putBack.empty());
  ASSERT_EQ(recovery.kept.size(), 1u);
  EXPECT_EQ(recovery.kept[0].first, dir / targets[0]);
  EXPECT_EQ(recovery.kept[0].second, dir / (targets[0] + ".zelkor-old"));
  EXPECT_EQ(readFile(targets[0]), "the user's");
  EXPECT_EQ(readFile(targets[0] + ".zelkor-old"), oldText(0));
  EXPECT_EQ(readFile(targets[1]), oldText(1));
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"t0.bin", "t0.bin.zelkor-old", "t1.bin"}));
}

// The first target, already replaced, taken by a directory: its old file
// cannot be put back when the second rename fails.
int hideFirstTargetThenFail(const char* step, unsigned count) {
  // By the second rename "a" already has its new file. A directory that is not empty then takes
  // its place, so the old file cannot be renamed back over it, and the returned EIO starts the
  // undoing that meets this obstacle.
  if (std::strcmp(step, "rename") != 0 || count != 2) return 0;
  ::unlink("a");
  ::mkdir("a", 0755);
  writeFile("a/inside", "x");
  return EIO;
}

// b's place taken by a directory before the commit: its rename fails.
void hideSecondTarget() {
  ::unlink("b");
  ::mkdir("b", 0755);
  writeFile("b/inside", "x");
}

int failSecondStep(const char* step, unsigned count) {
  // Unlike cutCommitHere, this looks only at the step and its count, so the third member of a
  // row's cut has no effect here.
  return std::strcmp(step, cutAt.step) == 0 && count == cutAt.count ? EIO : 0;
}

TEST(ReplacedTogether, AFailedCommitSaysWhatBecameOfEveryTarget) {
  struct Row {
    std::vector<std::string> names;
    CommitStepHook hook;
    CutAt cut;
    const char* message;  // the beginning of it; "" when the commit is made
    void (*meanwhile)() = nullptr;
  };
  // In the rows with /dev/null in the middle, a failure at rename 2 names b: the device is written
  // directly and takes no part in the count of renames.
  const Row rows[] = {
      {{"a", "b", "c"}, failSecondStep, {"rename", 2, Cut::fail},
       "cannot replace b: Input/output error; every target replaced meanwhile was given its old file back"},
      {{"a", "b", "c"}, failSecondStep, {"rename", 1, Cut::fail},
       "cannot replace a: Input/output error; no target was replaced"},
      {{"a", "b", "c"}, failSecondStep, {"backup", 2, Cut::fail},
       "cannot replace b: its old file cannot be kept under a second name beside it: Input/output error; no "
       "target was replaced"},
      {{"a", "b"}, failSecondStep, {"journal", 1, Cut::fail},
       "cannot replace the targets: the journal of their commit cannot be written beside a: Input/output error; "
       "no target was replaced"},
      // Written directly, a device has its bytes whatever the others become.
      {{"a", "/dev/null", "b"}, failSecondStep, {"rename", 2, Cut::fail},
       "cannot replace b: Input/output error; every target replaced meanwhile was given its old file back "
       "(written directly, so already whole: /dev/null)"},
      {{"a", "/dev/null", "b"}, nullptr, {"", 0, Cut::none}, ""},
      {{"/dev/null", "b"}, nullptr, {"", 0, Cut::none}, ""},
      {{"/dev/null", "b"}, nullptr, {"", 0, Cut::none},
       "cannot replace b: Is a directory (written directly, so already whole: /dev/null)", hideSecondTarget},
      {{"a", "b"}, hideFirstTargetThenFail, {"", 0, Cut::none},
       "cannot replace b: Input/output error; the old file of these could not be put back and is kept beside "
       "them: a as .a.zelkor-"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    for (const std::string& name : row.names)
      if (name[0] != '/') writeFile(name, "old " + name);
    // files owns the objects and order only points at them in the order of the names, so files
    // must outlive the call to commitTogether.
    std::vector<std::unique_ptr<OutputFile>> files;
    std::vector<OutputFile*> order;
    for (const std::string& name : row.names) {
      files.push_back(std::make_unique<OutputFile>(name));
      const std::string text = "new " + name;
      files.back()->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      order.push_back(files.back().get());
    }
    cutAt = row.cut;
    setCommitStepHook(row.hook);
    // This runs once the new contents have been written and before the commit, so the obstacle is
    // met by the rename and not by the opening of the output.
    if (row.meanwhile != nullptr) row.meanwhile();
    std::string message;
    try {
      OutputFile::commitTogether(order);
    } catch (const FileError& e) {
      message = e.what();
    }
    // This commit runs in the test process itself, so the hook is taken out again, whether or not
    // an exception came, before the next row or test makes a commit.
    setCommitStepHook(nullptr);
    cutAt = {"", 0, Cut::none};
    EXPECT_EQ(message.substr(0, std::strlen(row.message)), row.message) << message;
    // An empty expected text is a prefix of every message, so the comparison above passes for it
    // whatever was thrown. This one demands that a message exist exactly when one is expected.
    EXPECT_EQ(message.empty(), *row.message == '\0') << message;
    for (const std::string& name : row.names) {
      if (name[0] == '/' || (row.hook == hideFirstTargetThenFail && name == "a") ||
          (row.meanwhile == hideSecondTarget && name == "b"))
        continue;
      EXPECT_EQ(readFile(name), (message.empty() ? "new " : "old ") + name) << row.message;
    }
    if (row.hook == hideFirstTargetThenFail) {
      // The old file is where the message says, and stays for the next run.
      const std::string kept = message.substr(message.find(".a.zelkor-"));
      EXPECT_EQ(readFile(kept), "old a");
    }
  }
}

TEST(ThreadSignals, HelperThreadsTakeNoAsynchronousSignalButTheirOwnFaults) {
  sigset_t before, inThread, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  std::thread helper = threadWithoutSignals([&inThread] { pthread_sigmask(SIG_SETMASK, nullptr, &inThread); });
  // The join also makes it sound to read inThread, which the helper fills in through a reference.
  helper.join();
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGWINCH, SIGCHLD})
    EXPECT_EQ(sigismember(&inThread, sig), 1) << strsignal(sig);
  // These signals report a fault of the thread itself. If one raised by a fault were blocked, the
  // result would be undefined under POSIX, so they must stay deliverable in a helper too.
  for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
    EXPECT_EQ(sigismember(&inThread, sig), 0) << strsignal(sig);
  // The starting thread takes its signals again.
  for (const int sig : {SIGINT, SIGTERM}) EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig));
}

int serviceCalls = 0;
struct Interrupted {};
// Throwing from the hook is the way out of a wait that would not end by itself. Three calls show
// that the hook is called repeatedly and not just once.
void interruptAfterThreeCalls() {
  if (++serviceCalls >= 3) throw Interrupted{};
}

TEST(ServiceHook, RunsWhileAReadWaitsOnASilentPipe) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Held open for writing, but nothing is ever written.
  const int writer = ::open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  serviceCalls = 0;
  setFileServiceHook(interruptAfterThreeCalls);
  ByteFile in;
  assignFile(in, "fifo");
  ASSERT_EQ(tryOpenForReading(in), 0);
  // atEnd can answer only after a byte or the end of the stream arrives, and here neither does.
  // The exception from the third hook call must pass through it to the caller.
  EXPECT_THROW(atEnd(in, here), Interrupted);
  setFileServiceHook(nullptr);
  EXPECT_EQ(serviceCalls, 3);
  ::close(writer);
}

}  // namespace
