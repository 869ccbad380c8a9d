// Formatting of the components' log lines.
#ifndef KEP_SRC_DIAGNOSTICS_LOG_LINE_H_
#define KEP_SRC_DIAGNOSTICS_LOG_LINE_H_

#include <boost/shared_ptr.hpp>

class Kep_OutputMgr;

// Formats one line into a fixed 256-character buffer on the stack (a longer
// line is cut, never overrun) and hands it to `outputMgr`. Formats nothing
// and allocates nothing when `outputMgr` is empty.
void LogFormatted(const boost::shared_ptr<Kep_OutputMgr>& outputMgr, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif  // KEP_SRC_DIAGNOSTICS_LOG_LINE_H_
