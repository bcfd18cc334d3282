// A small, forgiving XML reader for the updater's product list: elements, attributes,
// empty-element tags, text, comments, the XML declaration; "<!" markup declarations
// are skipped. No entity decoding, no encoding: names, values and texts are byte
// strings copied from the buffer. Nesting deeper than 256 levels is refused
// ("Nesting too deep"); a node's parent link does not own the parent.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace setup {

// Parsing takes two calls in order: set_text copies the input, then parse works on that copy and
// hands its nodes back through the caller's vector. The private helpers share one position, passed
// by reference, so each picks up where the last stopped.
enum node_kind : int { node_element = 0, node_text = 1, node_comment = 2, node_declaration = 3 };

enum token_id : int {
  tok_open = 1, tok_close = 2, tok_empty_close = 3, tok_end_open = 4, tok_comment_open = 5,
  tok_comment_close = 6, tok_decl_open = 7, tok_decl_close = 8, tok_markup_open = 9, tok_space = 10,
  tok_bracket_open = 11, tok_bracket_close = 12, no_token = 255
};

// Not derived from std::exception, so a handler for that type does not catch it; callers need a
// handler for this class.
class simple_xml_exception {
 public:
  explicit simple_xml_exception(std::string message) : message_(std::move(message)) {}
  virtual ~simple_xml_exception() = default;
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class simple_xml_tree_t : public std::enable_shared_from_this<simple_xml_tree_t> {
 public:
  struct Attribute {
    std::string name;
    std::string value;
  };
  using ptr = std::shared_ptr<simple_xml_tree_t>;

  virtual ~simple_xml_tree_t() = default;

  std::string name() const { return name_; }
  node_kind kind() const { return kind_; }
  std::string attribute(const std::string& name, const std::string& def = std::string()) const;
  const std::vector<Attribute>& attributes() const { return attributes_; }
  std::vector<ptr> children_named(const std::string& name) const;
  std::vector<ptr> children() const { return children_; }
  // Null for a node without a parent, and also once the parent has been destroyed: a caller that
  // keeps only a child cannot walk up, so hold the top node.
  ptr parent() const { return parent_.lock(); }

 private:
  friend class simple_xml_t;
  std::weak_ptr<simple_xml_tree_t> parent_;
  std::vector<ptr> children_;
  std::string name_;
  // A new node counts as text until the parser sets another kind.
  node_kind kind_ = node_text;
  std::vector<Attribute> attributes_;
};

// One step of a lookup tree keyed by byte. The keys are unsigned, so bytes from 0x80 up do not
// turn negative.
struct token_table_t {
  unsigned char character = 255;
  bool terminal = false;
  int id = no_token;
  std::map<unsigned char, std::shared_ptr<token_table_t>> children;
  std::set<unsigned char> alternates;
};

class simple_xml_t {
 public:
  class xml_common_exception : public simple_xml_exception {
   public:
    xml_common_exception(std::string message, simple_xml_tree_t::ptr node)
        : simple_xml_exception(std::move(message)), node_(std::move(node)) {}
    simple_xml_tree_t::ptr node() const { return node_; }

   private:
    // Owning pointer: the node and its children outlive the unwinding of the parse, though its
    // parent may not.
    simple_xml_tree_t::ptr node_;
  };

  // Also bounds the recursion when a tree is freed, since each node releases its children from its
  // own destructor.
  static constexpr int kMaxDepth = 256;

  simple_xml_t();
  // The range is half-open and its length comes from the pointers, so zero bytes are kept; the
  // caller's buffer may be freed afterwards.
  void set_text(const char* begin, const char* end) { text_.assign(begin, end); }
  void parse(std::vector<simple_xml_tree_t::ptr>* out);

 private:
  using It = std::string::const_iterator;
  void insert_token(const char* bytes, int id);
  int next_token(It& pos, It end) const;
  void skip_whitespace(It& pos, It end) const;
  static std::string read_name(It& pos, It end);
  std::string read_value(It& pos, It end) const;
  std::string read_text(It& pos, It end) const;
  std::string read_comment(It& pos, It end) const;
  void skip_markup_declaration(It& pos, It end) const;
  void parse_attributes(It& pos, It end, const simple_xml_tree_t::ptr& node) const;
  // The depth travels as an argument, so the const parser keeps no nesting state between calls.
  simple_xml_tree_t::ptr parse_block(It& pos, It end, int depth) const;
  static void add_child_text(const simple_xml_tree_t::ptr& node, const std::string& text, node_kind kind);

  // Iterators of a running parse point into this string; replacing it meanwhile would invalidate
  // them.
  std::string text_;
  std::shared_ptr<token_table_t> table_;
};

using xml_common_exception = simple_xml_t::xml_common_exception;

}  // namespace setup
