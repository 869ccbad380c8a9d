// The checks kep-hash makes on --log before the engine may create the file:
// the log must be a regular file or a new name in a folder that can be
// written, and must be none of the inputs nor the output, which the log's
// replacement would destroy. Main thread only.
#ifndef KEP_EXAMPLES_KEP_HASH_LOG_PATH_H_
#define KEP_EXAMPLES_KEP_HASH_LOG_PATH_H_

#include <string>
#include <vector>

#include "walk.h"

// Why `path` cannot be the log; empty when it looks usable.
std::string logPathProblem(const std::string& path);

// Why the log at `path` would clash with what the program reads or writes
// (an input by device and inode or by the same path, standard input when it
// is read, standard output); empty when it does not.
std::string logClash(const std::string& path, const std::vector<Input>& inputs);

#endif  // KEP_EXAMPLES_KEP_HASH_LOG_PATH_H_
