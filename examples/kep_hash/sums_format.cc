/*
 * Writes digest and status lines, and reads listed sums back in either of two layouts: the tagged
 * "SHA256 (name) = digest" and the plain "digest name". parseListedSum strips what the two share,
 * a line-end carriage return, leading blanks and the backslash that marks an escaped name, then
 * passes the rest to the parser that fits. Both parsers check the digest before they store the
 * name.
 */
#include "sums_format.h"

#include <cctype>
#include <cstddef>

namespace {

// 256 bits at 4 bits a digit.
constexpr size_t kDigestDigits = 64;
const char kTag[] = "SHA256";
// sizeof counts the terminating null, so 1 is taken off and 6 remains.
constexpr size_t kTagLength = sizeof kTag - 1;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isHexDigest(const std::string& text) {
  if (text.size() != kDigestDigits) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Escapes the name as sha256sum does; answers whether anything was escaped.
// Digest lines escape a backslash, line feed or carriage return; status lines
// of a check escape only names with a line feed, and then only backslashes and
// line feeds.
enum class Escaping { kDigestLine, kCheckLine };

bool escapeName(const std::string& path, Escaping escaping, std::string& name) {
  const bool forCheck = escaping == Escaping::kCheckLine;
  // Without a line feed the name goes out as it is, even one that holds backslashes.
  if (forCheck && path.find('\n') == std::string::npos) {
    name = path;
    return false;
  }
  bool escaped = false;
  name.clear();
  for (char c : path) {
    if (c == '\\' || c == '\n' || (c == '\r' && !forCheck)) {
      escaped = true;
      name += '\\';
      name += c == '\\' ? '\\' : (c == '\n' ? 'n' : 'r');
    } else {
      name += c;
    }
  }
  return escaped;
}

// Undoes escapeName; false for a backslash followed by anything else.
bool unescapeName(const std::string& text, std::string& name) {
  name.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      name += text[i];
      continue;
    }
    // Steps onto the character after the backslash; a backslash at the very end has none and makes
    // the name invalid.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
        name += '\\';
        break;
      case 'n':
        name += '\n';
        break;
      case 'r':
        name += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

// "(<name>) = <digest>", the name up to the last closing parenthesis.
bool parseTagged(const std::string& rest, bool escaped, ListedSum& sum) {
  if (rest.empty() || rest[0] != '(') return false;
  // Searching from the end keeps parentheses in the name: "(a (1)) = ..." gives "a (1)".
  const size_t close = rest.rfind(')');
  if (close == std::string::npos || close == 0) return false;
  size_t i = close + 1;
  while (i < rest.size() && isBlank(rest[i])) ++i;
  if (i == rest.size() || rest[i] != '=') return false;
  ++i;
  while (i < rest.size() && isBlank(rest[i])) ++i;
  // Takes the whole remainder, so anything after the digest breaks the length test in isHexDigest.
  sum.digest = rest.substr(i);
  const std::string name = rest.substr(1, close - 1);
  if (!isHexDigest(sum.digest)) return false;
  if (!escaped) {
    sum.path = name;
    return true;
  }
  return unescapeName(name, sum.path);
}

// "<digest> <marker><name>": the marker, a blank or '*', is optional.
bool parsePlain(const std::string& rest, bool escaped, ListedSum& sum) {
  // The size test guards the index: at least one character must follow the 64 digits.
  if (rest.size() <= kDigestDigits || !isBlank(rest[kDigestDigits])) return false;
  sum.digest = rest.substr(0, kDigestDigits);
  if (!isHexDigest(sum.digest)) return false;
  size_t start = kDigestDigits + 1;
  // A marker counts only when a name follows it. After the digest and its blank, "*a" gives "a",
  // but a lone "*" is itself the name. The subtraction cannot wrap, as the size is at least 65
  // here.
  const bool marked = rest.size() - start > 1 && (rest[start] == ' ' || rest[start] == '*');
  if (marked) ++start;
  const std::string name = rest.substr(start);
  if (name.empty()) return false;
  if (!escaped) {
    sum.path = name;
    return true;
  }
  return unescapeName(name, sum.path);
}

}  // namespace

std::string digestLine(const std::string& path, const std::string& digest) {
  std::string name;
  const bool escaped = escapeName(path, Escaping::kDigestLine, name);
  // The leading backslash tells a reader to undo the escapes: a name "a", line feed, "b" is
  // written as a\nb on a line that starts with a backslash.
  return (escaped ? "\\" : "") + digest + "  " + name + "\n";
}

std::string checkLine(const std::string& path, const std::string& status) {
  std::string name;
  const bool escaped = escapeName(path, Escaping::kCheckLine, name);
  return (escaped ? "\\" : "") + name + ": " + status + "\n";
}

// A lone carriage return is an empty line from a list with CRLF line ends.
bool isSkippedListLine(const std::string& line) {
  return line.empty() || line == "\r" || line[0] == '#';
}

// On false, `sum` may already hold a digest, so its contents count only when the answer is true.
bool parseListedSum(std::string line, ListedSum& sum) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  const bool escaped = i < line.size() && line[i] == '\\';
  if (escaped) ++i;
  // `i` is at most the line's length, which compare accepts; a shorter remainder just compares
  // unequal.
  if (line.compare(i, kTagLength, kTag) == 0) {
    size_t after = i + kTagLength;
    if (after < line.size() && line[after] == ' ') ++after;
    if (after < line.size() && line[after] == '(') {
      return parseTagged(line.substr(after), escaped, sum);
    }
  }
  // A line that starts with the tag but has no parenthesis also ends up here and fails, since "S"
  // is no hex digit.
  return parsePlain(line.substr(i), escaped, sum);
}

// Ignores case because isHexDigest accepts both, so a list may give "AB" where the other digest
// has "ab".
bool sameDigest(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}
