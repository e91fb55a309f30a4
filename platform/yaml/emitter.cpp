/*
 * Builds a YAML text by feeding libyaml events, one public call at a time, into an emitter whose
 * output callback appends to a string. The constructor opens the stream and an implicit document.
 * Collection and scalar calls add events, and finish closes both, flushes, and returns the text.
 * Impl keeps the first error and drops every event after it, so callers can emit freely and check
 * once, in finish.
 */
#include "platform/yaml/emitter.hpp"

#include <yaml.h>

#include <fmt/format.h>

#include "platform/yaml/scalars.hpp"

namespace korvelan::yaml {

struct Emitter::Impl {
  yaml_emitter_t emitter{};
  std::string out;
  std::string error;
  bool finished = false;

  // libyaml output handler: appends each chunk to out and returns 1, which tells libyaml the write
  // succeeded.
  static int write(void* data, unsigned char* buffer, size_t size) {
    static_cast<Impl*>(data)->out.append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  // libyaml's emit takes the event over and frees it even when it fails, so the only events
  // deleted here are those that never reach it.
  void emit(yaml_event_t& ev, bool initialized) {
    if (!error.empty()) {
      if (initialized) yaml_event_delete(&ev);
      return;
    }
    if (!initialized) {
      error = "yaml emitter: cannot create event";
      return;
    }
    // problem is libyaml's own message when it sets one.
    if (!yaml_emitter_emit(&emitter, &ev)) error = emitter.problem ? emitter.problem : "yaml emitter error";
  }

  // Both implicit flags are 1, so no tag is written and the style alone decides how the text
  // looks.
  void scalar(std::string_view value, yaml_scalar_style_t style) {
    yaml_event_t ev;
    int ok = yaml_scalar_event_initialize(&ev, nullptr, nullptr,
                                          reinterpret_cast<yaml_char_t*>(const_cast<char*>(value.data())),
                                          static_cast<int>(value.size()), 1, 1, style);
    emit(ev, ok != 0);
  }
};

Emitter::Emitter() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  if (!yaml_emitter_initialize(&m.emitter)) {
    m.error = "yaml emitter: cannot initialize";
    return;
  }
  yaml_emitter_set_output(&m.emitter, &Impl::write, &m);
  // Unicode on writes non-ASCII UTF-8 unescaped. A width of -1 turns line wrapping off.
  yaml_emitter_set_unicode(&m.emitter, 1);
  yaml_emitter_set_width(&m.emitter, -1);
  yaml_emitter_set_indent(&m.emitter, 2);
  yaml_emitter_set_break(&m.emitter, YAML_LN_BREAK);
  yaml_event_t ev;
  int ok = yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
  m.emit(ev, ok != 0);
  // An implicit document start writes no "---" line.
  ok = yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
  m.emit(ev, ok != 0);
}

Emitter::~Emitter() { yaml_emitter_delete(&impl_->emitter); }

void Emitter::begin_map() {
  yaml_event_t ev;
  int ok = yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
  impl_->emit(ev, ok != 0);
}

void Emitter::end_map() {
  yaml_event_t ev;
  int ok = yaml_mapping_end_event_initialize(&ev);
  impl_->emit(ev, ok != 0);
}

void Emitter::begin_seq() {
  yaml_event_t ev;
  int ok = yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
  impl_->emit(ev, ok != 0);
}

void Emitter::end_seq() {
  yaml_event_t ev;
  int ok = yaml_sequence_end_event_initialize(&ev);
  impl_->emit(ev, ok != 0);
}

// Flow style makes the start and end events print as "[]" on the key's line.
void Emitter::empty_seq() {
  yaml_event_t ev;
  int ok = yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_FLOW_SEQUENCE_STYLE);
  impl_->emit(ev, ok != 0);
  end_seq();
}

// Example: "123", "true", "~" and "" are single-quoted because a plain form would read back as a
// number, a boolean or null. "yes" stays plain because classify_plain treats only true/True/TRUE
// and false/False/FALSE as booleans. Plain is a request: libyaml still picks another style for a
// text it cannot write plain.
void Emitter::text(std::string_view value) {
  if (value.find('\n') != std::string_view::npos)
    impl_->scalar(value, YAML_LITERAL_SCALAR_STYLE);
  else if (classify_plain(value) != PlainKind::Text)
    impl_->scalar(value, YAML_SINGLE_QUOTED_SCALAR_STYLE);
  else
    impl_->scalar(value, YAML_PLAIN_SCALAR_STYLE);
}

void Emitter::plain(std::string_view value) { impl_->scalar(value, YAML_PLAIN_SCALAR_STYLE); }

void Emitter::integer(std::int64_t value) { plain(fmt::format("{}", value)); }

void Emitter::unsigned_integer(std::uint64_t value) { plain(fmt::format("{}", value)); }

void Emitter::boolean(bool value) { plain(value ? "true" : "false"); }

Result<std::string> Emitter::finish() {
  Impl& m = *impl_;
  // finish can be called more than once. The closing events are emitted only the first time, and
  // later calls return the same text or error because out is never changed.
  if (!m.finished) {
    m.finished = true;
    yaml_event_t ev;
    int ok = yaml_document_end_event_initialize(&ev, 1);
    m.emit(ev, ok != 0);
    ok = yaml_stream_end_event_initialize(&ev);
    m.emit(ev, ok != 0);
    if (m.error.empty() && !yaml_emitter_flush(&m.emitter))
      m.error = m.emitter.problem ? m.emitter.problem : "yaml emitter: flush failed";
  }
  if (!m.error.empty()) return fail(m.error);
  // After a keep-chomped block scalar the emitter closes the document with "...": the format has
  // no document markers, and the text reads the same without it.
  std::string text = m.out;
  // The "..." is cut only when it is a whole last line: either the output is exactly "...\n" or
  // the dots follow a line feed. So "a: b...\n" keeps its dots.
  if (text.size() >= 4 && text.compare(text.size() - 4, 4, "...\n") == 0 &&
      (text.size() == 4 || text[text.size() - 5] == '\n'))
    text.resize(text.size() - 4);
  return text;
}

}  // namespace korvelan::yaml
