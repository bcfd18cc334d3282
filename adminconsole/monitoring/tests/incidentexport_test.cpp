/*
 * Checks the HTML and tab-separated exports of incidents, first byte for byte against expected
 * texts and then by reading them back with other programs. Rows supplies two records full of
 * awkward characters, Export runs the writer into a string, and RunOn hands such a string to a
 * shell command as a file. The last two tests need xmllint and python3 on the machine.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "adminconsole/monitoring/incidentexport.h"

using namespace ADMIN_WC;

namespace {

const std::array<std::string, 8> kCaptions = {"Datetime", "Name",   "Source",   "Destination",
                                              "Threat",   "Action", "Protocol", "Profile"};

// The first record holds the characters that HTML must escape, the second a tab, a carriage
// return, a line feed and an empty destination. The read-back tests also count on there being
// exactly two records.
std::vector<IncidentExportRow> Rows() {
  return {{"01.02.2026 07:00:00", "<b>&x.com", "a\"b'c", "d>e", "EICAR-Test-File", "Moved to quarantine",
           "HTTP", "Default"},
          {"02.02.2026 23:59:59", "tab\there", "cr\rlf\nx", "", "t", "Deleted", "SMTP", "p"}};
}

std::string Export(ExportFormat f, const std::vector<IncidentExportRow>& rows) {
  std::ostringstream out;
  WriteIncidentsExport(out, f, kCaptions, rows);
  return out.str();
}

// Writes the data to a file in a fresh directory, runs the command with the path as its last
// argument and returns what it printed, error output included. A failed setup returns a text or
// nothing, which then fails the caller's expectations.
std::string RunOn(const std::string& command, const std::string& data) {
  char dir[] = "/tmp/incexportXXXXXX";
  if (!mkdtemp(dir)) return "mkdtemp failed";
  std::string file = std::string(dir) + "/export";
  // The temporary stream closes at the end of this statement, so the data is on disk before the
  // command opens it.
  std::ofstream(file, std::ios::binary) << data;
  std::string result;
  if (FILE* p = popen((command + " " + file + " 2>&1").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.append(buf, n);
    pclose(p);
  }
  // The file goes first because rmdir removes only an empty directory.
  std::remove(file.c_str());
  rmdir(dir);
  return result;
}

}  // namespace

// Markup characters and both kinds of quotes become entities, while tab, carriage return and line
// feed pass unchanged. The number in the first column comes from the writer, not from the record.
TEST(IncidentsExport, HtmlGolden) {
  EXPECT_EQ(Export(ExportFormat::Html, Rows()),
            "<META http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"
            "<html><head><table border='1' cellpadding='0'><tr><td>#</td><td>Datetime</td><td>Name"
            "</td><td>Source</td><td>Destination</td><td>Threat</td><td>Action</td><td>Protocol"
            "</td><td>Profile</td></tr>\n"
            "<tr><td>1</td><td>01.02.2026 07:00:00</td><td>&lt;b&gt;&amp;x.com</td>"
            "<td>a&quot;b&#39;c</td><td>d&gt;e</td><td>EICAR-Test-File</td><td>Moved to quarantine"
            "</td><td>HTTP</td><td>Default</td></tr>\n"
            "<tr><td>2</td><td>02.02.2026 23:59:59</td><td>tab\there</td><td>cr\rlf\nx</td><td></td>"
            "<td>t</td><td>Deleted</td><td>SMTP</td><td>p</td></tr>\n"
            "</table></head></html>");
  // Without records the caption row and the closing tags are still written.
  EXPECT_EQ(Export(ExportFormat::Html, {}),
            "<META http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"
            "<html><head><table border='1' cellpadding='0'><tr><td>#</td><td>Datetime</td><td>Name"
            "</td><td>Source</td><td>Destination</td><td>Threat</td><td>Action</td><td>Protocol"
            "</td><td>Profile</td></tr>\n</table></head></html>");
}

// Here the breaking characters turn into one blank each, as they would otherwise split a field or
// a record, and markup stays as it is. The caption line ends in an extra tab that the record lines
// do not have.
TEST(IncidentsExport, TsvGoldenWithBreakingCharactersAsBlanks) {
  EXPECT_EQ(Export(ExportFormat::Tsv, Rows()),
            "#\tDatetime\tName\tSource\tDestination\tThreat\tAction\tProtocol\tProfile\t\r\n"
            "1\t01.02.2026 07:00:00\t<b>&x.com\ta\"b'c\td>e\tEICAR-Test-File\tMoved to quarantine"
            "\tHTTP\tDefault\r\n"
            "2\t02.02.2026 23:59:59\ttab here\tcr lf x\t\tt\tDeleted\tSMTP\tp\r\n");
  EXPECT_EQ(Export(ExportFormat::Tsv, {}),
            "#\tDatetime\tName\tSource\tDestination\tThreat\tAction\tProtocol\tProfile\t\r\n");
}

TEST(IncidentsExport, FailedStreamGetsNothingAndFormatFollowsTheName) {
  std::ostringstream out;
  out.setstate(std::ios::failbit);
  WriteIncidentsExport(out, ExportFormat::Html, kCaptions, Rows());
  // This resets only the state flags; anything the writer had put into the buffer would still be
  // there to be seen.
  out.clear();
  EXPECT_EQ(out.str(), "");
  // The name has to end in lower-case "html", with or without a dot; any other name here, even
  // "x.HTML" or an empty one, gives the tab-separated form.
  struct Case { const char* name; ExportFormat f; } cases[] = {
      {"export.html", ExportFormat::Html}, {"export.tsv", ExportFormat::Tsv},
      {"html", ExportFormat::Html}, {"htm", ExportFormat::Tsv}, {"", ExportFormat::Tsv},
      {"x.HTML", ExportFormat::Tsv}};
  for (const auto& c : cases) EXPECT_EQ(ExportFormatForFileName(c.name), c.f) << c.name;
}

TEST(IncidentsExport, HtmlReadsBackThroughXmllint) {
  // Table row 2 is the first record, since row 1 holds the captions; cell 3 is the name, after the
  // number and the date.
  std::string text = RunOn("xmllint --html --xpath 'string(//tr[2]/td[3])'", Export(ExportFormat::Html, Rows()));
  EXPECT_NE(text.find("<b>&x.com"), std::string::npos) << text;
  std::string count = RunOn("xmllint --html --xpath 'count(//tr)'", Export(ExportFormat::Html, Rows()));
  // One caption row and two records make three. The text is searched, not compared, because
  // xmllint's warnings may stand in the same output.
  EXPECT_NE(count.find("3"), std::string::npos) << count;
}

TEST(IncidentsExport, TsvReadsBackThroughPythonCsv) {
  std::string out = RunOn(
      "python3 -c 'import csv,sys; r=list(csv.reader(open(sys.argv[1],newline=\"\"),"
      " delimiter=\"\\t\", quoting=csv.QUOTE_NONE)); print(len(r), [len(x) for x in r], r[2][2])'",
      Export(ExportFormat::Tsv, Rows()));
  // The caption line reads as 10 fields because its closing tab opens an empty one; records have
  // 9. The comparison is exact, so a Python error message would fail it too.
  EXPECT_EQ(out, "3 [10, 9, 9] tab here\n");
}
