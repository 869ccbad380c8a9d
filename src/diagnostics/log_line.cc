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
