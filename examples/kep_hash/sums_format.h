// The line formats of sha256sum: the digest lines kep-hash prints, the status
// lines of a check, and the parsing of a checksum list. Pure functions; any
// thread.
#ifndef KEP_EXAMPLES_KEP_HASH_SUMS_FORMAT_H_
#define KEP_EXAMPLES_KEP_HASH_SUMS_FORMAT_H_

#include <string>

// "<digest>  <name>\n"; a name with a backslash, line feed or carriage return
// is escaped and the line starts with a backslash, as sha256sum writes it.
std::string digestLine(const std::string& path, const std::string& digest);

// "<name>: <status>\n" for a check; as sha256sum -c writes it, only a name
// with a line feed is escaped (its backslashes and line feeds), and its line
// then starts with a backslash.
std::string checkLine(const std::string& path, const std::string& status);

// One entry of a checksum list.
struct ListedSum {
  std::string path;
  std::string digest;  // 64 hex digits, either case
};

// Parses one line of a list (its line end already removed) in either of the
// forms sha256sum reads: "<digest>  <name>" (or " *<name>", or one blank) and
// "SHA256 (<name>) = <digest>", each optionally led by blanks and by the
// backslash that marks an escaped name. False for a malformed line.
bool parseListedSum(std::string line, ListedSum& sum);

// Whether a line is skipped without counting as malformed: an empty line or
// a comment.
bool isSkippedListLine(const std::string& line);

// Whether two hex digests are the same, ignoring case.
bool sameDigest(const std::string& a, const std::string& b);

#endif  // KEP_EXAMPLES_KEP_HASH_SUMS_FORMAT_H_
