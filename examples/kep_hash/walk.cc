/*
 * Builds the input list by a depth-first descent. Named paths are examined with stat and entries
 * met inside a folder with lstat, which is why links are followed only at the top level.
 * walkFolder and addEntry call each other to go down, sharing mOpenFolders to detect loops. A
 * failure is reported and clears mAllGood, but the walk goes on with the next path.
 */
#include "walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "progress_bar.h"
#include "signals.h"

namespace {

struct FolderCloser {
  void operator()(DIR* folder) const { closedir(folder); }
};

const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

Input inputOf(const std::string& path, const struct stat& status) {
  Input input;
  input.path = path;
  input.sizeKnown = S_ISREG(status.st_mode);
  input.size = input.sizeKnown ? static_cast<uint64_t>(status.st_size) : 0;
  input.identified = true;
  input.device = status.st_dev;
  input.inode = status.st_ino;
  return input;
}

}  // namespace

Input namedInput(const std::string& path) {
  struct stat status;
  // "-" is tested first, so a file of that name in the current folder is never examined.
  if (path != "-" && stat(path.c_str(), &status) == 0) return inputOf(path, status);
  Input input;
  input.path = path;
  return input;
}

bool Walker::collect(const std::vector<std::string>& paths, std::vector<Input>& inputs) {
  for (const std::string& path : paths) {
    if (interruptAsked()) return false;
    addNamed(path, inputs);
  }
  // mAllGood is never set back, so one failure makes later calls on the same Walker answer false
  // too. The interrupt is asked again because walkFolder returns early without a result.
  return mAllGood && !interruptAsked();
}

void Walker::reportError(const std::string& path, int error) {
  mBar.say(path + ": " + std::strerror(error));
  mAllGood = false;
}

void Walker::found(const std::string& path, const struct stat& status, std::vector<Input>& inputs) {
  inputs.push_back(inputOf(path, status));
  mBar.showWalk(inputs.size(), false);
}

void Walker::addNamed(const std::string& path, std::vector<Input>& inputs) {
  if (path == "-") {
    inputs.push_back(namedInput(path));
    return;
  }
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    reportError(path, errno);
  } else if (S_ISDIR(status.st_mode)) {
    // Entered before the walk, so that a loop leading back to the named folder itself is noticed.
    mOpenFolders.insert(FileId(status.st_dev, status.st_ino));
    walkFolder(path, inputs);
    mOpenFolders.clear();
  } else {
    found(path, status, inputs);
  }
}

void Walker::walkFolder(const std::string& folder, std::vector<Input>& inputs) {
  std::vector<std::string> names;
  {
    // The inner block closes the folder before the descent, so deep nesting does not pile up open
    // descriptors.
    std::unique_ptr<DIR, FolderCloser> entries(opendir(folder.c_str()));
    if (!entries) {
      reportError(folder, errno);
      return;
    }
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (const dirent* entry = readdir(entries.get())) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
      errno = 0;
    }
    if (errno != 0) {
      reportError(folder, errno);
      return;
    }
  }
  std::sort(names.begin(), names.end());
  // "/" stays "/", while "src" becomes "src/". back() needs a non-empty name; stat fails on an
  // empty path, so none arrives here.
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  for (const std::string& name : names) {
    if (interruptAsked()) return;
    addEntry(prefix + name, inputs);
  }
}

void Walker::addEntry(const std::string& path, std::vector<Input>& inputs) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) {
    reportError(path, errno);
  } else if (S_ISREG(status.st_mode)) {
    found(path, status, inputs);
  } else if (S_ISLNK(status.st_mode)) {
    reportSkippedLink(path);
  } else if (S_ISDIR(status.st_mode)) {
    const FileId id(status.st_dev, status.st_ino);
    // A failed insert means an enclosing folder has this identity; its entry must stay, hence the
    // return before the erase.
    if (!mOpenFolders.insert(id).second) {
      mBar.say(path + ": skipped: a folder that contains itself");
      return;
    }
    walkFolder(path, inputs);
    mOpenFolders.erase(id);
  } else {
    mBar.say(path + ": skipped: " + kindOf(status.st_mode) + ", not a regular file");
  }
}

// A link inside a walk is never followed; only a link to a regular file is
// skipped without a word.
void Walker::reportSkippedLink(const std::string& path) {
  struct stat target;
  if (stat(path.c_str(), &target) != 0) {
    mBar.say(path + ": skipped: symbolic link not followed (" + std::strerror(errno) + ")");
  } else if (S_ISDIR(target.st_mode)) {
    mBar.say(path + ": skipped: symbolic link to a folder, not followed");
  } else if (!S_ISREG(target.st_mode)) {
    mBar.say(path + ": skipped: symbolic link to a " + kindOf(target.st_mode) + ", not followed");
  }
}
