/*
 * Cuts command lines into words with one splitter, Split, which takes the separator test and
 * whether empty pieces are kept. SplitRawCommandLine splits at quotes first and at blanks second;
 * ParseCommandLine finds the program, then its file name, then the arguments. Neither keeps state
 * between calls. A failed parse leaves as a kError Exception.
 */
#include "command_line.h"

#include <exception>

#include "exception.h"

namespace QVN {
namespace SSM {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Pieces between the separator characters; empty pieces kept or dropped.
template <class IsSep>
std::vector<std::string> Split(const std::string& s, IsSep sep, bool keepEmpty) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (sep(c)) {
      if (keepEmpty || !cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last piece has no separator after it; with keepEmpty an empty string still gives one empty
  // piece.
  if (keepEmpty || !cur.empty()) out.push_back(cur);
  return out;
}

const char kFormatError[] = "Application::ParseCommandLine(): Invalid command line format.";

}  // namespace

std::vector<std::string> SplitRawCommandLine(const std::string& line) {
  std::vector<std::string> args{std::string()};
  for (const std::string& piece : Split(line, [](char c) { return c == '"'; }, false)) {
    // Split dropped the empty pieces, so piece[0] exists.
    if (piece[0] != '-') {
      args.push_back(piece);
      continue;
    }
    for (const std::string& word : Split(piece, IsBlank, false)) args.push_back(word);
  }
  return args;
}

void ParseCommandLine(const std::string& line, std::vector<std::string>& command) {
  try {
    std::string program, arguments;
    if (line.empty() || IsBlank(line[0])) throw Exception(kError, kFormatError);
    if (line[0] == '"') {
      const auto pieces = Split(line, [](char c) { return c == '"'; }, true);
      // A closed "/a" splits into an empty piece, /a and another empty piece; without the closing
      // quote there are only two.
      if (pieces.size() < 3) throw Exception(kError, kFormatError);
      program = pieces[1];
      if (program.empty() || program.back() == '\\' || program.back() == '/')
        throw Exception(kError, kFormatError);
      const std::size_t close = line.find('"', 1);
      // For "/a" -x the closing quote is at 3 and the size is 7, so 3 < 5 and the arguments are
      // -x.
      if (close != std::string::npos && line.size() >= 2 && close < line.size() - 2) {
        // The closing quote and the character after it are skipped; a blank that
        // then leads the rest only separates.
        std::size_t from = close + 2;
        while (from < line.size() && IsBlank(line[from])) ++from;
        arguments = line.substr(from);
      }
    } else {
      const auto pieces = Split(line, IsBlank, false);
      if (pieces.empty()) throw Exception(kError, kFormatError);
      program = pieces[0];
      if (pieces.size() >= 2) {
        std::size_t blank = 0;
        while (blank < line.size() && !IsBlank(line[blank])) ++blank;
        arguments = line.substr(blank + 1);
      }
    }
    command.push_back(program);
    // Both slash kinds end a folder here, while element 0 keeps the program as written.
    std::string slashed = program;
    for (char& c : slashed)
      if (c == '\\') c = '/';
    const auto parts = Split(slashed, [](char c) { return c == '/'; }, false);
    if (parts.empty()) throw Exception(kError, kFormatError);
    command.push_back(parts.back());
    // Blanks are not merged: two between a and b give an empty argument between them.
    if (!arguments.empty())
      for (const std::string& a : Split(arguments, IsBlank, true)) command.push_back(a);
  } catch (const std::exception& e) {
    throw Exception(kError, std::string("Application::ParseCommandLine(): ") + e.what());
  }
}

}  // namespace SSM
}  // namespace QVN
