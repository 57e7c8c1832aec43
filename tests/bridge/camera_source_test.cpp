// The bridge's cameras without DDS or sockets: the --camera option, LeRobot's ZMQ camera message
// (what movrek-sim and LeRobot's own server send, and what JSON may bring beside it), base64.
#include "camera_source.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace movrek::bridge {
namespace {

// Each test feeds literal inputs to one of three functions and checks what comes back, with no
// camera or network behind them. parse_camera_option returns either a CameraOption or the text of
// its refusal, read_camera_message returns an optional message, and decode_base64 fills a caller's
// vector and reports success. The tests share no state, so a row can be added to one table without
// touching the others.
TEST(CameraOption, TakesAZmqSourceAndNamesTheEndpointAndTheMessagesKey) {
  const auto parsed = parse_camera_option("top=zmq://127.0.0.1:5561/wrist");
  const auto* option = std::get_if<CameraOption>(&parsed);
  ASSERT_NE(option, nullptr) << std::get<std::string>(parsed);
  EXPECT_EQ(option->name, "top");
  EXPECT_EQ(option->source, "zmq://127.0.0.1:5561/wrist");
  EXPECT_EQ(option->endpoint, "tcp://127.0.0.1:5561");
  EXPECT_EQ(option->camera, "wrist");
}

TEST(CameraOption, RefusesWhatTheBridgeCannotRead) {
  // The rows press on one part of NAME=SOURCE at a time. Ports 0 and 65536 sit just outside
  // 1..65535, and 55x has digits followed by something else. An empty host, a missing camera and a
  // second path segment get the same hint as a bad port.
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"front=v4l2:/dev/video0", "the bridge reads zmq:// cameras only; v4l2 cameras"},
      {"front=synthetic:30", "the bridge reads zmq:// cameras only; synthetic cameras"},
      {"front=http://127.0.0.1:5560/front", "unknown kind of camera"},
      {"front=zmq://127.0.0.1:0/front", "give zmq://HOST:PORT/CAMERA"},
      {"front=zmq://127.0.0.1:65536/front", "give zmq://HOST:PORT/CAMERA"},
      {"front=zmq://127.0.0.1:55x/front", "give zmq://HOST:PORT/CAMERA"},
      {"front=zmq://:5560/front", "give zmq://HOST:PORT/CAMERA"},
      {"front=zmq://127.0.0.1:5560", "give zmq://HOST:PORT/CAMERA"},
      {"front=zmq://127.0.0.1:5560/front/left", "give zmq://HOST:PORT/CAMERA"},
      {"=zmq://127.0.0.1:5560/front", "give NAME=SOURCE"},
      {"2nd=zmq://127.0.0.1:5560/front", "give NAME=SOURCE"},
      {"front", "give NAME=SOURCE"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_camera_option(c.text);
    // This must be an ASSERT: std::get on the next line would throw if the option had been
    // accepted.
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.text;
    // Only the start of the refusal is pinned, so the wording after it may change freely.
    EXPECT_TRUE(std::get<std::string>(parsed).starts_with(c.why))
        << c.text << ": " << std::get<std::string>(parsed);
  }
}

TEST(CameraMessage, ReadsTheCamerasFieldsWhateverElseTheMessageHolds) {
  // The row with nesting puts a brace inside strings and an escaped quote in the note, so skipping
  // by counting braces alone would go wrong. It also gives camera c an object instead of a string,
  // which must not spoil the reading of b.
  const struct {
    const char* name;
    const char* json;
    const char* camera;
    const char* image;
    std::optional<double> wall, monotonic;
    std::optional<uint64_t> frame;
  } cases[] = {
      {"the simulator's",
       R"({"timestamps": {"wrist": 1767405600.25}, "images": {"wrist": "Zm9v"}, "frames": {"wrist": 7}, )"
       R"("monotonic": {"wrist": 812.5}})",
       "wrist", "Zm9v", 1767405600.25, 812.5, 7},
      {"LeRobot's server, two cameras",
       R"({"timestamps":{"a":1.5,"b":2.5},"images":{"a":"YQ==","b":"Yg=="}})", "b", "Yg==", 2.5, std::nullopt,
       std::nullopt},
      {"other members, arrays and nesting skipped",
       R"({"version": [1, {"x": "}"}], "images": {"c": {"nested": true}, "b": "cXE="}, "note": "a \"quoted\" }"})",
       "b", "cXE=", std::nullopt, std::nullopt, std::nullopt},
      {"white space", " {\n \"images\" :\t{ \"b\" : \"eA==\" } }\n", "b", "eA==", std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto message = read_camera_message(c.json, c.camera);
    ASSERT_TRUE(message.has_value()) << c.name;
    EXPECT_EQ(message->image_base64, c.image) << c.name;
    // Exact comparison of doubles holds here because every time in the table ends in .25 or .5,
    // which binary represents exactly. A field the message lacks must compare equal to nullopt,
    // not to zero.
    EXPECT_EQ(message->wall_seconds, c.wall) << c.name;
    EXPECT_EQ(message->monotonic_seconds, c.monotonic) << c.name;
    EXPECT_EQ(message->frame, c.frame) << c.name;
  }
}

TEST(CameraMessage, HasNoneWithoutTheCamerasImageOrWhenNotWholeJson) {
  // Several rows contain a complete image for b and are still refused: one lacks the outer closing
  // brace, one has text after the object, and one wraps it in an array. Finding the image is
  // therefore not enough; the whole text has to be checked before a message is returned.
  const char* const cases[] = {
      R"({"images": {"other": "Zm9v"}})",
      R"({"timestamps": {"b": 1.0}})",
      R"({"images": {"b": 12}})",
      R"({"images": {"b": "Zm9v"})",
      R"({"images": {"b": "Zm9v"}} trailing)",
      R"({"images": {"b": "Zm9v})",
      R"([{"images": {"b": "Zm9v"}}])",
      "",
      "not json",
  };
  for (const char* json : cases) EXPECT_FALSE(read_camera_message(json, "b").has_value()) << json;
}

TEST(Base64, DecodesWithOrWithoutPaddingAndRefusesOtherCharacters) {
  // Zm9vYg carries 36 bits without padding: four bytes and four bits left over. A lone Z has only
  // six bits, too few for a byte, and is refused. The row +/8= covers the last two characters of
  // the alphabet, 62 and 63, and gives the bytes fb ff.
  const struct {
    const char* text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},        {"Zg==", true, "f"},      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"}, {"Zm9vYg", true, "foob"}, {"+/8=", true, "\xfb\xff"},
      {"Zm9v!", false, ""},  {"Z", false, ""},         {"Zm 9v", false, ""},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(decode_base64(c.text, out), c.ok) << c.text;
    // The output is compared only after success, so what a refused text leaves in the vector is
    // not pinned.
    if (c.ok) EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace movrek::bridge
