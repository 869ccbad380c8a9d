// Formatting of the components' log lines, and the escaping of control
// characters that keeps names from breaking lines of the log or the audit.
#ifndef KEP_SRC_DIAGNOSTICS_LOG_LINE_H_
#define KEP_SRC_DIAGNOSTICS_LOG_LINE_H_

#include <cstddef>
#include <string>

#include <boost/shared_ptr.hpp>

class Kep_OutputMgr;

// Formats one line into a fixed 256-character buffer on the stack (a longer
// line is cut, never overrun) and hands it to `outputMgr`. Formats nothing
// and allocates nothing when `outputMgr` is empty.
void LogFormatted(const boost::shared_ptr<Kep_OutputMgr>& outputMgr, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Room for the longest escape, "\x1f", and its terminating zero.
constexpr size_t kControlEscapeSize = 5;

// For a control character (below 0x20, and 0x7f) writes its escape into
// `escape` ("\n", "\r", "\t", otherwise "\xHH") and answers true; answers
// false for every other byte, UTF-8 included. Allocates nothing.
bool EscapeControlChar(char c, char (&escape)[kControlEscapeSize]);

// `text` with every control character escaped as EscapeControlChar does.
std::string EscapeControlChars(const std::string& text);

#endif  // KEP_SRC_DIAGNOSTICS_LOG_LINE_H_
