// A strict JSON reader (RFC 8259 grammar), written apart from the tokenizer so
// fuzz targets can compare the updater's reading with an independent one. It
// tells keys from values by the grammar (a key is the string before a colon),
// not by position. Non-recursive; any depth is bounded by the input length.
// Bytes 0x80-0xFF inside strings are taken as they are: UTF-8 validity does
// not change which bytes form which value.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace strict_json {

enum class Kind { Object, Array, String, Number, Literal };

struct Node {
  Kind kind;
  bool is_key;
  // The tokenizer's offsets: a container from its bracket to one past its
  // closing bracket, a string's content without the quotes, a number or
  // literal from its first to one past its last byte.
  size_t begin;
  size_t end;
  int parent;                                 // enclosing container, -1 for the root
  std::vector<std::pair<int, int>> members;   // object: (key node, value node) in text order
  std::vector<int> elements;                  // array: element nodes in text order
};

class Reader {
 public:
  explicit Reader(const std::string& text) : s_(text) {}

  // Nodes in text order (keys included) when the whole text is one JSON value
  // with optional surrounding whitespace; false for anything else.
  bool Read(std::vector<Node>& nodes) {
    nodes_.clear();
    std::vector<int> open;
    int pending_key = -1;
    Whitespace();
    for (;;) {
      // A value is due here.
      if (p_ >= s_.size()) return false;
      const char c = s_[p_];
      int node;
      if (c == '{' || c == '[') {
        node = Add(c == '{' ? Kind::Object : Kind::Array, p_, Top(open), false);
        Attach(open, node, pending_key);
        ++p_;
        Whitespace();
        const char close = c == '{' ? '}' : ']';
        if (p_ < s_.size() && s_[p_] == close) {
          nodes_[static_cast<size_t>(node)].end = ++p_;
        } else {
          open.push_back(node);
          if (c == '{' && !Key(open, pending_key)) return false;
          continue;
        }
      } else if (c == '"') {
        size_t begin = 0, end = 0;
        if (!String(begin, end)) return false;
        node = Add(Kind::String, begin, Top(open), false);
        nodes_[static_cast<size_t>(node)].end = end;
        Attach(open, node, pending_key);
      } else {
        const size_t begin = p_;
        Kind kind;
        if (Number()) {
          kind = Kind::Number;
        } else if (Word("true") || Word("false") || Word("null")) {
          kind = Kind::Literal;
        } else {
          return false;
        }
        node = Add(kind, begin, Top(open), false);
        nodes_[static_cast<size_t>(node)].end = p_;
        Attach(open, node, pending_key);
      }
      // A value is complete: close containers, or move to the next element.
      for (;;) {
        Whitespace();
        if (open.empty()) {
          if (p_ != s_.size()) return false;
          nodes.swap(nodes_);
          return true;
        }
        if (p_ >= s_.size()) return false;
        const int top = open.back();
        const bool object = nodes_[static_cast<size_t>(top)].kind == Kind::Object;
        if (s_[p_] == ',') {
          ++p_;
          Whitespace();
          if (object && !Key(open, pending_key)) return false;
          break;
        }
        if (s_[p_] != (object ? '}' : ']')) return false;
        nodes_[static_cast<size_t>(top)].end = ++p_;
        open.pop_back();
      }
    }
  }

 private:
  static int Top(const std::vector<int>& open) { return open.empty() ? -1 : open.back(); }

  int Add(Kind kind, size_t begin, int parent, bool is_key) {
    nodes_.push_back(Node{kind, is_key, begin, begin, parent, {}, {}});
    return static_cast<int>(nodes_.size() - 1);
  }

  void Attach(const std::vector<int>& open, int node, int& pending_key) {
    if (open.empty()) return;
    Node& parent = nodes_[static_cast<size_t>(open.back())];
    if (parent.kind == Kind::Object) {
      parent.members.emplace_back(pending_key, node);
      pending_key = -1;
    } else {
      parent.elements.push_back(node);
    }
  }

  // A member's key and its colon; leaves the position at the value.
  bool Key(const std::vector<int>& open, int& pending_key) {
    size_t begin = 0, end = 0;
    if (!String(begin, end)) return false;
    pending_key = Add(Kind::String, begin, open.back(), true);
    nodes_[static_cast<size_t>(pending_key)].end = end;
    Whitespace();
    if (p_ >= s_.size() || s_[p_] != ':') return false;
    ++p_;
    Whitespace();
    return true;
  }

  void Whitespace() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }
  static bool Hex(char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  bool String(size_t& begin, size_t& end) {
    if (p_ >= s_.size() || s_[p_] != '"') return false;
    begin = ++p_;
    while (p_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        end = p_++;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (p_ + 1 >= s_.size()) return false;
        const char e = s_[p_ + 1];
        if (e == 'u') {
          if (p_ + 5 >= s_.size()) return false;
          for (size_t k = p_ + 2; k < p_ + 6; ++k)
            if (!Hex(s_[k])) return false;
          p_ += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          p_ += 2;
        } else {
          return false;
        }
        continue;
      }
      ++p_;
    }
    return false;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number() {
    size_t q = p_;
    if (q < s_.size() && s_[q] == '-') ++q;
    if (q >= s_.size() || !Digit(s_[q])) return false;
    if (s_[q] == '0') {
      ++q;
    } else {
      while (q < s_.size() && Digit(s_[q])) ++q;
    }
    if (q < s_.size() && s_[q] == '.') {
      ++q;
      if (q >= s_.size() || !Digit(s_[q])) return false;
      while (q < s_.size() && Digit(s_[q])) ++q;
    }
    if (q < s_.size() && (s_[q] == 'e' || s_[q] == 'E')) {
      ++q;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      if (q >= s_.size() || !Digit(s_[q])) return false;
      while (q < s_.size() && Digit(s_[q])) ++q;
    }
    p_ = q;
    return true;
  }

  bool Word(const char* word) {
    const std::string w(word);
    if (s_.compare(p_, w.size(), w) != 0) return false;
    p_ += w.size();
    return true;
  }

  const std::string& s_;
  size_t p_ = 0;
  std::vector<Node> nodes_;
};

}  // namespace strict_json
