// The process-wide header grammars: one object of each, built once during the module's
// static start-up (or at the first call of Grammars(), whichever comes first) and only
// read afterwards, so any thread parses with them without a lock. All of them live in one
// set, built member by member in dependency order; a grammar that refers to another global
// grammar (rather than owning a copy) is declared after it. They are destroyed when the
// module unloads.
//
// Callers that only parse use grammars/parse.h, which needs no parser headers.
#pragma once

#include "grammars/address_grammars.h"
#include "grammars/header_field_grammars.h"
#include "grammars/http_grammars.h"
#include "grammars/mime_grammars.h"
#include "grammars/parsing_utils.h"

namespace grammars {

struct GrammarSet {
  GrammarSet();
  GrammarSet(const GrammarSet&) = delete;
  GrammarSet& operator=(const GrammarSet&) = delete;

  // Skippers first: the phrase parses take them as arguments.
  skipper_t http_tab_space_folding;
  parsing_utils::stream_space_grammar stream_space;
  // Referred to by the grammars of codings, ranges and framing values.
  white_space_grammar white_space;
  line_end_grammar line_end;
  parameters_grammar parameters;
  content_type_grammar content_type;
  header_name_grammar header_name;
  header_value_grammar header_value;
  rfc2822::mailbox_list_grammar mailbox_list;
  rfc2822::address_list_grammar address_list;
  // HTTP: they refer to parameters and line_end above.
  transfer_coding_grammar transfer_coding;
  content_coding_grammar content_coding;
  content_range_grammar content_range;
  content_length_grammar content_length;
  chunk_size_line_grammar chunk_size_line;
  printable_value_grammar printable_value;
  request_line_grammar request_line;
  status_line_grammar status_line;
};

const GrammarSet& Grammars();

}  // namespace grammars
