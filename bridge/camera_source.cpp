/*
 * Parses the NAME=SOURCE text of a camera option, finds one camera's fields in a JSON message and
 * decodes the base64 image found there. The functions share no mutable state. Message reading is a
 * single forward pass: a cursor steps through the text once and hands out views into it, so
 * nothing is copied until the image is decoded. Those views are valid only as long as the caller's
 * message buffer. Bad input comes back as a reason, nullopt or false, not as an exception.
 */
#include "camera_source.hpp"

#include <array>
#include <charconv>
#include <cstdlib>

namespace movrek::bridge {
namespace {

bool is_identifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// A reader over a JSON text for the message's shape: an object of objects whose members are
// strings or numbers (any other value is skipped whole). Strings are taken as they are: camera
// names and base64 need no escapes, and a string with one is not what is looked for.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  // Spaces are skipped even when the answer is false, but nothing else is. A caller can therefore
  // try '}' first and then go on to read a member from the same place.
  bool consume(char c) {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool peek(char c) {
    skip_space();
    return at_ < text_.size() && text_[at_] == c;
  }

  // A backslash steps over the character after it, so an escaped quote does not end the string;
  // the escape stays undecoded in the result. The closing quote is passed but not returned.
  std::optional<std::string_view> string() {
    if (!consume('"')) return std::nullopt;
    const size_t begin = at_;
    for (; at_ < text_.size(); ++at_) {
      if (text_[at_] == '\\')
        ++at_;
      else if (text_[at_] == '"')
        return text_.substr(begin, at_++ - begin);
    }
    return std::nullopt;
  }

  // A number, true, false or null: its text.
  std::optional<std::string_view> scalar() {
    skip_space();
    const size_t begin = at_;
    // Stops at a delimiter and leaves it for the caller: from `12.5, ` it returns 12.5 and the
    // comma comes next. The token itself is not checked here; to_number does that where a number
    // is wanted.
    while (at_ < text_.size() && std::string_view(",}] \t\r\n").find(text_[at_]) == std::string_view::npos)
      ++at_;
    if (at_ == begin) return std::nullopt;
    return text_.substr(begin, at_ - begin);
  }

  bool skip_value(int depth = 0) {
    // Bounds the recursion, so a deeply nested message is refused before it can exhaust the reader
    // thread's stack.
    if (depth > 64) return false;
    if (peek('"')) return string().has_value();
    const bool object = peek('{');
    if (!object && !peek('[')) return scalar().has_value();
    // peek has already skipped the spaces, so at_ is on the opening bracket.
    ++at_;
    const char close = object ? '}' : ']';
    if (consume(close)) return true;
    do {
      if (object && (!string() || !consume(':'))) return false;
      if (!skip_value(depth + 1)) return false;
    } while (consume(','));
    return consume(close);
  }

  bool at_end() {
    skip_space();
    return at_ == text_.size();
  }

 private:
  void skip_space() {
    while (at_ < text_.size() && std::string_view(" \t\r\n").find(text_[at_]) != std::string_view::npos)
      ++at_;
  }

  std::string_view text_;
  size_t at_ = 0;
};

std::optional<double> to_number(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: 1.5 is a number, 1.5x is not.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Indexed by the character as an unsigned byte; -1 marks one outside the alphabet. 'A' gives 0 and
// '/' gives 63.
constexpr std::array<int8_t, 256> base64_values() {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) values[uint8_t(alphabet[i])] = int8_t(i);
  return values;
}

}  // namespace

std::variant<CameraOption, std::string> parse_camera_option(std::string_view text) {
  // The first '=' splits the text, so the source may contain others.
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos || !is_identifier(text.substr(0, equals)))
    return "give NAME=SOURCE, e.g. front=zmq://127.0.0.1:5560/front (NAME: letters, digits, _)";
  CameraOption option{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)), {}, {}};
  // A view into option.source, which must not change while source is in use.
  std::string_view source = option.source;
  constexpr std::string_view scheme = "zmq://";
  if (!source.starts_with(scheme)) {
    const std::string_view kind = source.substr(0, source.find(':'));
    if (kind == "v4l2" || kind == "synthetic")
      return "the bridge reads zmq:// cameras only; " + std::string(kind) +
             " cameras are movrek record's and movrek view's";
    return "unknown kind of camera; the bridge reads zmq://HOST:PORT/CAMERA";
  }
  source.remove_prefix(scheme.size());
  const size_t slash = source.find('/'), colon = source.rfind(':', slash);
  int port = 0;
  const std::string_view port_text =
      colon == std::string_view::npos ? std::string_view() : source.substr(colon + 1, slash - colon - 1);
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  const std::string_view host = source.substr(0, colon == std::string_view::npos ? 0 : colon);
  // The missing slash must be tested first: slash + 1 would otherwise wrap to 0 and the whole
  // source would be taken as the camera's name. An empty port text already fails in from_chars.
  if (slash == std::string_view::npos || host.empty() || error != std::errc() ||
      end != port_text.data() + port_text.size() || port < 1 || port > 65535 ||
      !is_identifier(source.substr(slash + 1)))
    return "give zmq://HOST:PORT/CAMERA, e.g. zmq://127.0.0.1:5560/front";
  option.endpoint = "tcp://" + std::string(source.substr(0, slash));
  option.camera = std::string(source.substr(slash + 1));
  return option;
}

std::optional<CameraMessage> read_camera_message(std::string_view json, std::string_view camera) {
  JsonCursor cursor(json);
  CameraMessage message;
  bool has_image = false;
  if (!cursor.consume('{')) return std::nullopt;
  if (!cursor.consume('}')) {
    do {
      const auto group = cursor.string();
      if (!group || !cursor.consume(':')) return std::nullopt;
      // In both loops `continue` goes to the `while` test, which takes the comma before the next
      // member.
      if (!cursor.peek('{')) {
        if (!cursor.skip_value()) return std::nullopt;
        continue;
      }
      cursor.consume('{');
      if (cursor.consume('}')) continue;
      do {
        const auto key = cursor.string();
        if (!key || !cursor.consume(':')) return std::nullopt;
        // Another camera's entry is stepped over, and so is a nested value under this camera's own
        // key.
        if (*key != camera || cursor.peek('{') || cursor.peek('[')) {
          if (!cursor.skip_value()) return std::nullopt;
          continue;
        }
        // Noted before reading, because string() drops the quotes and an image counts only if it
        // was a string.
        const bool quoted = cursor.peek('"');
        const auto value = quoted ? cursor.string() : cursor.scalar();
        if (!value) return std::nullopt;
        if (*group == "images" && quoted) {
          message.image_base64 = *value;
          has_image = true;
        } else if (*group == "timestamps") {
          // Text that is no number leaves the stamp empty; the message is still used.
          message.wall_seconds = to_number(*value);
        } else if (*group == "monotonic") {
          message.monotonic_seconds = to_number(*value);
        } else if (const auto frame = to_number(*value); *group == "frames" && frame && *frame >= 0) {
          message.frame = uint64_t(*frame);
        }
      } while (cursor.consume(','));
      if (!cursor.consume('}')) return std::nullopt;
    } while (cursor.consume(','));
    if (!cursor.consume('}')) return std::nullopt;
  }
  // Text after the closing brace refuses the message. The stamps and the frame number are
  // optional, the image is not.
  if (!cursor.at_end() || !has_image) return std::nullopt;
  return message;
}

// On false, `out` may hold the bytes decoded so far.
bool decode_base64(std::string_view text, std::vector<uint8_t>& out) {
  static constexpr auto kValues = base64_values();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  out.clear();
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int8_t value = kValues[uint8_t(c)];
    if (value < 0) return false;
    // At most 12 bits are pending; older ones shift upwards and the cast to a byte drops them. For
    // TWE= the values 19, 22 and 4 give 77 ('M') with 4 bits left, then 97 ('a') with 2 left.
    bits = bits << 6 | uint32_t(value);
    if ((count += 6) >= 8) {
      count -= 8;
      out.push_back(uint8_t(bits >> count));
    }
  }
  return count < 6;  // one character left over is not a whole byte
}

}  // namespace movrek::bridge
