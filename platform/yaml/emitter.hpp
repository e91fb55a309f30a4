#pragma once
// A YAML writer for record files: one block-style document without document markers, nested
// mappings indented by two spaces, sequence items at their key's column, empty sequences as [],
// no line wrapping, UTF-8 written as it is.
//
// Texts (`text`) are styled so that they read back as the same text: a text with a line feed as
// a literal block scalar (double-quoted where a block cannot hold it), a text that would resolve
// to null, a boolean or a number when plain single-quoted, anything else as the underlying
// emitter chooses (plain where YAML allows). Keys and the scalars of `plain`, `integer` and
// `boolean` are written plain.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace korvelan::yaml {

class Emitter {
 public:
  Emitter();
  ~Emitter();
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  void begin_map();
  void end_map();
  void begin_seq();
  void end_seq();
  // An empty sequence: [] on its key's line.
  void empty_seq();

  void key(std::string_view name) { plain(name); }
  void text(std::string_view value);
  void plain(std::string_view value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void boolean(bool value);

  // Ends the document and returns the text, or the first error the writer reported.
  Result<std::string> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvelan::yaml
