/*
 * Each check answers with a reason in words, or with an empty string when it found nothing to
 * object to. One looks at the path alone, the other compares it with the inputs and the standard
 * streams, and main asks the second only after the first has passed. Files are looked at through
 * their status and access rights, without opening or creating any.
 */
#include "log_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// An inode number is unique only within its device, so both must match.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "sums.log" has no parent part and gives ".", "/tmp/sums.log" gives "/tmp".
std::string folderOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// Why no new file can be made in `folder`; empty when one can.
std::string folderProblem(const std::string& folder) {
  struct stat status;
  if (stat(folder.c_str(), &status) != 0) return std::strerror(errno);
  if (!S_ISDIR(status.st_mode)) return std::strerror(ENOTDIR);
  // Adding an entry to a folder takes search permission as well as write permission.
  if (access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return std::string();
}

// Works on the text alone, so it also serves names that do not exist yet: "logs/../a.log" in /home
// becomes "/home/a.log". Symbolic links are not resolved.
std::string normalPath(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

}  // namespace

std::string logPathProblem(const std::string& path) {
  if (path.empty()) return "empty file name";
  struct stat status;
  // lstat, unlike stat, describes a link itself, without which the link test below could not
  // succeed.
  if (lstat(path.c_str(), &status) != 0) {
    return errno == ENOENT ? folderProblem(folderOf(path)) : std::strerror(errno);
  }
  if (S_ISLNK(status.st_mode)) return "is a symbolic link, which the log never follows";
  if (S_ISDIR(status.st_mode)) return std::strerror(EISDIR);
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  // A file that cannot be written still passes when its folder admits new files, since a
  // replacement needs rights on the folder, not on the old file.
  if (access(path.c_str(), W_OK) != 0 && !folderProblem(folderOf(path)).empty()) {
    return std::strerror(EACCES);
  }
  return std::string();
}

std::string logClash(const std::string& path, const std::vector<Input>& inputs) {
  struct stat log;
  const bool exists = stat(path.c_str(), &log) == 0;
  const std::string normalLog = normalPath(path);
  struct stat stream;
  for (const Input& input : inputs) {
    if (input.path == "-") {
      if (exists && fstat(STDIN_FILENO, &stream) == 0 && sameFile(log, stream)) {
        return "it is also standard input";
      }
      continue;
    }
    // Device and inode find an input under another name, such as a hard link; the path comparison
    // also works when the log does not exist and `log` was not filled.
    const bool sameId =
        exists && input.identified && input.device == log.st_dev && input.inode == log.st_ino;
    if (sameId || normalPath(input.path) == normalLog) return "it is also an input: " + input.path;
  }
  if (exists && fstat(STDOUT_FILENO, &stream) == 0 && sameFile(log, stream)) {
    return "it is also standard output";
  }
  return std::string();
}
