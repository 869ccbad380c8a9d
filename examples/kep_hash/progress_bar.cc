/*
 * Both show methods build a line of text and hand it to draw, which decides whether it is time to
 * put it on screen. The text stays in mLine after clear, so a message or a digest can take the
 * line's place and the line can then be drawn again from it.
 */
#include "progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;

std::string mebibytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

// `fraction` must lie between 0 and 1; above 1 the count of spaces would turn negative and convert
// to a huge size. 0.5 gives 15 marks and 15 spaces.
std::string bar(double fraction) {
  const int filled = static_cast<int>(fraction * kBarWidth);
  return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, ' ') + "]";
}

}  // namespace

ProgressBar::ProgressBar(bool enabled)
    : mEnabled(enabled),
      mOnTerminal(isatty(STDERR_FILENO) != 0),
      mSharesScreen(mOnTerminal && isatty(STDOUT_FILENO) != 0) {}

void ProgressBar::showWalk(uint64_t filesFound, bool force) {
  draw("walking: " + std::to_string(filesFound) + " files found", force);
}

void ProgressBar::showHashing(const HashProgress& progress, bool force) {
  const std::string files =
      std::to_string(progress.filesDone) + "/" + std::to_string(progress.filesTotal) + " files";
  // Without a usable total there is no fraction to show, and a total of 0 would be a division by
  // zero.
  if (!progress.sizesKnown || progress.bytesTotal == 0) {
    draw(files + ", " + mebibytes(progress.bytesDone) + " MiB", force);
    return;
  }
  // The cap keeps bar() within its range if more bytes are read than the sizes promised.
  const double fraction = std::min(
      1.0, static_cast<double>(progress.bytesDone) / static_cast<double>(progress.bytesTotal));
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
  draw(bar(fraction) + " " + percent + " " + files + ", " + mebibytes(progress.bytesDone) + "/" +
           mebibytes(progress.bytesTotal) + " MiB",
       force);
}

void ProgressBar::draw(const std::string& line, bool force) {
  if (!mEnabled) return;
  const auto now = std::chrono::steady_clock::now();
  // An update less than 100 ms after the last drawing is not shown but its text is kept, so a
  // redraw after a message shows the newer state. The first line, and a forced one, are drawn at
  // once.
  if (!force && mShown && now - mLastDraw < kRedrawInterval) {
    mLine = line;
    return;
  }
  mLastDraw = now;
  mLine = line;
  clear();
  std::fputs(mLine.c_str(), stderr);
  std::fflush(stderr);
  mShown = true;
}

void ProgressBar::clear() {
  if (mOnTerminal) {
    // Back to the start of the line and erase it to its end.
    std::fputs("\r\033[K", stderr);
  } else if (mShown) {
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(mLine.size()), "");
  }
  std::fflush(stderr);
  mShown = false;
}

void ProgressBar::say(const std::string& text) {
  // clear() resets mShown, so its value must be saved to know whether to draw the line again.
  const bool wasShown = mShown;
  clear();
  std::fprintf(stderr, "kep-hash: %s\n", text.c_str());
  if (wasShown) draw(mLine, true);
}

void ProgressBar::beforeOutput() {
  if (mSharesScreen && mShown) clear();
}

void ProgressBar::afterOutput() {
  if (mSharesScreen && !mLine.empty() && !mShown) draw(mLine, true);
}
