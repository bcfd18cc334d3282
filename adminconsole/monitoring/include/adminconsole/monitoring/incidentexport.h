// The incidents page's export of its shown rows: an HTML table or tab-separated
// text, both UTF-8.
#pragma once

#include <array>
#include <ostream>
#include <string>
#include <vector>

namespace ADMIN_WC {

enum class ExportFormat { Html = 0, Tsv = 1 };

using IncidentExportRow = std::array<std::string, 8>;

// Writes the captions and rows, numbered from 1. HTML writes every text with its
// special characters as references; in TSV a tab, CR or LF inside a text becomes
// a blank so that each row stays one line of nine cells. Nothing is written to a
// stream that has already failed.
void WriteIncidentsExport(std::ostream& out, ExportFormat format,
                          const std::array<std::string, 8>& captions,
                          const std::vector<IncidentExportRow>& rows);

// "&", "<", ">", '"' and "'" as character references.
std::string HtmlCellText(const std::string& text);
// Tabs, CRs and LFs as blanks.
std::string TsvCellText(const std::string& text);

// The answer's type for a suggested file name: "text/html" for a name ending
// in "html", "text/plain" otherwise.
ExportFormat ExportFormatForFileName(const std::string& name);

}  // namespace ADMIN_WC
