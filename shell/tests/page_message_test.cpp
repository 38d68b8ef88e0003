/*
 * Checks the reader of page messages and its limits on nesting and size, first alone and then
 * behind a running window. A complete message over a limit still counts as a call, with its id and
 * command but a refusal in place of its arguments, so the page can be answered. A text that is no
 * proper call gives no value at all.
 */
#include "shell/page_message.hpp"

#include <string>

#include <gtest/gtest.h>

#include "shell/headless.hpp"
#include "testing/temp_home.hpp"

namespace krvn::shell {
namespace {

// `levels` arrays around 1, as page text.
std::string nested(int levels) {
  // nested(2) is "[[1]]". A negative count would turn into a huge length in the cast.
  return std::string(static_cast<std::size_t>(levels), '[') + "1" +
         std::string(static_cast<std::size_t>(levels), ']');
}

std::string call_text(const std::string& args) {
  return R"({"id":7,"cmd":"get_settings","args":)" + args + "}";
}

// The limits stand as plain numbers in these texts while the cases use the constants, so the two
// have to be kept in step.
const std::string kDeepRefusal =
    "invalid args for command get_settings: nested deeper than 127 levels";
const std::string kLargeRefusal =
    "invalid args for command get_settings: the message is larger than 1048576 bytes";

TEST(PageMessage, ReadsCallsAndRefusesDeepOrLargeOnesWithoutReadingTheirArgs) {
  struct Case {
    std::string name;
    std::string text;
    bool is_call;
    std::string refusal;
  };
  // The characters alone use up the whole limit, so the quotes and the call around them push the
  // message over it.
  const std::string big_string = "\"" + std::string(kMaxPageMessageBytes, 'a') + "\"";
  // Size is reported ahead of depth: nested(600000) breaks both limits with its 1200001 bytes and
  // gets the size text. Brackets that never close make the text no call, however deep they go.
  const Case cases[] = {
      {"plain", call_text(R"({"key":[1,{"a":2}]})"), true, ""},
      {"deepest allowed", call_text(nested(kMaxPageMessageDepth)), true, ""},
      {"one level too deep", call_text(nested(kMaxPageMessageDepth + 1)), true, kDeepRefusal},
      {"ten thousand levels", call_text("{\"x\":" + nested(10000) + "}"), true, kDeepRefusal},
      {"deep and not even closed", call_text(std::string(100000, '[')), false, ""},
      {"over the size", call_text("{\"x\":" + big_string + "}"), true, kLargeRefusal},
      {"over the size and deep", call_text(nested(600000)), true, kLargeRefusal},
      {"no args", R"({"id":7,"cmd":"get_settings"})", true, ""},
      {"no id", R"({"cmd":"get_settings","args":{}})", false, ""},
      {"negative id", R"({"id":-1,"cmd":"get_settings","args":{}})", false, ""},
      {"command not a text", R"({"id":1,"cmd":5})", false, ""},
      {"not JSON", "{\"id\":1,", false, ""},
      {"not an object", "[1,2]", false, ""},
  };
  for (const Case& c : cases) {
    auto read = read_page_message(c.text);
    ASSERT_EQ(read.has_value(), c.is_call) << c.name;
    if (!read) continue;
    EXPECT_EQ(read->call_id, 7u) << c.name;
    EXPECT_EQ(read->command, "get_settings") << c.name;
    EXPECT_EQ(read->refusal, c.refusal) << c.name;
    if (!c.refusal.empty()) {
      EXPECT_TRUE(read->args.is_null()) << c.name;
    }
  }

  auto kept = read_page_message(call_text(nested(kMaxPageMessageDepth)));
  ASSERT_TRUE(kept);
  // Arguments at the deepest allowed level come through whole, not cut short.
  EXPECT_EQ(kept->args.dump(), nested(kMaxPageMessageDepth));
}

TEST(PageMessage, TheWindowAnswersARefusedMessageAndGoesOnAnswering) {
  krvn::testing::TempHome home;
  AppContext context;
  context.identifier = "krvn.shell.test";
  context.windows.push_back(WindowConfig{});
  Builder builder;
  builder.invoke_handler([](Invocation call) {
    if (call.command != "echo") return false;
    call.reply.ok(call.args);
    return true;
  });
  auto app = HeadlessApp::start(std::move(builder), std::move(context));
  ASSERT_TRUE(app) << app.error();

  // The same arguments go to a known and an unknown command, to show that the refusal does not
  // depend on the handler.
  const std::string deep = "{\"x\":" + nested(10000) + "}";
  EXPECT_EQ((*app)->invoke_message(R"({"id":1,"cmd":"echo","args":)" + deep + "}"),
            std::unexpected(Json("invalid args for command echo: nested deeper than 127 levels")));
  // Refused before routing: an unknown command gets the same answer, not "not found".
  EXPECT_EQ(
      (*app)->invoke_message(R"({"id":2,"cmd":"nosuch","args":)" + deep + "}"),
      std::unexpected(Json("invalid args for command nosuch: nested deeper than 127 levels")));
  // An ordinary call after two refused ones shows that the window keeps working.
  EXPECT_EQ((*app)->invoke_message(R"({"id":3,"cmd":"echo","args":{"a":[1]}})"),
            Json({{"a", {1}}}));
  // Missing arguments reach the handler as an empty object, which it echoes.
  EXPECT_EQ((*app)->invoke_message(R"({"id":4,"cmd":"echo"})"), Json::object());
  EXPECT_TRUE((*app)->running());
}

}  // namespace
}  // namespace krvn::shell
