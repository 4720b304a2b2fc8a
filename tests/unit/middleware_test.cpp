// The middleware chain: run order, stopping, Done's place and function identity.
#include "server/middleware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/memory_writer.h"

namespace tarvex::server {
namespace {

// Each run records the names of the steps it reached in this trace.
std::vector<std::string>* trace = nullptr;

// A factory: every closure it makes shares one identity, whatever it captured.
constexpr char kStepTag = 0;
// Makes a step that calls next next_calls times: 0 stops the chain, 2 checks that a repeated call
// has no effect. With write_after it writes its name to the body once those calls have returned.
Middleware step(std::string name, int next_calls = 1, bool write_after = false) {
  return Middleware(
      [name, next_calls, write_after](ResponseWriter& w, Request&, const Next& next) {
        // Recorded before next is called, so the trace shows the order in which steps were
        // entered.
        trace->push_back(name);
        for (int i = 0; i < next_calls; ++i) next();
        if (write_after) w.Write(name);
      },
      &kStepTag);
}

// Given to Middleware as a bare function pointer without a tag, unlike the closures of step().
void plainStep(ResponseWriter&, Request&, const Next& next) {
  trace->push_back("plain");
  next();
}

// One chain to build and what a run must give. len includes the Done that a new chain already
// holds, so it is one more than the steps that were kept: A and B give 3. result is false when a
// step did not continue.
struct ChainCase {
  const char* why;
  std::vector<Middleware> added;
  size_t len;
  bool result;
  std::vector<std::string> ran;
  std::string body;
};

class ChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainTest, RunsStepsInOrderAndReportsWhetherAllContinued) {
  const ChainCase& c = GetParam();
  SCOPED_TRACE(c.why);
  std::vector<std::string> ran;
  // Points at a local, so it is set back to null before the test returns; a step run later would
  // otherwise write to a dead vector.
  trace = &ran;
  MiddlewareLink link = NewMiddlewareLink();
  for (const Middleware& m : c.added) link.Add(m);
  MemoryResponseWriter w;
  Request r;
  // Checked before the run, so it shows what Add kept: adding A, Done and B gives 3, not 4.
  EXPECT_EQ(link.Len(), c.len);
  EXPECT_EQ(link.ServeHTTP(w, r), c.result);
  EXPECT_EQ(ran, c.ran);
  EXPECT_EQ(w.body(), c.body);
  // The writer reports 0 until something is written, and a first Write without a status makes it
  // 200.
  EXPECT_EQ(w.Status(), c.body.empty() ? 0 : 200) << "the chain itself never writes";
  trace = nullptr;
}

// The cases cover adding (null and Done leave the length alone), stopping, repeated calls of next
// and writing. In the stopping cases the steps before the stop stay in the trace and those after
// it are absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChainTest,
    ::testing::Values(
        ChainCase{"a new chain holds Done alone and runs through", {}, 1, true, {}, ""},
        ChainCase{
            "Done and null are never added", {Middleware(&Done), Middleware()}, 1, true, {}, ""},
        ChainCase{"steps run in the order added, before Done",
                  {step("A"), step("B")},
                  3,
                  true,
                  {"A", "B"},
                  ""},
        ChainCase{"a step that does not call next stops the rest",
                  {step("A", 0), step("B")},
                  3,
                  false,
                  {"A"},
                  ""},
        ChainCase{"calling next twice is calling it once",
                  {step("A", 2), step("B")},
                  3,
                  true,
                  {"A", "B"},
                  ""},
        ChainCase{"the same middleware added twice runs twice",
                  {Middleware(&plainStep), Middleware(&plainStep)},
                  3,
                  true,
                  {"plain", "plain"},
                  ""},
        ChainCase{"a step may write and still continue",
                  {step("A", 1, true), step("B")},
                  3,
                  true,
                  {"A", "B"},
                  "A"},
        ChainCase{"a stop in the middle keeps what ran before",
                  {step("A"), step("B", 0), step("C")},
                  4,
                  false,
                  {"A", "B"},
                  ""},
        ChainCase{
            "Done added between steps is screened out",
            {step("A"), Middleware(&Done), step("B")},
            3,
            true,
            {"A", "B"},
            "",
        }),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Equality rests on identity, not on behaviour: step("x") and step("y", 0) act differently yet are
// equal, because they carry the same tag. Null equals null alone, and it is tried on both sides of
// the comparison.
TEST(MiddlewareIdentity, ClosuresOfOneFactoryAreEqualPlainFunctionsOnlyToThemselves) {
  const struct {
    const char* why;
    Middleware a, b;
    bool equal;
  } cases[] = {
      {"two nulls", Middleware(), Middleware(nullptr), true},
      {"null and a function", Middleware(), Middleware(&Done), false},
      {"a function and null", Middleware(&Done), Middleware(), false},
      {"closures of one factory, different captures", step("x"), step("y", 0), true},
      {"a closure and Done", step("x"), Middleware(&Done), false},
      {"Done and itself", Middleware(&Done), Middleware(&Done), true},
      {"two different plain functions", Middleware(&Done), Middleware(&plainStep), false},
      {"a null function pointer is null", Middleware(static_cast<MiddlewareFn>(nullptr)),
       Middleware(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsEqualMiddleware(c.a, c.b), c.equal) << c.why;
  }
}

TEST(MiddlewareChain, RunsAreIndependentOfEachOther) {
  // A stopped run must not leave the chain unable to continue on the next request.
  std::vector<std::string> ran;
  trace = &ran;
  // Captured by reference, so changing it later changes the behaviour of the middleware already in
  // the chain.
  bool stop = true;
  MiddlewareLink link = NewMiddlewareLink();
  link.Add(Middleware(
      [&stop](ResponseWriter&, Request&, const Next& next) {
        if (!stop) next();
      },
      &kStepTag));
  MemoryResponseWriter w;
  Request r;
  // The first run stops at this step; the second uses the same link, writer and request, so only
  // the flag differs.
  EXPECT_FALSE(link.ServeHTTP(w, r));
  stop = false;
  EXPECT_TRUE(link.ServeHTTP(w, r));
  trace = nullptr;
}

}  // namespace
}  // namespace tarvex::server
