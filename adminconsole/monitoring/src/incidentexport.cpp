/*
 * Turns incident rows into a downloadable report, either an HTML table or tab-separated text, with
 * rows numbered from 1 in both. The file name's ending picks the format, and each caption and cell
 * goes through that format's escaping function just as it is written, so callers pass raw text.
 */
#include "adminconsole/monitoring/incidentexport.h"

namespace ADMIN_WC {

std::string HtmlCellText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Each tab or line-end character becomes one blank, so a CR LF pair leaves two; left in place,
// they would shift the columns or split the row.
std::string TsvCellText(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return out;
}

// Compares just the last four characters, case-sensitively: "report.html" gives Html, while
// "report.HTML" and "report.htm" give Tsv.
ExportFormat ExportFormatForFileName(const std::string& name) {
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, "html") == 0) return ExportFormat::Html;
  return ExportFormat::Tsv;
}

void WriteIncidentsExport(std::ostream& out, ExportFormat format,
                          const std::array<std::string, 8>& captions,
                          const std::vector<IncidentExportRow>& rows) {
  // A stream that has already failed gets nothing; a failure during the writing shows only in the
  // stream's state.
  if (!out) return;
  if (format == ExportFormat::Html) {
    out << "<META http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n";
    out << "<html><head><table border='1' cellpadding='0'><tr><td>#</td><td>";
    for (std::size_t i = 0; i < captions.size(); ++i) {
      if (i) out << "</td><td>";
      out << HtmlCellText(captions[i]);
    }
    out << "</td></tr>\n";
    std::size_t number = 1;
    for (const auto& row : rows) {
      out << "<tr><td>" << number++ << "</td>";
      for (const auto& cell : row) out << "<td>" << HtmlCellText(cell) << "</td>";
      out << "</tr>\n";
    }
    out << "</table></head></html>";
    return;
  }
  out << "#\t";
  for (const auto& c : captions) out << TsvCellText(c) << '\t';
  out << "\r\n";
  std::size_t number = 1;
  for (const auto& row : rows) {
    out << number++;
    for (const auto& cell : row) out << '\t' << TsvCellText(cell);
    out << "\r\n";
  }
}

}  // namespace ADMIN_WC
