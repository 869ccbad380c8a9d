// The log output manager: the file's first and last lines, the time-stamped
// line format, replacing an existing file, switching logging off and on, texts
// written unchanged but for escaped control characters, names that give no
// file and leave what they name alone, lines of concurrent writers, and the
// components' fixed-size formatted lines.
#include <fcntl.h>
#include <regex.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "diagnostics/log_line.h"
#include "test_support.h"

namespace {

using kep_test::CountDown;
using kep_test::Gate;
using kep_test::messageOf;
using kep_test::occupyWorker;
using kep_test::readLines;
using kep_test::TempPath;
using kep_test::TestOutputMgr;

// The fixed messages are compared without their time stamp, after messageOf has been applied to
// each line.
const char kEnabled[] = "KEP logging ENABLED";
const char kDisabled[] = "KEP logging DISABLED";
const char kEnded[] = "KEP log ENDED";

// Takes the path in the form the log shows it, so a name with control characters must be passed in
// already escaped.
std::string startedLine(const std::string& path) { return "KEP log STARTED in file: " + path; }

// A POSIX extended regular expression.
class Pattern {
 public:
  // REG_NOSUB drops match positions, which is why matches passes regexec a count of 0 and a null
  // array.
  explicit Pattern(const std::string& expression) {
    mCompiled = regcomp(&mRegex, expression.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
  }
  // After a failed regcomp there is nothing to release, so regfree runs only on a compiled
  // expression.
  ~Pattern() {
    if (mCompiled) regfree(&mRegex);
  }
  // regex_t holds memory allocated by regcomp; a copied Pattern would have its destructor free the
  // same memory twice.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // An expression that did not compile matches no text, so a typing error in a pattern fails the
  // tests that use it instead of reading an unset regex_t. The search is not anchored by itself: a
  // pattern needs its own ^ and $.
  bool matches(const std::string& text) const {
    return mCompiled && regexec(&mRegex, text.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  regex_t mRegex;
  bool mCompiled;
};

// "[Thu Dec 31 06:56:36 2026] message": the asctime stamp without its line
// end, the day of the month right-aligned in two places.
const Pattern& lineShape() {
  // Compiled once, on the first call. The expression is anchored at the start only, since any
  // message may follow the stamp. The fifth of a month must appear as a space and 5, and second 60
  // is let through for a leap second.
  static const Pattern shape(
      R"(^\[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
      R"(( [1-9]|[12][0-9]|3[01]) ([01][0-9]|2[0-3]):[0-5][0-9]:([0-5][0-9]|60) [0-9]{4}\] )");
  return shape;
}

// The messages of the file, each line checked for the stamp's shape.
std::vector<std::string> messagesIn(const std::string& path) {
  std::vector<std::string> messages;
  for (const std::string& line : readLines(path)) {
    // EXPECT lets the loop go on after a malformed line, so the caller's comparison still shows
    // the whole file. ASSERT would not compile here, because it needs a function that returns
    // void.
    EXPECT_TRUE(lineShape().matches(line)) << "malformed line: " << line;
    messages.push_back(messageOf(line));
  }
  return messages;
}

// stat follows symbolic links, so a link whose target is missing counts as not existing;
// isSymbolicLink asks about the link itself.
bool exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

TEST(OutputMgrTest, FileStartsWithTheStateAndNameLinesAndEndsWithTheEndLine) {
  TempPath path("lifecycle");
  // Held by pointer so that the test can choose when the manager ends and read the file both
  // before and after that.
  auto mgr = std::make_unique<TestOutputMgr>(path.c_str());
  EXPECT_TRUE(mgr->isOpen());
  EXPECT_TRUE(mgr->isEnabled());
  mgr->log("first message");
  // Every line is flushed at once: the file is complete while it is open.
  EXPECT_EQ((std::vector<std::string>{kEnabled, startedLine(path.path()), "first message"}),
            messagesIn(path.path()));

  mgr->log("second message");
  // The end line comes from the manager's destruction, so it can be expected only from here on.
  mgr.reset();
  EXPECT_EQ((std::vector<std::string>{kEnabled, startedLine(path.path()), "first message",
                                      "second message", kEnded}),
            messagesIn(path.path()));
}

TEST(OutputMgrTest, StampIsTheLocalTimeOfTheLine) {
  TempPath path("stamp");
  // The clock is read before the manager exists and again after it is gone, so the stamps of all
  // its lines must fall between the two readings.
  const std::time_t before = std::time(nullptr);
  {
    TestOutputMgr mgr(path.c_str());
    mgr.log("now");
  }
  const std::time_t after = std::time(nullptr);
  const std::vector<std::string> lines = readLines(path.path());
  // The state line, the start line, the one message and the end line.
  ASSERT_EQ(4u, lines.size());
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(lineShape().matches(line));
    // Index 0 is the bracket and 1 to 24 hold the stamp: 3 letters, space, 3 letters, space, 2 for
    // the day, space, 8 for the time, space, 4 for the year. The closing bracket is therefore at
    // 25.
    EXPECT_EQ("] ", line.substr(25, 2)) << "the stamp is 24 characters between \"[\" and \"] \"";
    std::tm parts = {};
    const std::string stamp = line.substr(1, 24);
    ASSERT_NE(nullptr, strptime(stamp.c_str(), "%a %b %e %H:%M:%S %Y", &parts));
    // A negative value makes mktime work out whether daylight saving time applies. The 0 left by
    // the initializer would declare standard time and could move the result by an hour in summer.
    parts.tm_isdst = -1;
    const std::time_t at = std::mktime(&parts);
    // The stamp holds whole seconds, and one second of slack on each side keeps a difference in
    // clock rounding from failing the test.
    EXPECT_GE(at, before - 1);
    EXPECT_LE(at, after + 1);
  }
}

TEST(OutputMgrTest, ExistingFileIsReplacedNotAppendedTo) {
  TempPath path("replace");
  {
    std::ofstream old(path.path());
    // Two hundred lines are far longer than the three the manager will write, so a file
    // overwritten from its start but not emptied would show old lines at its end.
    for (int i = 0; i < 200; ++i) old << "an earlier run's line " << i << "\n";
  }
  { TestOutputMgr mgr(path.c_str()); }
  EXPECT_EQ((std::vector<std::string>{kEnabled, startedLine(path.path()), kEnded}),
            messagesIn(path.path()));

  // A second manager on the same name replaces the first one's file too.
  {
    TestOutputMgr mgr(path.c_str());
    mgr.log("second run");
  }
  EXPECT_EQ((std::vector<std::string>{kEnabled, startedLine(path.path()), "second run", kEnded}),
            messagesIn(path.path()));
}

TEST(OutputMgrTest, EachChangeOfStateWritesOneLineWhileLoggingIsOn) {
  TempPath path("switch");
  {
    TestOutputMgr mgr(path.c_str());
    mgr.enable(true);  // Already on: nothing.
    mgr.log("while on");
    mgr.enable(false);
    EXPECT_FALSE(mgr.isEnabled());
    mgr.enable(false);  // Already off: nothing.
    // Text logged while logging is off is dropped, not held back: it is absent from the expected
    // messages even though logging is switched on again afterwards.
    mgr.log("while off");
    mgr.enable(true);
    EXPECT_TRUE(mgr.isEnabled());
    mgr.enable(true);
    mgr.log("on again");
  }
  EXPECT_EQ((std::vector<std::string>{kEnabled, startedLine(path.path()), "while on", kDisabled,
                                      kEnabled, "on again", kEnded}),
            messagesIn(path.path()));
}

// The end line obeys the switch like any other text, so the line that reports the switching off
// stays the last one in the file.
TEST(OutputMgrTest, DisabledManagerEndsWithoutTheEndLine) {
  TempPath path("disabled_end");
  {
    TestOutputMgr mgr(path.c_str());
    mgr.log("before");
    mgr.enable(false);
    mgr.log("after");
  }
  EXPECT_EQ((std::vector<std::string>{kEnabled, startedLine(path.path()), "before", kDisabled}),
            messagesIn(path.path()));
}

TEST(OutputMgrTest, TextIsWrittenUnchangedAndNullWritesNothing) {
  TempPath path("text");
  const std::string longText(1000, 'L');
  // The percent signs would fetch arguments that were never passed if the text were used as a
  // format. The empty text must still give a stamped line, and the 1000 characters show that log
  // itself does not cut, unlike LogFormatted.
  const std::vector<std::string> texts = {"100% %s %d %n %% %x done",
                                          "[Thu Dec 31 06:56:36 2026] a line inside a line", "",
                                          longText, "KEP: RESULTQ: tagged text"};
  {
    TestOutputMgr mgr(path.c_str());
    mgr.log(nullptr);
    for (const std::string& text : texts) mgr.log(text.c_str());
    mgr.log(nullptr);
  }
  // Neither null call leaves a trace: two opening lines, five texts and the end line make eight
  // messages.
  std::vector<std::string> expected = {kEnabled, startedLine(path.path())};
  expected.insert(expected.end(), texts.begin(), texts.end());
  expected.push_back(kEnded);
  EXPECT_EQ(expected, messagesIn(path.path()));
}

TEST(OutputMgrTest, ControlCharactersAreEscapedSoNoTextForgesALine) {
  TempPath path("escaped");
  struct Case {
    std::string text;
    std::string written;
  };
  // Newline, carriage return and tab get their short escapes; other control characters, DEL
  // included, become \x and two lower-case hex digits, so the bell is written as \x07. Bytes above
  // 0x7f pass through, which keeps UTF-8 readable. A backslash is not doubled, so an escaped
  // newline and a typed backslash followed by n look the same in the log.
  const std::vector<Case> cases = {
      {"x\n[Thu Dec 31 00:00:00 2026] KEP log ENDED",
       "x\\n[Thu Dec 31 00:00:00 2026] KEP log ENDED"},
      {"cr\rtab\tdel\x7f bell\a esc\x1b[2J", "cr\\rtab\\tdel\\x7f bell\\x07 esc\\x1b[2J"},
      {"\n", "\\n"},
      {"utf-8 \xc3\xa9 and back\\slash kept", "utf-8 \xc3\xa9 and back\\slash kept"},
  };
  {
    TestOutputMgr mgr(path.c_str());
    for (const Case& c : cases) mgr.log(c.text.c_str());
  }
  std::vector<std::string> expected = {kEnabled, startedLine(path.path())};
  for (const Case& c : cases) expected.push_back(c.written);
  expected.push_back(kEnded);
  EXPECT_EQ(expected, messagesIn(path.path()));
}

TEST(OutputMgrTest, FileNameIsEscapedInTheStartLine) {
  TempPath path("name\n[Thu Dec 31 00:00:00 2026] KEP log ENDED");
  { TestOutputMgr mgr(path.c_str()); }
  std::string escapedName = path.path();
  // Only the start line's text changes, one newline byte becoming a backslash and an n. The file
  // on disk keeps the raw name, which is why it is read back through path.
  escapedName.replace(escapedName.find('\n'), 1, "\\n");
  EXPECT_EQ((std::vector<std::string>{kEnabled, startedLine(escapedName), kEnded}),
            messagesIn(path.path()));
}

// Replacing a file removes only this name: another hard link to the old file
// keeps its contents.
TEST(OutputMgrTest, ReplacingAFileLeavesItsOtherHardLinksWhole) {
  TempPath path("hard_link");
  TempPath other("hard_link_other");
  { std::ofstream(other.path()) << "kept\n"; }
  // Both names now lead to one file. Emptying it through path would empty other as well, so the
  // old contents survive only if the name is removed and a new file is created under it.
  ASSERT_EQ(0, link(other.c_str(), path.c_str())) << errno;
  {
    TestOutputMgr mgr(path.c_str());
    EXPECT_TRUE(mgr.isOpen());
  }
  EXPECT_EQ((std::vector<std::string>{"kept"}), readLines(other.path()));
  EXPECT_EQ((std::vector<std::string>{kEnabled, startedLine(path.path()), kEnded}),
            messagesIn(path.path()));
}

// Reads the raw bytes without splitting them into lines, so even one added or missing character
// shows in a comparison.
std::string contentsOf(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat looks at the link and not at its target, so this also answers true for a dangling link.
bool isSymbolicLink(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// A name that is a symbolic link gives no log: the link stays, and what it
// points at is neither written nor created.
TEST(OutputMgrTest, SymbolicLinkIsNeitherRemovedNorFollowed) {
  TempPath target("link_target");
  TempPath missingTarget("link_missing_target");
  TempPath link("link");
  TempPath dangling("dangling_link");
  { std::ofstream(target.path()) << "precious\n"; }
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str())) << errno;
  // missingTarget is only a name here; no file is made for it, so its existence at the end would
  // mean that the manager had created it through the link.
  ASSERT_EQ(0, symlink(missingTarget.c_str(), dangling.c_str())) << errno;
  for (const TempPath* name : {&link, &dangling}) {
    SCOPED_TRACE(name->path());
    {
      TestOutputMgr mgr(name->c_str());
      EXPECT_FALSE(mgr.isOpen());
      // A manager without a file starts switched off. Turning it on makes sure that the text is
      // lost for want of a file and not because of the switch.
      mgr.enable(true);
      mgr.log("lost");
    }
    // Checked after the manager has ended, so a removal by its destructor would be noticed as well
    // as one at its start.
    EXPECT_TRUE(isSymbolicLink(name->path())) << "the link was removed";
  }
  EXPECT_EQ("precious\n", contentsOf(target.path()));
  EXPECT_FALSE(exists(missingTarget.path())) << "the dangling link's target was created";
}

// A FIFO, a device or a socket is never opened as the log: the start-up does
// not block on a FIFO without reader, and a reader gets nothing.
TEST(OutputMgrTest, FifoDeviceAndSocketGiveNoLogAndStayAsTheyAre) {
  TempPath fifo("fifo");
  TempPath socketPath("socket");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600)) << errno;
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array. A longer path would be cut by snprintf, and bind would then
  // create the socket under another name.
  ASSERT_LT(socketPath.path().size(), sizeof address.sun_path);
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  // bind is what creates the socket's name in the file system; no connection is needed for the
  // test.
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address)) << errno;

  struct Case {
    const char* label;
    std::string name;
    mode_t type;
  };
  const std::vector<Case> cases = {
      {"a FIFO without reader", fifo.path(), S_IFIFO},
      {"a device", "/dev/null", S_IFCHR},
      {"a socket", socketPath.path(), S_IFSOCK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      TestOutputMgr mgr(c.name.c_str());
      EXPECT_FALSE(mgr.isOpen());
      mgr.enable(true);
      mgr.log("lost");
    }
    struct stat status;
    // lstat must still find the name, and the file type bits compared next show that it was not
    // replaced by a regular file.
    ASSERT_EQ(0, lstat(c.name.c_str(), &status)) << "the name was removed";
    EXPECT_EQ(c.type, status.st_mode & S_IFMT);
  }
  close(listener);

  // With a reader waiting, the FIFO opens for writing; it must still be
  // refused before a byte is written.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // O_NONBLOCK lets this end open before any writer exists and keeps the read below from hanging.
  ASSERT_GE(reader, 0) << errno;
  {
    TestOutputMgr mgr(fifo.c_str());
    EXPECT_FALSE(mgr.isOpen());
    mgr.log("lost");
  }
  char byte;
  // Zero means end of file: nothing is buffered and no writer has the FIFO open. A written byte
  // would give 1, and a descriptor still held by the manager would give -1, so this also shows
  // that the manager closed what it opened.
  EXPECT_EQ(0, read(reader, &byte, 1)) << "the log wrote into the FIFO";
  close(reader);
}

// Names reach the audit text and the engine's log lines with their control
// characters escaped, so a request's name cannot add lines of its own.
TEST(EngineLogTest, RequestNamesHaveTheirControlCharactersEscaped) {
  TempPath logPath("engine_names");
  ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), logPath.c_str()));
  EXPECT_TRUE(Kep::hasLogFile());
  Kep_RequestQPolicyHandle queue;
  ASSERT_TRUE(Kep::addQueue(
      boost::make_shared<Kep_RequestQPolicy>(kRequestQTypeFIFO, kThreadPriorityDefault, 1), queue));
  auto started = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  // The queue has a single worker. Keeping it busy until release opens leaves the next request
  // waiting in the queue, where the audit can list it.
  ASSERT_TRUE(occupyWorker(queue, started, release).isValid());
  ASSERT_TRUE(started->wait());
  const std::string forged = "x\nid: 7 name: forged\n[Thu Dec 31 00:00:00 2026] KEP log ENDED";
  ASSERT_TRUE(Kep::sendRequest(boost::make_shared<kep_test::FunctionRequest>(
                                   forged, boost::make_shared<Kep_ResultsCB>(), nullptr),
                               queue)
                  .isValid());
  // Must be taken before release opens; afterwards the request may be finished and missing from
  // the audit.
  const std::string audit = Kep::audit();
  release->open();
  Kep::waitUntilIdle(nullptr);
  // The log is read only after the shutdown, since its end line is expected as the last message.
  Kep::shutdown();
  EXPECT_NE(std::string::npos, audit.find("name: x\\nid: 7 name: forged\\n[")) << audit;
  // A raw newline in front of this text would mean that the name had started an audit line of its
  // own.
  EXPECT_EQ(std::string::npos, audit.find("\nid: 7")) << audit;
  const std::vector<std::string> messages = messagesIn(logPath.path());
  ASSERT_FALSE(messages.empty());
  // A forged end line would, once its stamp is stripped, equal kEnded before the last place. The
  // real one may stand only at the very end.
  for (size_t i = 0; i + 1 < messages.size(); ++i) EXPECT_NE(kEnded, messages[i]);
  EXPECT_EQ(kEnded, messages.back());
}

// The host can tell whether its log name gave a log.
TEST(EngineLogTest, HasLogFileAnswersWhetherTheNameGaveALog) {
  TempPath good("engine_has_log");
  TempPath linked("engine_has_log_link");
  ASSERT_EQ(0, symlink(good.c_str(), linked.c_str())) << errno;
  struct Case {
    const char* label;
    const char* name;
    bool hasLog;
  };
  // The case of the link comes after that of its target, so the good file already holds a finished
  // log when the engine is started on the link.
  const std::vector<Case> cases = {
      {"a new file", good.c_str(), true}, {"a symbolic link", linked.c_str(), false},
      {"a device", "/dev/null", false},   {"an empty name", "", false},
      {"no name", nullptr, false},
  };
  EXPECT_FALSE(Kep::hasLogFile()) << "without an engine";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Startup succeeds for each of these names: a name that gives no log does not keep the engine
    // from running, and hasLogFile is how the host finds out.
    ASSERT_TRUE(Kep::startup(boost::shared_ptr<boost::function<void()> >(), c.name));
    EXPECT_EQ(c.hasLog, Kep::hasLogFile());
    Kep::shutdown();
  }
  EXPECT_TRUE(isSymbolicLink(linked.path()));
  // Had the run on the link replaced the file, its start line would carry the link's path; had it
  // appended, there would be more than three messages.
  EXPECT_EQ((std::vector<std::string>{kEnabled, startedLine(good.path()), kEnded}),
            messagesIn(good.path()))
      << "the run on the link wrote through it";
}

TEST(OutputMgrTest, NameThatGivesNoFileMakesAManagerThatNeverWrites) {
  const std::string missingDirectory =
      "/tmp/kep_missing_" + std::to_string(getpid()) + "_directory";
  const std::string inMissingDirectory = missingDirectory + "/log.txt";
  struct Case {
    const char* label;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"a file in a missing directory", inMissingDirectory.c_str()},
      {"an empty name", ""},
      {"no name", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      TestOutputMgr mgr(c.name);
      // A manager with a file starts switched on, one without starts off.
      EXPECT_FALSE(mgr.isOpen());
      EXPECT_FALSE(mgr.isEnabled());
      mgr.log("lost");
      mgr.enable(false);
      EXPECT_FALSE(mgr.isEnabled());
      // The flag follows enable even though no line reaches any file.
      mgr.enable(true);
      EXPECT_TRUE(mgr.isEnabled());
      mgr.log("lost too");
      mgr.enable(false);
      EXPECT_FALSE(mgr.isEnabled());
      mgr.enable(true);
    }
    EXPECT_FALSE(exists(missingDirectory)) << "the manager must not create directories";
  }
}

TEST(OutputMgrTest, NameOfADirectoryNeitherRemovesNorWritesIt) {
  TempPath path("directory");  // Removes the empty directory when it ends.
  // The directory is left empty on purpose: a plain remove call would succeed on an empty one,
  // while a filled one would survive by itself.
  ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << errno;
  {
    TestOutputMgr mgr(path.c_str());
    EXPECT_FALSE(mgr.isEnabled()) << "no file could be created";
    mgr.enable(true);
    mgr.log("lost");
  }
  EXPECT_TRUE(isDirectory(path.path())) << "an empty directory of that name was removed";
}

// A long line, so that lines of writers that mixed would show it.
std::string writerText(int writer, int line) {
  return "writer " + std::to_string(writer) + " line " + std::to_string(line) + " " +
         std::string(180, '.');
}

// Writers on many threads at once: every line whole, none lost, and each
// writer's lines in the order it wrote them.
TEST(OutputMgrTest, LinesOfConcurrentWritersStayWholeAndAllArrive) {
  constexpr int kWriters = 8;
  constexpr int kLinesEach = 500;
  TempPath path("concurrent");
  {
    TestOutputMgr mgr(path.c_str());
    Gate go;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        // A writer whose wait fails logs nothing, and the count of messages below then reports the
        // lines that are missing.
        if (!go.wait()) return;
        for (int i = 0; i < kLinesEach; ++i) {
          mgr.log(writerText(w, i).c_str());
        }
      });
    }
    go.open();
    for (std::thread& writer : writers) writer.join();
  }
  const std::vector<std::string> messages = messagesIn(path.path());
  // Two opening lines, 8 times 500 texts and the end line: 4003 messages.
  ASSERT_EQ(size_t(2 + kWriters * kLinesEach + 1), messages.size());
  EXPECT_EQ(kEnabled, messages.front());
  EXPECT_EQ(kEnded, messages.back());

  std::vector<int> nextLine(kWriters, 0);
  // Starts behind the state and start lines and stops before the end line, so only the writers'
  // texts are parsed.
  for (size_t i = 2; i + 1 < messages.size(); ++i) {
    int writer = -1, line = -1;
    ASSERT_EQ(2, std::sscanf(messages[i].c_str(), "writer %d line %d", &writer, &line))
        << messages[i];
    // An assertion, because the number is used as an index into nextLine right after.
    ASSERT_TRUE(writer >= 0 && writer < kWriters) << messages[i];
    EXPECT_EQ(writerText(writer, line), messages[i]) << "a line was cut or mixed";
    EXPECT_EQ(nextLine[writer], line) << "writer " << writer;
    // Set from the line just seen and not counted up, so one lost line is reported once and not
    // again for each line behind it.
    nextLine[writer] = line + 1;
  }
  // The loop above compares neighbours only; this finds lines lost at the end of a writer's run.
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(kLinesEach, nextLine[w]) << "writer " << w;
}

// Logging switched off and on while others write: the state lines alternate,
// and every line is whole.
TEST(OutputMgrTest, SwitchingWhileOthersWriteKeepsTheStateLinesInTurn) {
  constexpr int kWriters = 4;
  constexpr int kSwitches = 200;
  TempPath path("switch_concurrent");
  {
    TestOutputMgr mgr(path.c_str());
    std::atomic<bool> stop(false);
    CountDown writersStarted(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        writersStarted.arrive();
        const std::string text = "writer " + std::to_string(w);
        while (!stop.load()) mgr.log(text.c_str());
      });
    }
    // EXPECT and not ASSERT: returning here would destroy threads that are still joinable, which
    // ends the whole process, and stop would never be set.
    EXPECT_TRUE(writersStarted.wait());
    // Each pass ends with logging on, so the end line is still written when the manager goes.
    for (int i = 0; i < kSwitches; ++i) {
      mgr.enable(false);
      mgr.enable(true);
    }
    stop = true;
    for (std::thread& writer : writers) writer.join();
  }
  const std::vector<std::string> messages = messagesIn(path.path());
  // Guards the access to messages[1] and to the last message below.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(kEnded, messages.back());
  const Pattern writerLine("^writer [0-9]+$");
  std::string lastState = kDisabled;  // Off until the first line.
  int disabledLines = 0;
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    const std::string& message = messages[i];
    if (message == kEnabled || message == kDisabled) {
      // Two equal state lines in a row would mean that a change was written twice or that the line
      // between them was lost.
      EXPECT_NE(lastState, message) << "line " << i << " repeats the state";
      lastState = message;
      if (message == kDisabled) ++disabledLines;
    } else if (i != 1) {
      // Index 1 is the start line, checked separately below; everything else that is not a state
      // line must be a complete writer text.
      EXPECT_TRUE(writerLine.matches(message)) << message;
    }
  }
  // Logging is on before every enable(false), so each of the 200 calls is a real change and must
  // leave its line.
  EXPECT_EQ(kSwitches, disabledLines);
  EXPECT_EQ(startedLine(path.path()), messages[1]);
}

TEST(LogLineTest, FormatsIntoAFixedBufferAndCutsLongLines) {
  // An empty pointer is accepted, so components may call this without checking whether they have a
  // manager.
  LogFormatted(boost::shared_ptr<Kep_OutputMgr>(), "KEP: RPU: %s", "no manager, no line");

  TempPath path("formatted");
  const std::string longName(400, 'n');
  {
    boost::shared_ptr<Kep_OutputMgr> mgr = boost::make_shared<TestOutputMgr>(path.c_str());
    LogFormatted(mgr, "KEP: RPU: Request [ID: %ld name: %s] finished processing", 42L, "sum");
    LogFormatted(mgr, "KEP: RESULTQ: %s", longName.c_str());
    // The argument is formatted once. The percent signs it brings along are not read as a format
    // again when the result is logged.
    LogFormatted(mgr, "%s", "100% %s kept");
  }
  // The prefix has 14 characters, so 241 of the 400 letters fit before the cut at 255.
  const std::string cut = ("KEP: RESULTQ: " + longName).substr(0, 255);
  EXPECT_EQ((std::vector<std::string>{kEnabled, startedLine(path.path()),
                                      "KEP: RPU: Request [ID: 42 name: sum] finished processing",
                                      cut, "100% %s kept", kEnded}),
            messagesIn(path.path()));
}

}  // namespace
