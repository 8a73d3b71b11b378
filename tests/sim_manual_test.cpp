// The simulator's manual page, built from its usage text: each part of the
// text in its place on the page, and every text that does not read as a
// usage table refused, naming its line. install_consumer checks the page the
// build installs, from the simulator's own text.
#include <gtest/gtest.h>

#include <string>

#include "common/roff.h"
#include "manual.h"

namespace {

using cmifare_tools::Roff;
using cmifare_tools::SimulatorManualPage;

TEST(Roff, EscapesWhatManWouldReadAsMarkup) {
  const struct {
    const char *text, *roff;
  } kCases[] = {
      {"", ""},
      {"plain words", "plain words"},
      {"--node a-b", "\\-\\-node a\\-b"},
      {"C:\\dir", "C:\\edir"},
      {".SH not a request", "\\&.SH not a request"},
      {"'not a request either", "\\&'not a request either"},
      {"a . or ' later is text", "a . or ' later is text"},
  };
  for (const auto &c : kCases) EXPECT_EQ(Roff(c.text), c.roff) << c.text;
}

TEST(SimulatorManualPage, PutsEachPartOfTheUsageInItsPlace) {
  const std::string usage =
      "usage: cmifare-sim --node PATH [options]\n"
      "  --node PATH       publish the line at PATH (not over\n"
      "                    another's)\n"
      "  --fault N:KIND    a fault: noreply, or:\n"
      "      stale         the previous reply\n"
      "                    first\n"
      "      twice=MS      a copy MS ms later\n"
      "  --replay-timing-and-more\n"
      "                    a term that fills its column\n"
      "  -h, --help        this text\n"
      "\n"
      "Prints \"ready\" once published;\n"
      "stops on SIGTERM.\n"
      "example: cmifare-sim --node /tmp/ttyMT2 --trace -\n";
  std::string page, error;
  ASSERT_TRUE(SimulatorManualPage(usage, "cmifare 1.2", &page, &error)) << error;
  const std::string kOptions =
      ".SH OPTIONS\n"
      ".TP\n.B \\-\\-node PATH\npublish the line at PATH (not over another's)\n"
      ".TP\n.B \\-\\-fault N:KIND\na fault: noreply, or:\n"
      ".RS\n"
      ".TP\n.B stale\nthe previous reply first\n"
      ".TP\n.B twice=MS\na copy MS ms later\n"
      ".RE\n"
      ".TP\n.B \\-\\-replay\\-timing\\-and\\-more\na term that fills its column\n"
      ".TP\n.B \\-h, \\-\\-help\nthis text\n"
      ".SH EXAMPLES\n"
      ".B cmifare\\-sim \\-\\-node /tmp/ttyMT2 \\-\\-trace \\-\n"
      ".SH SEE ALSO\n"
      ".BR cmifare (1),\n";
  EXPECT_EQ(page.rfind(".TH CMIFARE\\-SIM 1 \"\" \"cmifare 1.2\" \"User Commands\"\n", 0), 0u)
      << page;
  EXPECT_NE(page.find(".SH SYNOPSIS\n.B cmifare\\-sim\n\\-\\-node PATH [options]\n.SH "),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(".PP\nPrints \"ready\" once published; stops on SIGTERM.\n.SH OPTIONS\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(kOptions), std::string::npos) << page;
}

TEST(SimulatorManualPage, RefusesATextThatIsNoUsageTableNamingItsLine) {
  const struct {
    const char *usage, *error;
  } kCases[] = {
      {"", "the usage does not begin \"usage: cmifare-sim \""},
      {"usage: cmifare --node PATH\n", "the usage does not begin \"usage: cmifare-sim \""},
      {"usage: cmifare-sim --node PATH\nexample: cmifare-sim --node x\n",
       "the usage has no table of options or no \"example: \" line"},
      {"usage: cmifare-sim X\n  --node PATH  publish it\n",
       "the usage has no table of options or no \"example: \" line"},
      {"usage: cmifare-sim X\n  --node PATH\n              publish it\nexample: e\n",
       "the usage has no table of options or no \"example: \" line"},
      {"usage: cmifare-sim X\n      stale  before any option\nexample: e\n",
       "line 2 is neither an option's row nor its text:       stale  before any option"},
      {"usage: cmifare-sim X\n  --node PATH  publish it\n   node  odd\nNotes.\n  --card T  late\n",
       "line 5 is neither an option's row nor its text:   --card T  late"},
      {"usage: cmifare-sim X\n  --node PATH  publish it\n  no dash  here\nexample: e\n",
       "line 3 is neither an option's row nor its text:   no dash  here"},
  };
  for (const auto &c : kCases) {
    std::string page = "untouched", error;
    EXPECT_FALSE(SimulatorManualPage(c.usage, "v", &page, &error)) << c.usage;
    EXPECT_EQ(error, c.error) << c.usage;
    EXPECT_EQ(page, "untouched") << c.usage;
  }
}

}  // namespace
