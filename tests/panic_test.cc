#include "panic.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace folvane {

// Deep enough that the trace must be cut. Outside the unnamed namespace, so
// that its frames read "folvane::panicAtDepth".
[[gnu::noinline]] void panicAtDepth(int depth);
void panicAtDepth(int depth) {
  if (depth < 0) return;
  if (depth == 0) Panic("deep");
  panicAtDepth(depth - 1);
  asm volatile("");  // Not a tail call: each level keeps its frame.
}

namespace {

TEST(FrameNameTest, KeepsTheQualifiedNameOnly) {
  static const struct {
    const char* demangled;
    const char* name;
  } cases[] = {
      {"folvane::Main(int, char**)", "folvane::Main"},
      {"folvane::GetBooks(folvane::FolvaneApi, long, long)", "folvane::GetBooks"},
      // A template function: its return type and template arguments go.
      {"std::map<long, folvane::Book, std::less<long>, std::allocator<std::pair<long const, "
       "folvane::Book> > > folvane::collect<folvane::Book>(std::function<std::vector<"
       "folvane::Book, std::allocator<folvane::Book> > (long, long)> const&)",
       "folvane::collect"},
      {"std::thread::_State_impl<std::thread::_Invoker<std::tuple<void (*)(int), int> > "
       ">::_M_run()",
       "std::thread::_State_impl::_M_run"},
      {"folvane::http::Client::send() const", "folvane::http::Client::send"},
      {"folvane::(anonymous namespace)::readAll(int)", "folvane::(anonymous namespace)::readAll"},
      {"folvane::quoted[abi:cxx11](std::basic_string_view<char, std::char_traits<char> >)",
       "folvane::quoted"},
      // A lambda is named inside the function that holds it.
      {"folvane::exportPages(folvane::FolvaneApi const&)::{lambda()#1}::operator()() const",
       "folvane::exportPages::{lambda#1}::operator()"},
      {"bool folvane::operator<(folvane::Book const&, folvane::Book const&)", "folvane::operator<"},
      {"std::ostream& std::operator<< <char>(std::ostream&, char const*)", "std::operator<<"},
      // No signature at all: a plain C symbol, or something it cannot read.
      {"__libc_start_main", "__libc_start_main"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frameName(c.demangled), c.name) << c.demangled;
  }
}

TEST(PanicDeathTest, PrintsTheMessageThenAtMostTwentyShortFrames) {
  // Forked without a new exec: the test binary may run under an emulator,
  // which a re-exec would leave.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The message line, the empty line, then exactly 20 lines of two spaces and
  // the name without a parameter list, and " (file:line)" where it is known.
  EXPECT_EXIT(panicAtDepth(40), testing::ExitedWithCode(2),
              "^panic: deep\n\n(  folvane::panicAtDepth( \\([^ ()\n]+(:[0-9]+)?\\))?\n){20}$");
}

TEST(PanicDeathTest, TellsTheCallingThreadsInnermostContext) {
  GTEST_FLAG_SET(death_test_style, "fast");
  auto nested = [] {
    ScopedPanicContext outer([] { return std::string("outer"); });
    {
      ScopedPanicContext inner([] { return std::string("request: GET \"http://h/x\""); });
    }
    ScopedPanicContext inner([] { return std::string("request: GET \"http://h/y\", status 500"); });
    Panic("failed");
  };
  EXPECT_EXIT(nested(), testing::ExitedWithCode(2),
              "^panic: failed\n\nrequest: GET \"http://h/y\", status 500\n  ");

  // Another thread's abort does not show the context of this one.
  auto otherThread = [] {
    ScopedPanicContext context([] { return std::string("request: GET \"http://h/x\""); });
    std::thread([] { Panic("write failed"); }).join();
  };
  EXPECT_EXIT(otherThread(), testing::ExitedWithCode(2), "^panic: write failed\n\n  ");

  // Gone with its scope, and an empty line is left out.
  auto afterScope = [] {
    {
      ScopedPanicContext context([] { return std::string("request: GET \"http://h/x\""); });
    }
    ScopedPanicContext empty([] { return std::string(); });
    Panic("later");
  };
  EXPECT_EXIT(afterScope(), testing::ExitedWithCode(2), "^panic: later\n\n  ");
}

// Without the trace: the message and the context line, and nothing after them.
TEST(PanicDeathTest, OmitsTheTraceWhenAsked) {
  GTEST_FLAG_SET(death_test_style, "fast");
  auto withContext = [] {
    OmitPanicTrace();
    ScopedPanicContext context([] { return std::string("request: GET \"http://h/x\""); });
    Panic("failed");
  };
  EXPECT_EXIT(withContext(), testing::ExitedWithCode(2),
              "^panic: failed\nrequest: GET \"http://h/x\"\n$");
  auto without = [] {
    OmitPanicTrace();
    Panic("alone");
  };
  EXPECT_EXIT(without(), testing::ExitedWithCode(2), "^panic: alone\n$");
}

}  // namespace
}  // namespace folvane
