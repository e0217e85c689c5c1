// Where a started Firefox listens, and refusing anywhere but this machine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "Bidi.h"

namespace bidi {
namespace {

// Feeds two parsers, one for JSON text and one for a stderr line, from a single table, then reads
// the JSON file from a temporary directory. Each row picks its parser with a flag and states
// either the port to be found or the exact refusal. Both parsers answer with a bool and fill a
// port and an error through pointers, so one test body serves them both. The directory test goes
// from no file to a refused one to an accepted one, and its steps depend on that order.
struct PortRow {
  const char* name;
  bool file;  // WebDriverBiDiServer.json, else the stderr line
  std::string text;
  int port;  // 0: refused, with
  std::string error;
};

void PrintTo(const PortRow& row, std::ostream* os) { *os << row.name; }

class PortTest : public ::testing::TestWithParam<PortRow> {};

TEST_P(PortTest, Found) {
  const PortRow& row = GetParam();
  // No row expects -1, so the check after a refusal can tell a parser that left the port alone
  // from one that stored the refused number, such as 65536.
  int port = -1;
  std::string error;
  bool ok = row.file ? ParseServerFile(row.text, &port, &error) : ParseListeningLine(row.text, &port, &error);
  // Port 0 can stand for a refusal because 0 is itself refused, as the FilePortZero row shows.
  if (row.port) {
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(port, row.port);
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(port, -1);
    EXPECT_EQ(error, row.error);
  }
}

// LineAmongOthers finds the phrase after other text and without a newline, and LineWithPath ends
// the port at the slash. 65536 is one above the highest TCP port.
INSTANTIATE_TEST_SUITE_P(
    Rows, PortTest,
    ::testing::Values(
        PortRow{"File", true, R"({"ws_host":"127.0.0.1","ws_port":41237})", 41237, ""},
        PortRow{"FileLocalhost", true, R"({"ws_port":9222,"ws_host":"localhost"})", 9222, ""},
        PortRow{"FileOtherHost", true, R"({"ws_host":"0.0.0.0","ws_port":9222})", 0,
                "Firefox listens on 0.0.0.0, not on this machine's loopback"},
        PortRow{"FileNoPort", true, R"({"ws_host":"127.0.0.1"})", 0,
                "WebDriverBiDiServer.json lacks ws_host or ws_port"},
        PortRow{"FilePortAsText", true, R"({"ws_host":"127.0.0.1","ws_port":"9222"})", 0,
                "WebDriverBiDiServer.json lacks ws_host or ws_port"},
        PortRow{"FilePortZero", true, R"({"ws_host":"127.0.0.1","ws_port":0})", 0, "bad ws_port 0"},
        PortRow{"FilePortTooHigh", true, R"({"ws_host":"127.0.0.1","ws_port":65536})", 0,
                "bad ws_port 65536"},
        PortRow{"FileHalfWritten", true, R"({"ws_host":"127.0.0.1","ws_po)", 0,
                "WebDriverBiDiServer.json is not a JSON object"},
        PortRow{"Line", false, "WebDriver BiDi listening on ws://127.0.0.1:40153\n", 40153, ""},
        PortRow{"LineAmongOthers", false,
                "1734567890123\tRemoteAgent\tINFO\tWebDriver BiDi listening on ws://127.0.0.1:5", 5, ""},
        PortRow{"LineWithPath", false, "WebDriver BiDi listening on ws://localhost:9222/session", 9222, ""},
        PortRow{"LineOtherHost", false, "WebDriver BiDi listening on ws://192.168.1.2:9222", 0,
                "Firefox listens on 192.168.1.2, not on this machine's loopback"},
        PortRow{"LineIpv6", false, "WebDriver BiDi listening on ws://[::1]:9222", 0,
                "Firefox listens on [::1], not on this machine's loopback"},
        PortRow{"LineBadPort", false, "WebDriver BiDi listening on ws://127.0.0.1:12x", 0,
                "bad port in the listening line: 12x"},
        PortRow{"LineHugePort", false, "WebDriver BiDi listening on ws://127.0.0.1:99999999", 0,
                "bad port in the listening line: 99999999"},
        PortRow{"OtherLine", false, "DevTools listening on ws://127.0.0.1:9222/devtools/browser/x", 0,
                "not the listening line"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerFileTest, ReadFromTheProfile) {
  char templ[] = "/tmp/tarnwick-bidi-XXXXXX";
  // mkdtemp writes the final name over the X's, so templ must be a writable array, and dir is
  // copied from it only afterwards.
  ASSERT_TRUE(mkdtemp(templ));
  const std::string dir = templ;
  int port = -1;
  std::string error;
  EXPECT_FALSE(ReadServerFile(dir, &port, &error));
  EXPECT_EQ(error, dir +
                       "/WebDriverBiDiServer.json: not there (Firefox not started with "
                       "--remote-debugging-port, or not listening yet)");
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next read.
  std::ofstream(dir + "/WebDriverBiDiServer.json") << R"({"ws_host":"example.com","ws_port":80})";
  EXPECT_FALSE(ReadServerFile(dir, &port, &error));
  EXPECT_EQ(
      error,
      dir + "/WebDriverBiDiServer.json: Firefox listens on example.com, not on this machine's loopback");
  // Opening the stream again truncates the file, so this object replaces the refused one.
  std::ofstream(dir + "/WebDriverBiDiServer.json") << R"({"ws_host":"127.0.0.1","ws_port":33333})";
  EXPECT_TRUE(ReadServerFile(dir, &port, &error)) << error;
  EXPECT_EQ(port, 33333);
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace bidi
