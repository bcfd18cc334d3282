// The installer's small XML reader.
#include "instutils/simple_xml.h"

#include <cstring>

namespace setup {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string TrimBlanks(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && IsBlank(s[a])) ++a;
  while (b > a && IsBlank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

}  // namespace

std::string simple_xml_tree_t::attribute(const std::string& name, const std::string& def) const {
  for (const Attribute& a : attributes_)
    if (a.name == name) return a.value;
  return def;
}

std::vector<simple_xml_tree_t::ptr> simple_xml_tree_t::children_named(const std::string& name) const {
  std::vector<ptr> out;
  for (const ptr& c : children_)
    if (c->name_ == name) out.push_back(c);
  return out;
}

simple_xml_t::simple_xml_t() : table_(std::make_shared<token_table_t>()) {
  insert_token("<", tok_open);
  insert_token(">", tok_close);
  insert_token("[", tok_bracket_open);
  insert_token("]", tok_bracket_close);
  insert_token("/>", tok_empty_close);
  insert_token("</", tok_end_open);
  insert_token("<!--", tok_comment_open);
  insert_token("-->", tok_comment_close);
  insert_token("<?xml", tok_decl_open);
  insert_token("<!", tok_markup_open);
  insert_token("?>", tok_decl_close);
  insert_token(" ", tok_space);
  auto& space = table_->children[' '];
  space->alternates.insert('\r');
  space->alternates.insert('\n');
  space->alternates.insert('\t');
}

void simple_xml_t::insert_token(const char* bytes, int id) {
  token_table_t* node = table_.get();
  for (const char* p = bytes; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    auto& child = node->children[c];
    if (!child) {
      child = std::make_shared<token_table_t>();
      child->character = c;
    }
    node = child.get();
  }
  node->terminal = true;
  node->id = id;
}

int simple_xml_t::next_token(It& pos, It end) const {
  const token_table_t* node = table_.get();
  const It start = pos;
  const token_table_t* last = nullptr;
  It last_pos = pos;
  while (pos != end) {
    unsigned char c = static_cast<unsigned char>(*pos);
    const token_table_t* next = nullptr;
    for (const auto& kv : node->children) {
      if (kv.first == c || kv.second->alternates.count(c)) {
        next = kv.second.get();
        break;
      }
    }
    if (!next) break;
    if (node->terminal) {
      last = node;
      last_pos = pos;
    }
    node = next;
    ++pos;
  }
  if (node->terminal) return node->id;
  if (last) {
    pos = last_pos;
    return last->id;
  }
  if (pos == end) return no_token;
  pos = start + 1;
  return no_token;
}

void simple_xml_t::skip_whitespace(It& pos, It end) const {
  while (pos != end) {
    It save = pos;
    if (next_token(pos, end) != tok_space) {
      pos = save;
      return;
    }
  }
}

std::string simple_xml_t::read_name(It& pos, It end) {
  static const char stops[] = " \r\n\t,\"'></=?";
  It b = pos;
  while (pos != end && !std::memchr(stops, *pos, sizeof(stops) - 1)) ++pos;
  return std::string(b, pos);
}

std::string simple_xml_t::read_value(It& pos, It end) const {
  bool quoted = false;
  if (pos != end && *pos == '"') {
    quoted = true;
    ++pos;
  }
  std::string v;
  while (pos != end) {
    char c = *pos;
    if (c == '"') {
      if (!quoted) throw xml_common_exception("Invalid string", nullptr);
      ++pos;
      return v;
    }
    if (!quoted && IsBlank(c)) return v;
    v += c;
    ++pos;
  }
  return v;
}

std::string simple_xml_t::read_text(It& pos, It end) const {
  skip_whitespace(pos, end);
  It b = pos;
  while (pos != end && *pos != '<') ++pos;
  return std::string(b, pos);
}

std::string simple_xml_t::read_comment(It& pos, It end) const {
  It begin = pos, last_start = pos;
  while (pos != end) {
    It s = pos;
    int id = next_token(pos, end);
    last_start = s;
    if (id == tok_comment_close) return std::string(begin, s);
  }
  return std::string(begin, last_start);
}

void simple_xml_t::skip_markup_declaration(It& pos, It end) const {
  while (pos != end) {
    int id = next_token(pos, end);
    if (id == tok_bracket_open) {
      while (pos != end && next_token(pos, end) != tok_bracket_close) {
      }
    } else if (id == tok_close) {
      return;
    }
  }
}

void simple_xml_t::parse_attributes(It& pos, It end, const simple_xml_tree_t::ptr& node) const {
  while (pos != end) {
    skip_whitespace(pos, end);
    std::string name = read_name(pos, end);
    if (name.empty()) return;
    skip_whitespace(pos, end);
    if (pos != end) {
      if (*pos != '=') throw xml_common_exception("char '=' not found", node);
      ++pos;
      skip_whitespace(pos, end);
      std::string value = read_value(pos, end);
      node->attributes_.push_back({name, value});
    }
    if (pos == end) return;
    if (*pos == '>' || *pos == '/' || *pos == '?') return;
    ++pos;
  }
}

void simple_xml_t::add_child_text(const simple_xml_tree_t::ptr& node, const std::string& text, node_kind kind) {
  auto child = std::make_shared<simple_xml_tree_t>();
  child->kind_ = kind;
  child->name_ = TrimBlanks(text);
  node->children_.push_back(child);
}

simple_xml_tree_t::ptr simple_xml_t::parse_block(It& pos, It end, int depth) const {
  auto node = std::make_shared<simple_xml_tree_t>();
  bool open = false;
  It p = pos;
  if (depth == 0) {
    if (p == end) throw xml_common_exception("Unexpected end of file;", node);
    if (*p != '<') throw xml_common_exception("char '<' not found @ block begin", nullptr);
  }
  if (depth >= kMaxDepth) throw xml_common_exception("Nesting too deep", node);
  const It block_begin = p;
  while (p != end) {
    const It ts = p;
    int id = next_token(p, end);
    switch (id) {
      case tok_open:
        if (open) {
          It q = ts;
          simple_xml_tree_t::ptr child = parse_block(q, end, depth + 1);
          if (child) {
            child->parent_ = node;
            node->children_.push_back(child);
          }
          p = q;
        } else {
          open = true;
          node->name_ = read_name(p, end);
          node->kind_ = node_element;
          parse_attributes(p, end, node);
        }
        break;
      case tok_close: {
        std::string text = read_text(p, end);
        if (!text.empty()) add_child_text(node, text, node_text);
        break;
      }
      case tok_empty_close:
        pos = p;
        return node;
      case tok_end_open: {
        std::string name = read_name(p, end);
        if (name != node->name_) throw xml_common_exception("Invalid close tag", node);
        skip_whitespace(p, end);
        if (p == end || *p != '>') throw xml_common_exception("char '>' not found", nullptr);
        pos = p + 1;
        return node;
      }
      case tok_comment_open: {
        std::string comment = read_comment(p, end);
        if (!open) {
          node->name_ = comment;
          node->kind_ = node_comment;
          skip_whitespace(p, end);
          pos = p;
          return node;
        }
        add_child_text(node, comment, node_comment);
        skip_whitespace(p, end);
        break;
      }
      case tok_decl_open:
        if (depth > 0 && ts != block_begin)
          throw xml_common_exception("'<?xml' not acceptable @ this place", node);
        node->kind_ = node_declaration;
        parse_attributes(p, end, node);
        skip_whitespace(p, end);
        if (p == end || *p != '?') throw xml_common_exception("char '?' not found", node);
        break;
      case tok_decl_close:
        skip_whitespace(p, end);
        pos = p;
        return node;
      case tok_markup_open:
        if (ts == block_begin) {
          It q = block_begin;
          skip_markup_declaration(q, end);
          pos = q;
          return nullptr;
        }
        // A declaration inside an element is stepped over; the element goes on.
        p = ts;
        skip_markup_declaration(p, end);
        break;
      case tok_space:
        skip_whitespace(p, end);
        break;
      default:
        if (!node->name_.empty()) {
          It q = ts;
          std::string text = read_text(q, end);
          add_child_text(node, text, node_text);
          p = q;
        }
        break;
    }
  }
  throw xml_common_exception("Unexpected end of file;", node);
}

void simple_xml_t::parse(std::vector<simple_xml_tree_t::ptr>* out) {
  out->clear();
  It pos = text_.cbegin();
  const It end = text_.cend();
  simple_xml_tree_t::ptr n = parse_block(pos, end, 0);
  if (n) out->push_back(n);
  while (true) {
    skip_whitespace(pos, end);
    if (pos == end) break;
    n = parse_block(pos, end, 0);
    if (n) out->push_back(n);
  }
}

}  // namespace setup
