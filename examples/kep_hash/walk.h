// Turns kep-hash's arguments into the list of inputs to hash, walking folders.
//
// The rule: a path named on the command line is followed if it is a link and
// hashed whatever it is (a FIFO or device included, as sha256sum does), or
// walked if it is a folder. Inside a walk nothing is followed and only regular
// files are hashed: a link to a regular file is skipped silently, as find
// skips it; any other link (to a folder, dangling, looping), a FIFO, device or
// socket, and a folder met again (a loop through a bind mount) is reported as
// skipped and never opened. Paths that cannot be read are reported as errors.
// Main thread only.
#ifndef KEP_EXAMPLES_KEP_HASH_WALK_H_
#define KEP_EXAMPLES_KEP_HASH_WALK_H_

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

class ProgressBar;

// One file to hash; "-" is standard input.
struct Input {
  std::string path;
  bool sizeKnown = false;  // a regular file, whose size is `size`
  uint64_t size = 0;
  bool identified = false;  // `device` and `inode` were read
  dev_t device = 0;
  ino_t inode = 0;
};

// The input a path names as it stands (links followed), without walking; the
// size and identity are left unknown when it cannot be read.
Input namedInput(const std::string& path);

class Walker {
 public:
  explicit Walker(ProgressBar& bar) : mBar(bar) {}

  // Appends the inputs that `paths` name, in order, each folder walked in byte
  // order of its entries' names. Answers false when a path could not be read
  // (each is reported); stops early, answering false, when Ctrl-C was asked.
  bool collect(const std::vector<std::string>& paths, std::vector<Input>& inputs);

 private:
  typedef std::pair<dev_t, ino_t> FileId;

  void addNamed(const std::string& path, std::vector<Input>& inputs);
  void walkFolder(const std::string& folder, std::vector<Input>& inputs);
  void addEntry(const std::string& path, std::vector<Input>& inputs);
  void reportSkippedLink(const std::string& path);
  void reportError(const std::string& path, int error);
  void found(const std::string& path, const struct stat& status, std::vector<Input>& inputs);

  ProgressBar& mBar;
  bool mAllGood = true;
  // The folders on the way from the named one to where the walk is now.
  std::set<FileId> mOpenFolders;
};

#endif  // KEP_EXAMPLES_KEP_HASH_WALK_H_
