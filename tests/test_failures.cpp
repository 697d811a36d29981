// A run that fails anywhere leaves the old target as it was and nothing of
// its own behind: every stage combination, with a read, a write, a create or
// the final rename failing at the first, a middle and the last occasion.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>

#include "console/headless.h"
#include "files/bytefile.h"
#include "interactive/program_state.h"
#include "interactive/run.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;

// The engine has a fixed seed and its raw output is masked to a byte, with no distribution in
// between, so each call with the same length yields the same bytes.
std::string randomImage(std::size_t length) {
  std::mt19937 random(7);
  std::string image(length, '\0');
  for (char& b : image) b = static_cast<char>(random() & 0xFF);
  return image;
}

// Maps file name to full contents. A leftover file shows up as an extra key, and the sorted map
// makes two listings comparable whatever order the directory is read in.
std::map<std::string, std::string> listing(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir.path))
    files[entry.path().filename().string()] = readFile(entry.path().string());
  return files;
}

struct Combination {
  bool rounding, data, address;
};

void prepare(const Combination& c) {
  // Reset comes first, since the test calls this before each run and the previous one may have
  // ended halfway.
  resetProgramState();
  setInitialState();
  state.roundingOn = c.rounding;
  state.dataPermOn = c.data;
  state.addressPermOn = c.address;
  state.rounding4Bit = false;
  state.rounding6Bit = true;
  state.sourceName = "src";
  state.targetName = "dst";
  state.dataMapReady = state.addressMapReady = true;
  const uint8_t data[] = {6, 5, 4, 3, 2, 1, 0, 7};
  // The map is filled from index 1, so entry 1 gets 6 and entry 8 gets 7.
  for (int k = 1; k <= 8; ++k) state.dataMap[k] = data[k - 1];
  state.addressBits = 11;
  // 2048 is 2 to the power 11, matching the 11 address bits and the length of the source image.
  state.sourceSize = 2048;
  for (int k = 1; k <= 11; ++k) state.addressMap[k] = static_cast<uint8_t>(k - 1);
}

int runUntilItEnds(std::string& message) {
  try {
    runConversion();
  } catch (const ProgramEnded& ended) {
    message = ended.message;
    return ended.status;
  }
  // No expected status is -1, so a run that ends normally despite the fault fails the status
  // check.
  return -1;
}

TEST(FailingRun, LeavesTheOldTargetAndNothingElse) {
  TempDir dir;
  // Small buffers, so that each 2 KiB file takes several reads and writes.
  setFileBufferSize(512);
  // The seven non-empty choices of three flags; all three off is left out.
  const Combination combinations[] = {{true, false, false}, {false, true, false}, {false, false, true},
                                      {true, true, false},  {true, false, true},  {false, true, true},
                                      {true, true, true}};
  const struct {
    FileOperation operation;
    int hostErrno;
    int status;
  } faults[] = {{FileOperation::read, EIO, 30},
                {FileOperation::write, ENOSPC, 101},
                {FileOperation::write, EDQUOT, 101},
                {FileOperation::create, EACCES, 5},
                {FileOperation::rename, EXDEV, 5}};
  const std::regex convention("Runtime error [0-9]+ at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n");
  writeFile(dir / "src", randomImage(2048));
  writeFile(dir / "dst", "the old target");
  ::chmod((dir / "dst").c_str(), 0640);
  // Taken after both files exist, so later comparisons cover the source as well as the target.
  const auto before = listing(dir);

  for (const Combination& c : combinations) {
    for (const auto& fault : faults) {
      // How often the run asks for the operation when nothing fails.
      prepare(c);
      // The counter runs on across runs, hence the difference. The count is taken anew for each
      // combination and operation.
      const uint64_t start = fileOperationCount(fault.operation);
      runConversion();
      const int count = static_cast<int>(fileOperationCount(fault.operation) - start);
      // The counting run succeeded and replaced the target, so content and mode are put back to
      // match the earlier listing.
      writeFile(dir / "dst", "the old target");
      ::chmod((dir / "dst").c_str(), 0640);
      ASSERT_GT(count, 0);

      // With a count of 5 this picks 1, 3 and 5; with a count of 1 it repeats occasion 1.
      for (const int k : {1, (count + 1) / 2, count}) {
        SCOPED_TRACE(::testing::Message() << "rounding " << c.rounding << " data " << c.data << " address "
                                          << c.address << ", operation " << static_cast<int>(fault.operation)
                                          << " errno " << fault.hostErrno << ", occasion " << k << " of " << count);
        prepare(c);
        headlessReset();
        // Armed last, so that the setup cannot use up an occasion.
        injectFileFault(fault.operation, k, fault.hostErrno);
        std::string message;
        EXPECT_EQ(runUntilItEnds(message), fault.status);
        EXPECT_TRUE(std::regex_match(message, convention)) << message;
        const std::string prefix = "Runtime error " + std::to_string(fault.status) + " at ";
        // The pattern accepts any number; this ties it to the expected status, and the trailing "
        // at " keeps 10 from passing for 101.
        EXPECT_EQ(message.substr(0, prefix.size()), prefix);
        injectFileFault(fault.operation, 0, 0);
        EXPECT_EQ(listing(dir), before);
        // The listing holds names and contents but no permissions, so the mode is checked
        // separately, with the file type bits masked off.
        struct stat st {};
        ::stat((dir / "dst").c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
      }
    }
  }
  setFileBufferSize(0);
}

}  // namespace
