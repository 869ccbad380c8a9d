#include "diagnostics/log_line.h"

#include <cstdarg>
#include <cstdio>

#include "kep/output_mgr.h"

namespace {
constexpr size_t kLogLineSize = 256;
}  // namespace

void LogFormatted(const boost::shared_ptr<Kep_OutputMgr>& outputMgr, const char* format, ...) {
  if (!outputMgr) return;
  char line[kLogLineSize];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  outputMgr->log(line);
}

bool EscapeControlChar(char c, char (&escape)[kControlEscapeSize]) {
  const unsigned char byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte != 0x7f) return false;
  const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
  if (named != nullptr) {
    std::snprintf(escape, sizeof escape, "%s", named);
  } else {
    std::snprintf(escape, sizeof escape, "\\x%02x", byte);
  }
  return true;
}

std::string EscapeControlChars(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    char escape[kControlEscapeSize];
    if (EscapeControlChar(c, escape)) {
      escaped += escape;
    } else {
      escaped += c;
    }
  }
  return escaped;
}
