/*
 * Checks the launcher's context record, the instance key of a profile and the thread that builds
 * the context. The thread tests pass in a replacement for pthread_create: one notes the requested
 * stack size in g_requested_stack and forwards to the real call, the other refuses, so the failure
 * path runs without exhausting the system's threads.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "core/config.hpp"
#include "core/context.hpp"

namespace krvn {
namespace {

TEST(AppContextRecord, DeclaresTheHiddenUndecoratedTransparentMainWindow) {
  const shell::AppContext context = app_context(embedded_assets());
  EXPECT_EQ(context.identifier, "pro.korvane.launcher");
  EXPECT_EQ(context.product_name, "Korvane Launcher");
  EXPECT_EQ(context.package.version, "0.1.25");
  EXPECT_EQ(context.package.program_name, "krvn-launcher");

  // Fatal, since front() on an empty vector is undefined.
  ASSERT_EQ(context.windows.size(), 1u);
  const shell::WindowConfig& main = context.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Korvane Launcher");
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.min_width, 1280);
  EXPECT_EQ(main.min_height, 800);
  EXPECT_TRUE(main.center);
  EXPECT_FALSE(main.resizable);
  EXPECT_FALSE(main.visible);  // the page shows it
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.transparent);
}

// The raw value passes through parse_profile first: "  qa_2  " is trimmed and adds "-qa_2" to the
// key, while the last case has 17 characters, one more than a profile may have.
TEST(InstanceKey, CarriesTheProfileSoProfilesRunSideBySide) {
  struct Case {
    std::optional<std::string> raw;  // KRVN_PROFILE as set
    std::string key;
  };
  const Case cases[] = {
      {std::nullopt, "pro.korvane.launcher"},
      {"a", "pro.korvane.launcher-a"},
      {"b", "pro.korvane.launcher-b"},
      {"  qa_2  ", "pro.korvane.launcher-qa_2"},
      // Values the profile rule refuses mean no profile, and so the plain key.
      {"", "pro.korvane.launcher"},
      {"a/b", "pro.korvane.launcher"},
      {"seventeen-chars-x", "pro.korvane.launcher"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(instance_key(parse_profile(c.raw)), c.key) << c.raw.value_or("(unset)");
  }
  EXPECT_NE(instance_key(std::string("a")), instance_key(std::string("b")));
}

// The stack size the context thread was asked for, and the thread starts that fail.
std::size_t g_requested_stack = 0;

int recording_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*),
                     void* arg) {
  (void)pthread_attr_getstacksize(attr, &g_requested_stack);
  return pthread_create(thread, attr, body, arg);
}

// Returns the error number itself, as pthread_create does, and leaves the thread handle unset, so
// the caller must not join it.
int refusing_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST(ContextThread, RunsWithAnEightMebibyteStack) {
  // Cleared so that a size left by an earlier call cannot satisfy the check.
  g_requested_stack = 0;
  auto context = build_context_on_big_stack(&recording_create);
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(g_requested_stack, 8u * 1024u * 1024u);
  EXPECT_EQ(context->identifier, "pro.korvane.launcher");
}

TEST(ContextThread, AThreadThatCannotStartEndsTheProgramWith101) {
  auto context = build_context_on_big_stack(&refusing_create);
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error(),
            "unable to create thread with 8MiB stack: Resource temporarily "
            "unavailable");

  ::testing::internal::CaptureStderr();
  // run returns its exit code instead of ending the process, so both the code and the text on
  // stderr can be compared here. The text is the error above plus a newline.
  const int code = run(&refusing_create);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_EQ(err, "unable to create thread with 8MiB stack: Resource temporarily unavailable\n");
}

}  // namespace
}  // namespace krvn
