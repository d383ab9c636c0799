// The XML reader's tree building: containers on an explicit stack, keys indexed once a dictionary
// grows, leaves read into values, the root.
#include <cstring>
#include <string>
#include <utility>

#include "platform/plist/XmlParser.h"

namespace qb::plist::xml {

// The next element inside a container, or its end tag (`ended`). Only white space, comments and
// processing instructions may stand between them.
bool Parser::nextInContainer(Element container, StartTag& tag, bool& ended) {
  for (;;) {
    skipSpace();
    if (p_ >= end_) return fail(p_, "unterminated <" + std::string(nameOf(container)) + ">");
    if (*p_ != '<') return fail(p_, "text inside <" + std::string(nameOf(container)) + ">");
    if (end_ - p_ >= 2 && p_[1] == '/') {
      ended = true;
      return readEndTag(container);
    }
    // Comments have to be tested before the "<!" case below, which would otherwise refuse them,
    // since they begin with the same two characters.
    if (startsWith(p_, "<!--")) {
      if (!skipComment()) return false;
    } else if (startsWith(p_, "<?")) {
      if (!skipProcessingInstruction()) return false;
    } else if (end_ - p_ >= 2 && p_[1] == '!') {
      return fail(p_, "unexpected markup inside <" + std::string(nameOf(container)) + ">");
    } else {
      ended = false;
      return readStartTag(tag);
    }
  }
}

// An empty <key/> is accepted and gives the empty string as the key.
bool Parser::readKey(const StartTag& tag, std::string& key) {
  if (tag.empty) {
    key.clear();
    return true;
  }
  std::string_view text;
  if (!readText(Element::Key, text)) return false;
  key.assign(text);
  return true;
}

// Reads one value that is not a container. The start tag has been consumed already; unless it was
// an empty tag, the text and the end tag are consumed here.
bool Parser::parseLeaf(const StartTag& tag, Value& out) {
  base64::DecodeError dataError;
  if (tag.element == Element::Data && !tag.empty) {
    // The common case, plain base64 up to the end tag, goes straight to the decoder, which
    // refuses every byte that is not base64 or white space. Anything else (a reference, a
    // comment, a byte XML forbids) takes the general path below, which also names the fault.
    const auto* lt =
        static_cast<const char*>(std::memchr(p_, '<', static_cast<std::size_t>(end_ - p_)));
    // This is the first "<" after the start tag, so a comment or other markup inside the data
    // fails the test. The ">" is left for readEndTag to check.
    if (lt != nullptr && startsWith(lt, "</data")) {
      if (auto data = decodeData({p_, static_cast<std::size_t>(lt - p_)}, dataError)) {
        // The position moves only once decoding has succeeded. After a failed attempt the general
        // path therefore rereads the same text from its beginning.
        p_ = lt;
        if (!readEndTag(Element::Data)) return false;
        out = Value(std::move(*data));
        return true;
      }
    }
  }
  std::string_view text;
  // An empty tag leaves text empty and goes through the same cases, so <string/> gives an empty
  // string.
  if (!tag.empty && !readText(tag.element, text)) return false;
  const char* problem = nullptr;
  switch (tag.element) {
    case Element::String:
      out = Value(std::string(text));
      return true;
    case Element::Data: {
      auto data = decodeData(text, dataError);
      if (!data) return fail(tag.at, std::string(dataError.reason) + " in <data>");
      out = Value(std::move(*data));
      return true;
    }
    case Element::Integer: {
      Integer i;
      problem = parseInteger(text, i);
      if (problem == nullptr) out = Value(i);
      break;
    }
    case Element::Real: {
      double d = 0;
      problem = parseReal(text, d);
      if (problem == nullptr) out = Value(d);
      break;
    }
    case Element::Date: {
      Date d;
      problem = parseDate(text, d);
      if (problem == nullptr) out = Value(d);
      break;
    }
    case Element::True:
    case Element::False:
      // White space between the tags is tolerated, so <true> </true> reads like <true/>.
      if (!trimSpace(text).empty()) {
        problem = tag.element == Element::True ? "text inside <true/>" : "text inside <false/>";
      } else {
        out = Value(tag.element == Element::True);
      }
      break;
    default:
      problem = "not a value";
      break;
  }
  if (problem != nullptr) {
    std::string message = problem;
    // Show the offending text when it is short enough to help.
    const std::string_view shown = trimSpace(text);
    // Text over 40 bytes is left out to keep the message short. A refused "12x" adds : "12x" to
    // it. For true and false the message already says what is wrong.
    if (!shown.empty() && shown.size() <= 40 && tag.element != Element::True &&
        tag.element != Element::False) {
      message += ": \"" + std::string(shown) + "\"";
    }
    return fail(tag.at, std::move(message));
  }
  return true;
}

bool Parser::openContainer(const StartTag& tag) {
  // The stack holds the containers still open, and the new one counts even if it is empty. With a
  // limit of 2 and two open, 2 + 1 > 2 refuses a third.
  if (stack_.size() + 1 > limits_.maxDepth) {
    return fail(tag.at, "nesting deeper than " + std::to_string(limits_.maxDepth) + " levels");
  }
  if (tag.empty) {
    // An empty container is complete at once and gets no frame. Delivering it needs a parent on
    // the stack, which is why parseValue deals with an empty outermost container itself.
    return deliver(tag.element == Element::Dict ? Value(Dictionary()) : Value(Array()));
  }
  Frame& frame = stack_.emplace_back();
  frame.element = tag.element;
  return true;
}

// Hands a finished value to the container on top of the stack.
bool Parser::deliver(Value value) {
  // The stack must not be empty here, and a dictionary on top must have its key read already.
  Frame& top = stack_.back();
  if (top.element == Element::Array) {
    top.array.push_back(std::move(value));
    return true;
  }
  // A repeated key: the last value wins and the key keeps its first place.
  constexpr std::size_t kIndexFrom = 16;
  // The pair is complete on every path below, so the next element in this dictionary has to be a
  // key again. The key's text stays in the frame until it is moved out.
  top.hasKey = false;
  Dictionary& dict = top.dict;
  if (top.index) {
    const std::size_t found = top.index->find(dict, top.key);
    if (found != KeyIndex::kProbe) {
      (dict.begin() + static_cast<std::ptrdiff_t>(found))->value = std::move(value);
      return true;
    }
  } else {
    // Without an index the keys are compared one by one. That is at most 15 comparisons, because
    // the append that brings the dictionary to 16 entries also builds the index.
    for (auto& entry : dict) {
      if (entry.key == top.key) {
        entry.value = std::move(value);
        return true;
      }
    }
  }
  // appendUnique relies on the search above having found no equal key.
  dict.appendUnique(std::move(top.key), std::move(value));
  top.key.clear();
  if (top.index) {
    // The index has to learn the position of each appended entry, or a later repeat of that key
    // would be missed and appended twice.
    top.index->added(dict, dict.size() - 1);
  } else if (dict.size() >= kIndexFrom) {
    top.index = std::make_unique<KeyIndex>(dict);
  }
  return true;
}

// Reads one whole value, however deeply nested, in a loop rather than by recursion, so the depth
// of the input costs stack_ entries and not call frames. A leaf returns directly; a container is
// finished when its own frame is popped.
bool Parser::parseValue(const StartTag& first, Value& out) {
  switch (first.element) {
    case Element::Dict:
    case Element::Array:
      break;
    case Element::Key:
      return fail(first.at, "<key> outside a dictionary");
    case Element::Plist:
      return fail(first.at, "<plist> inside a value");
    case Element::Unknown:
      return fail(first.at, "unknown element <" + std::string(first.name) + ">");
    default:
      return parseLeaf(first, out);
  }
  // Starting from an empty stack is what lets the loop take "empty again" as the end of this
  // value.
  stack_.clear();
  if (first.empty) {
    // The same limit as in openContainer, where 0 + 1 > 0 would refuse it too.
    if (limits_.maxDepth == 0) return fail(first.at, "nesting deeper than 0 levels");
    out = first.element == Element::Dict ? Value(Dictionary()) : Value(Array());
    return true;
  }
  if (!openContainer(first)) return false;
  StartTag tag;
  for (;;) {
    const Element container = stack_.back().element;
    bool ended = false;
    if (!nextInContainer(container, tag, ended)) return false;
    if (ended) {
      Frame& top = stack_.back();
      // A key is still waiting, as in <dict><key>a</key></dict>.
      if (top.hasKey) return fail(p_, "key \"" + top.key + "\" has no value");
      Value done =
          container == Element::Dict ? Value(std::move(top.dict)) : Value(std::move(top.array));
      // The contents were moved out above, before their frame is destroyed. The pop must also come
      // before deliver, which hands the value to whatever is then on top: the parent.
      stack_.pop_back();
      if (stack_.empty()) {
        out = std::move(done);
        return true;
      }
      if (!deliver(std::move(done))) return false;
      continue;
    }
    // A dictionary alternates between two states: without a pending key only <key> may follow, and
    // with one the next element is its value.
    if (container == Element::Dict && !stack_.back().hasKey) {
      if (tag.element != Element::Key) {
        return fail(tag.at, tag.element == Element::Unknown
                                ? "unknown element <" + std::string(tag.name) + ">"
                                : "<" + std::string(tag.name) + "> in a dictionary without a key");
      }
      if (!readKey(tag, stack_.back().key)) return false;
      // Set only after the key was read in full; deliver clears it again.
      stack_.back().hasKey = true;
      continue;
    }
    switch (tag.element) {
      case Element::Dict:
      case Element::Array:
        // The next round reads inside the new container. The parent's key stays pending meanwhile
        // and is used when the finished child is delivered.
        if (!openContainer(tag)) return false;
        break;
      case Element::Key:
        return fail(tag.at, container == Element::Dict ? "two keys in a row"
                                                       : "<key> outside a dictionary");
      case Element::Plist:
        return fail(tag.at, "<plist> inside a value");
      case Element::Unknown:
        return fail(tag.at, "unknown element <" + std::string(tag.name) + ">");
      default: {
        Value leaf;
        if (!parseLeaf(tag, leaf) || !deliver(std::move(leaf))) return false;
        break;
      }
    }
  }
}

// The root: <plist> holding exactly one value, or a bare value.
bool Parser::parseRoot(Value& out) {
  if (p_ >= end_) return fail(p_, "no root element");
  // Only a start tag may stand here, so "</" and "<!" are refused as well.
  if (*p_ != '<' || end_ - p_ < 2 || !isNameStart(static_cast<unsigned char>(p_[1]))) {
    return fail(p_, "text before the root element");
  }
  StartTag tag;
  if (!readStartTag(tag)) return false;
  if (tag.element != Element::Plist) return parseValue(tag, out);
  if (tag.empty) return fail(tag.at, "<plist> holds no value");
  bool haveValue = false;
  for (;;) {
    StartTag inner;
    bool ended = false;
    if (!nextInContainer(Element::Plist, inner, ended)) return false;
    if (ended) break;
    // Checked before parsing, so a second value never overwrites the first in out.
    if (haveValue) return fail(inner.at, "more than one value in <plist>");
    if (!parseValue(inner, out)) return false;
    haveValue = true;
  }
  if (!haveValue) return fail(tag.at, "<plist> holds no value");
  return true;
}

bool Parser::run(Value& out) {
  // The character after "<?xml" must be white space or "?", so that a processing instruction such
  // as <?xml-stylesheet ...?> is not taken for the declaration.
  if (startsWith(p_, "<?xml") && end_ - p_ > 5 &&
      (isXmlSpace(static_cast<unsigned char>(p_[5])) || p_[5] == '?')) {
    if (!parseDeclaration()) return false;
  }
  // The order is that of the document, and || stops at the first failure. A document type is
  // allowed before the root but not after it.
  if (!skipMisc(/*allowDoctype=*/true) || !parseRoot(out) || !skipMisc(/*allowDoctype=*/false)) {
    return false;
  }
  if (p_ != end_) return fail(p_, "content after the root element");
  return true;
}

}  // namespace qb::plist::xml
