/*
 * These tests feed MessageReader from memory and from pipes, and check that the same messages come
 * out however the bytes are divided. The rest compares ParseJson with the library's own parser,
 * checks that failures leave the target alone, and sends a message with invalid UTF-8 through
 * AppendMessage and back. Drain is the shared helper that empties a reader.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Framing.h"

namespace devtools {
namespace {

using json = nlohmann::json;

// Copies each message into a string, because the views would not outlive the next Append.
std::vector<std::string> Drain(MessageReader& reader) {
  std::vector<std::string> out;
  std::string_view text;
  while (reader.Next(&text)) out.emplace_back(text);
  return out;
}

TEST(MessageReader, CutsAtEveryPossibleSplit) {
  // Several messages, an empty one between them, fed in two pieces split at
  // every byte and in one piece per byte: the messages come out the same.
  static const char kStream[] = "{\"a\":1}\0{\"b\":\"x\\u0000y\"}\0\0{\"c\":[1,2]}\0";
  const std::string stream(kStream, sizeof kStream - 1);
  const std::vector<std::string> expected = {"{\"a\":1}", "{\"b\":\"x\\u0000y\"}", "{\"c\":[1,2]}"};
  // Both ends are included, so an Append of zero bytes is covered as well.
  for (size_t split = 0; split <= stream.size(); ++split) {
    MessageReader reader;
    reader.Append(stream.data(), split);
    auto got = Drain(reader);
    reader.Append(stream.data() + split, stream.size() - split);
    for (auto& m : Drain(reader)) got.push_back(m);
    EXPECT_EQ(got, expected) << "split at " << split;
    EXPECT_EQ(reader.Buffered(), 0u);
  }
  MessageReader bytewise;
  std::vector<std::string> got;
  for (char c : stream) {
    bytewise.Append(&c, 1);
    for (auto& m : Drain(bytewise)) got.push_back(m);
  }
  EXPECT_EQ(got, expected);
}

TEST(MessageReader, KeepsAnUnfinishedTail) {
  MessageReader reader;
  // The 12 bytes are a 7-byte message, its NUL and 4 bytes of the next one, which must stay
  // buffered without being handed out.
  reader.Append("{\"a\":1}\0{\"b\"", 12);
  EXPECT_EQ(Drain(reader), std::vector<std::string>{"{\"a\":1}"});
  EXPECT_EQ(reader.Buffered(), 4u);
  EXPECT_TRUE(Drain(reader).empty());
}

// Walks through the results in order: an empty pipe gives kAgain, written bytes kData, a closed
// write end kEnd, and a closed read end kError.
TEST(MessageReader, ReadsFromADescriptorUntilItEnds) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  MessageReader reader;
  EXPECT_EQ(reader.ReadFrom(fds[0]), MessageReader::Status::kAgain);
  ASSERT_EQ(write(fds[1], "{}\0[]\0", 6), 6);
  EXPECT_EQ(reader.ReadFrom(fds[0]), MessageReader::Status::kData);
  EXPECT_EQ(Drain(reader), (std::vector<std::string>{"{}", "[]"}));
  close(fds[1]);
  EXPECT_EQ(reader.ReadFrom(fds[0]), MessageReader::Status::kEnd);
  close(fds[0]);
  EXPECT_EQ(reader.ReadFrom(fds[0]), MessageReader::Status::kError);
}

TEST(MessageReader, HugeMessageArrivingInPieces) {
  // 12 MB of string, written by a thread through a pipe the way the browser
  // sends it, followed by a small message in the same stream.
  const size_t size = 12u << 20;
  std::string payload = "{\"id\":1,\"result\":{\"value\":\"" + std::string(size, 'x') + "\"}}";
  payload.push_back('\0');
  payload += std::string("{\"id\":2}\0", 9);
  int fds[2];
  // This pipe blocks, so the loop below never sees kAgain and ends when the writer closes its end.
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (size_t done = 0; done < payload.size();) {
      ssize_t n = write(fds[1], payload.data() + done, std::min<size_t>(payload.size() - done, 100000));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  MessageReader reader;
  std::vector<json> messages;
  for (;;) {
    auto status = reader.ReadFrom(fds[0]);
    std::string_view text;
    // Messages are drained before the status is checked, so nothing already buffered is lost when
    // the stream ends.
    while (reader.Next(&text)) {
      json m;
      ASSERT_TRUE(ParseJson(text, &m));
      messages.push_back(std::move(m));
    }
    if (status != MessageReader::Status::kData) break;
  }
  writer.join();
  close(fds[0]);
  ASSERT_EQ(messages.size(), 2u);
  const auto& value = messages[0]["result"]["value"].get_ref<const std::string&>();
  EXPECT_EQ(value.size(), size);
  EXPECT_EQ(value.find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(messages[1]["id"], 2);
}

TEST(ParseJson, AgreesWithTheLibraryOnValidText) {
  for (const char* text : {
           "{}",
           "[]",
           "null",
           "\"plain\"",
           "{\"id\":3,\"result\":{\"a\":[1,-2,3.5,true,false,null,{\"b\":[[],[{}]]}],\"c\":\"\"}}",
           "{\"s\":\"\\u00e9\\u4e2d\\ud83d\\ude00 \\\"q\\\" \\\\ \\n\"}",
           "{\"dup\":1,\"dup\":2}",
           "  {\"big\":18446744073709551615,\"neg\":-9223372036854775808,\"f\":1e300}  ",
           "[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]",
       }) {
    json got;
    EXPECT_TRUE(ParseJson(text, &got)) << text;
    // Comparing with json::parse also settles the less obvious cases, such as a repeated key or
    // integers at the 64-bit limits.
    EXPECT_EQ(got, json::parse(text)) << text;
  }
}

TEST(ParseJson, RejectsMalformedTextWithoutThrowing) {
  for (const char* text :
       {"", "{", "{\"a\":}", "{} {}", "[1,]", "\"\\ud800\"", "{\"a\":1}x", "nul", "\"\xff\""}) {
    // A recognisable starting value shows that a failed parse writes nothing, not even a partial
    // document.
    json got = "untouched";
    EXPECT_FALSE(ParseJson(text, &got)) << text;
    EXPECT_EQ(got, "untouched") << text;
  }
}

TEST(AppendMessage, EndsWithNulAndSurvivesInvalidUtf8) {
  std::string out;
  AppendMessage({{"s", "a\xff"}}, &out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\0');
  json back;
  // The final NUL belongs to the framing, not to the JSON, so it is cut off before parsing.
  EXPECT_TRUE(ParseJson(std::string_view(out.data(), out.size() - 1), &back));
  // The single invalid byte comes back as U+FFFD, which is three bytes in UTF-8.
  EXPECT_EQ(back["s"], "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace devtools
