/*
 * Exercises ScriptEngine through its evaluation entry points: each test makes a fresh engine, runs
 * script sources and checks how results are read as text, number or boolean. Failing sources give
 * empty values and a cleared ok flag while the engine stays usable. Global declarations persist
 * between calls, texts cross between the code page and script strings, and the heap limit and
 * fatal errors are checked. CallWithText is the way to hand text in as a value.
 */
#include "platform/engines/script_engine.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

// EXPECT_NE only records a failure, so the caller still gets whatever Create returned, null
// included.
std::unique_ptr<ScriptEngine> NewEngine(std::size_t heapLimit = ScriptEngine::kDefaultHeapLimit) {
  auto engine = ScriptEngine::Create(heapLimit);
  EXPECT_NE(engine, nullptr);
  return engine;
}

TEST(ScriptEngineTest, ResultsReadAsText) {
  auto engine = NewEngine();
  struct Case {
    Text source;
    Text text;
  };
  // True reads as "-1" and false as "0". Undefined, null and a Symbol read as empty, yet ok stays
  // true. 1/3 keeps thirteen digits, 1e21 switches to exponent form, and objects go through their
  // own toString.
  for (const Case& c : std::vector<Case>{
           {"'abc'", "abc"},
           {"true", "-1"},
           {"false", "0"},
           {"undefined", ""},
           {"null", ""},
           {"1/3", "0.3333333333333"},
           {"-2.5", "-2.5"},
           {"1e21", "1e+21"},
           {"0/0", "NaN"},
           {"-1/0", "-Infinity"},
           {"[1,'a']", "1,a"},
           {"({toString: function () { return 'mine'; }})", "mine"},
           {"var v = 4; v * 2", "8"},
           {"Symbol('s')", ""},
       }) {
    // ok starts false, so the next check proves EvalText sets it on success.
    bool ok = false;
    EXPECT_EQ(engine->EvalText(c.source, &ok), c.text) << c.source;
    EXPECT_TRUE(ok) << c.source;
  }
}

TEST(ScriptEngineTest, ResultsReadAsNumbersAndBooleans) {
  auto engine = NewEngine();
  struct Case {
    Text source;
    double number;
  };
  // Numeric strings parse, while non-numeric strings, null, undefined and objects give 0. True
  // gives -1, matching its text form.
  for (const Case& c : std::vector<Case>{{"2.5", 2.5},
                                         {"'12'", 12},
                                         {"'x'", 0},
                                         {"null", 0},
                                         {"undefined", 0},
                                         {"true", -1},
                                         {"({})", 0}}) {
    EXPECT_EQ(engine->EvalNumber(c.source), c.number) << c.source;
  }
  EXPECT_TRUE(engine->EvalBoolean("1 == 1"));
  EXPECT_FALSE(engine->EvalBoolean("null != null"));
}

TEST(ScriptEngineTest, FailuresGiveEmptyValues) {
  auto engine = NewEngine();
  // A syntax error, an unknown name, a property of null and a thrown value each fail through every
  // entry point.
  for (const Text& source : {Text("(("), Text("missingName"), Text("null.x"), Text("throw 'x'")}) {
    // ok starts true, so each call must clear it.
    bool ok = true;
    EXPECT_EQ(engine->EvalText(source, &ok), "") << source;
    EXPECT_FALSE(ok) << source;
    EXPECT_EQ(engine->EvalNumber(source, &ok), 0) << source;
    EXPECT_FALSE(engine->EvalBoolean(source, &ok)) << source;
    EXPECT_FALSE(engine->Eval(source)) << source;
    EXPECT_FALSE(engine->AddCode(source)) << source;
  }
  // Only reading it as text fails.
  bool ok = true;
  // The object itself evaluates, but its toString throws while the result is turned into text. The
  // next call shows the engine still works afterwards.
  EXPECT_EQ(engine->EvalText("({toString: function () { throw 1; }})", &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_EQ(engine->EvalText("'still here'"), "still here");
}

TEST(ScriptEngineTest, DeclarationsStayGlobal) {
  auto engine = NewEngine();
  // AddCode leaves the function and the variable global, so the Eval below sees both: 2 * 20 + 1 =
  // 41, and more is itself global.
  EXPECT_TRUE(engine->AddCode("function twice(x) { return 2 * x; } var base = 20;"));
  EXPECT_TRUE(engine->Eval("var more = twice(base) + 1"));
  EXPECT_EQ(engine->EvalText("more"), "41");
}

TEST(ScriptEngineTest, HasNoBuiltInJson) {
  auto engine = NewEngine();
  EXPECT_EQ(engine->EvalText("typeof JSON"), "undefined");
  EXPECT_EQ(engine->EvalText("typeof Date.prototype.toJSON"), "undefined");
}

TEST(ScriptEngineTest, TextsCrossExactly) {
  auto engine = NewEngine();
  const Text wide = "\xD6\xD0\xCE\xC4";  // 中文
  // Four code-page bytes go in and come back unchanged. A length of 2 shows they became two script
  // characters.
  EXPECT_EQ(engine->EvalText("'" + wide + "'"), wide);
  EXPECT_EQ(engine->EvalText("'" + wide + "'.length"), "2");
  EXPECT_EQ(engine->EvalText("'\\u4e2d'"), "\xD6\xD0");
  // Outside the code page: the stand-in character (Windows: one for each
  // half of a surrogate pair).
#ifdef _WIN32
  EXPECT_EQ(engine->EvalText("'\\u0e01\\ud83d\\ude00'"), "???");
#else
  EXPECT_EQ(engine->EvalText("'\\u0e01\\ud83d\\ude00'"), "??");
#endif
}

TEST(ScriptEngineTest, CallWithTextPassesDataNotCode) {
  auto engine = NewEngine();
  const Text argument = "1+1'\"\\\n\xD6\xD0";
  // got and kind are assigned without var, so they become globals that the following EvalText
  // calls can read.
  EXPECT_TRUE(engine->CallWithText("(function (t) { got = t; kind = typeof t; })", argument));
  EXPECT_EQ(engine->EvalText("got"), argument);
  EXPECT_EQ(engine->EvalText("kind"), "string");
  EXPECT_EQ(engine->EvalText("got.length"), "8");
  // A thrown value and a callee that is not a function both make CallWithText return false.
  EXPECT_FALSE(engine->CallWithText("(function (t) { throw t; })", "x"));
  EXPECT_FALSE(engine->CallWithText("42", "x"));
}

TEST(ScriptEngineTest, RunningOutOfHeapFailsTheEvaluationOnly) {
  // 8 << 20 = 8,388,608 bytes.
  constexpr std::size_t kLimit = std::size_t{8} << 20;
  auto engine = NewEngine(kLimit);
  // Doubling s exhausts the heap. Only this Eval fails, heap use stays within the limit, and
  // dropping s lets later calls run.
  EXPECT_FALSE(engine->Eval("var s = 'x'; while (true) s += s;"));
  EXPECT_LE(engine->HeapInUse(), kLimit);
  EXPECT_TRUE(engine->Eval("s = null"));
  EXPECT_EQ(engine->EvalText("1 + 1"), "2");
  // The same exhaustion inside a called function fails only that call.
  EXPECT_FALSE(engine->CallWithText("(function (t) { var a = []; for (;;) a.push(t + a.length); })", "y"));
  EXPECT_EQ(engine->EvalText("'ok'"), "ok");
}

// A 1024-byte limit is too small for an engine, so Create returns null.
TEST(ScriptEngineTest, TooSmallAHeapMakesNoEngine) { EXPECT_EQ(ScriptEngine::Create(1024), nullptr); }

TEST(ScriptEngineTest, FatalErrorLeavesTheProcessAndDropsTheEngine) {
  auto engine = NewEngine();
  // Joining 1000 empty slots with 'x' gives 999 x's, so some heap is in use before the fatal
  // error.
  EXPECT_TRUE(engine->Eval("var big = new Array(1000).join('x')"));
  EXPECT_GT(engine->HeapInUse(), 0u);
  // After the fatal error the engine reports unusable, holds no heap, and every later call fails.
  engine->RaiseFatalErrorForTesting();
  EXPECT_FALSE(engine->IsUsable());
  EXPECT_EQ(engine->HeapInUse(), 0u);
  bool ok = true;
  EXPECT_EQ(engine->EvalText("1", &ok), "");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(engine->CallWithText("(function (t) {})", "x"));
  // Other engines are untouched.
  EXPECT_EQ(NewEngine()->EvalText("1 + 2"), "3");
}

}  // namespace
}  // namespace qm
