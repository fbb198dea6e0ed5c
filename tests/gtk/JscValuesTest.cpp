/*
 * Checks the conversion between JavaScriptCore values and the host's JSON values in both
 * directions, using bare script contexts without a web view. Values coming in are made by
 * evaluating a script and converting its result; values going out are converted, stored in a
 * global variable and judged by a second script. Refusals surface as std::runtime_error, so the
 * tests pair accepted input with near neighbours that must throw. Two smaller groups cover the
 * packing of script arguments into one JSON text and the format of the test result line.
 */
#include "platform/gtk/JscValues.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/GLibPtr.h"
#include "platform/gtk/WebKitQuirks.h"
#include "shell/TestHooks.h"

namespace morvane::gtk {
namespace {

// GoogleTest builds a new fixture for each test, so globals set by one test are not seen by the
// next.
class JscValues : public ::testing::Test {
protected:
    GObjectPtr<JSCContext> context = GObjectPtr<JSCContext>::adopt(jsc_context_new());

    // The length -1 means the script ends at its first NUL, so a test that needs a NUL writes it
    // as a JavaScript escape. An exception from the conversion passes through to the caller's
    // EXPECT_THROW.
    Value fromScript(const std::string& script) {
        auto value = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context.get(), script.c_str(), -1));
        return valueFromJsc(value.get());
    }
    // Converts value into the context and checks there with a script that it equals expected.
    bool scriptAgrees(Value value, const std::string& check) {
        auto converted = GObjectPtr<JSCValue>::adopt(jscFromValue(context.get(), std::move(value)));
        // The check script finds the value as the global v; each call replaces the one before.
        jsc_context_set_value(context.get(), "v", converted.get());
        auto result = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context.get(), check.c_str(), -1));
        return jsc_value_to_boolean(result.get());
    }
};

TEST_F(JscValues, FromScriptKeepsEveryKind) {
    struct Case {
        const char* script;
        Value expected;
    };
    const Case cases[] = {
        {"'plain'", "plain"},
        {"'é中😀'", "é中😀"},
        {"'a\\u0000b'", std::string("a\0b", 3)},
        {"42", 42},
        {"-7", -7},
        {"2 ** 53", 9007199254740992LL},
        {"2 ** 53 + 2", 9007199254740994.0},
        {"1.5", 1.5},
        {"true", true},
        {"false", false},
        {"null", nullptr},
        {"undefined", nullptr},
        {"[1, 'x', [true, null]]", Value::array({1, "x", Value::array({true, nullptr})})},
        {"({op: 'stat', path: 'games/a.json', n: {deep: [1]}})",
         Value{{"op", "stat"}, {"path", "games/a.json"}, {"n", {{"deep", {1}}}}}},
        {"({})", Value::object()},
        {"[]", Value::array()},
    };
    for (const Case& c : cases) {
        Value got = fromScript(c.script);
        EXPECT_EQ(got, c.expected) << c.script << " gave " << got.dump();
        // Equality alone is too weak, because the JSON library compares numbers across types: 42
        // equals 42.0. The type check pins 2 ** 53 as an integer and 2 ** 53 + 2 as a double.
        EXPECT_EQ(got.type(), c.expected.type()) << c.script;
    }
}

TEST_F(JscValues, CyclicValueIsRefused) {
    EXPECT_THROW(fromScript("(() => { const a = {}; a.self = a; return a; })()"), std::runtime_error);
}

TEST_F(JscValues, TextThatIsNotWellFormedUtf16IsRefusedWherever) {
    // JavaScriptCore's UTF-8 conversion stops at a lone surrogate: "w\ud800x" would arrive
    // as "w". Every such text refuses the whole value.
    const char* const refused[] = {
        "'\\ud800'",
        "'w\\ud800x.json'",
        "'games/' + '\\ud83c\\udfc6 Cup final'.slice(1)",  // a title cut inside an emoji
        "'ab\\udc00'",                                        // a lone low surrogate
        "'QUJD\\ud800QUJD'",
        "({op: 'remove', path: 'games/\\udfc6', recursive: true})",
        "({op: 'stat', nested: {list: ['ok', ['deep\\ud800']]}})",
        "({op: 'stat', ['key\\ud800']: 1})",
        "[1, 2, 'x\\udbff']",
    };
    for (const char* script : refused) EXPECT_THROW(fromScript(script), std::runtime_error) << script;
    // Surrogates in pairs are ordinary text.
    EXPECT_EQ(fromScript("'\\ud83c\\udfc6 Cup'"), Value("\xF0\x9F\x8F\x86 Cup"));
    // Object keys pass or fail by the same rule as string values.
    EXPECT_EQ(fromScript("({'\\ud83c\\udfc6': 1})"), Value({{"\xF0\x9F\x8F\x86", 1}}));
}

TEST_F(JscValues, TextCheckHoldsWhenValuesComeFromSeveralContextsInTurn) {
    // The check is set up once per context; values of a page that was reloaded (a new
    // context) and of the old one, alternating, are each checked in their own context,
    // also where a page has taken away the check's built-in helper.
    GObjectPtr<JSCContext> other = GObjectPtr<JSCContext>::adopt(jsc_context_new());
    // Must run before the first value of this context is converted, so that the check is set up
    // there without the helper.
    GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(other.get(), "delete String.prototype.isWellFormed", -1));
    auto evaluate = [](JSCContext* in, const char* script) {
        auto value = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(in, script, -1));
        return valueFromJsc(value.get());
    };
    // The first round meets both contexts fresh; the later ones come back to each after the other
    // was used.
    for (int round = 0; round < 3; ++round) {
        for (JSCContext* in : {context.get(), other.get()}) {
            EXPECT_EQ(evaluate(in, "({op: 'stat', path: 'a\u00e9'})"), Value({{"op", "stat"}, {"path", "a\xC3\xA9"}}));
            EXPECT_THROW(evaluate(in, "'w\\ud800x'"), std::runtime_error);
            EXPECT_THROW(evaluate(in, "({['k\\udc00']: 1})"), std::runtime_error);
        }
    }
}

TEST_F(JscValues, LargeAndSparseValuesAreRefusedBeforeTheyAreWalked) {
    // Taken from the constant so that the two boundary cases move with it. The array counts as a
    // value too: limit - 1 elements make exactly the limit, and limit elements exceed it by one.
    // The shared array counts at every place it appears: 1 + 1000 + 1000 * 1000 = 1001001.
    const std::string limit = std::to_string(kMaxRequestValues);
    struct Case {
        std::string script;
        bool accepted;
    };
    const Case cases[] = {
        // Ten million holes cost nothing to make: refused by their length alone.
        {"(() => { const a = []; a.length = 1e7; return {op: 'stat', x: a}; })()", false},
        {"(() => { const a = []; a.length = 2 ** 32 - 1; return a; })()", false},
        // One array shared a thousand times holds a million values.
        {"(() => { const a = new Array(1000).fill(0); return new Array(1000).fill(a); })()", false},
        {"new Array(" + limit + ").fill(0)", false},  // with the array itself, one value too many
        {"new Array(" + limit + " - 1).fill(0)", true},
        {"(() => { const a = []; a.length = 3; a[1] = 'x'; return a; })()", true},
    };
    for (const Case& c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(fromScript(c.script)) << c.script;
        } else {
            EXPECT_THROW(fromScript(c.script), std::runtime_error) << c.script;
        }
    }
    // Holes become null instead of being skipped, so 'x' keeps its index 1.
    EXPECT_EQ(fromScript("(() => { const a = []; a.length = 3; a[1] = 'x'; return a; })()"),
              Value::array({nullptr, "x", nullptr}));
}

TEST_F(JscValues, ToScriptKeepsEveryKind) {
    EXPECT_TRUE(scriptAgrees("é中😀", "v === 'é中😀'"));
    // The explicit length 3 keeps the NUL and the b; a plain literal would end after the a.
    EXPECT_TRUE(scriptAgrees(std::string("a\0b", 3), "v === 'a\\u0000b'"));
    EXPECT_TRUE(scriptAgrees(9007199254740992LL, "v === 2 ** 53"));
    EXPECT_TRUE(scriptAgrees(-0.25, "v === -0.25"));
    EXPECT_TRUE(scriptAgrees(true, "v === true"));
    EXPECT_TRUE(scriptAgrees(nullptr, "v === null"));
    EXPECT_TRUE(scriptAgrees(Value::array({"a", 1, false}), "Array.isArray(v) && JSON.stringify(v) === '[\"a\",1,false]'"));
    EXPECT_TRUE(scriptAgrees(Value{{"kind", "file"}, {"size", 12}}, "v.kind === 'file' && v.size === 12"));
    // Both arrays are spelled out because the JSON library reads a braced list of pairs that start
    // with a string as an object.
    EXPECT_TRUE(scriptAgrees(Value::array({Value::array({"x", "directory"})}), "v[0][1] === 'directory'"));
}

TEST_F(JscValues, LargeStringArrivesWhole) {
    std::string big(10 * 1024 * 1024, 'A');
    // One odd character at a known index shows a shift or a lost piece that the length alone could
    // miss.
    big[12345] = 'z';
    EXPECT_TRUE(scriptAgrees(std::move(big), "v.length === 10485760 && v[12345] === 'z' && v[12346] === 'A'"));
}

TEST(WebKitQuirks, PackedArgumentsBecomeVariables) {
    auto context = GObjectPtr<JSCContext>::adopt(jsc_context_new());
    webkit_quirks::PackedCall packed = webkit_quirks::packArguments(
        "return JSON.stringify([cmd, n]);",
        Value::object_t{{"cmd", Value{{"play", true}, {"list", {1, nullptr}}}}, {"n", 3}});
    auto json = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context.get(), packed.argumentsJSON.c_str()));
    // The packed body reads its arguments from this variable, so it has to be set before the
    // script runs.
    jsc_context_set_value(context.get(), webkit_quirks::kArgumentsVariable, json.get());
    // The body contains a return statement, which is only legal inside a function.
    std::string script = "(function() {" + packed.body + "})()";
    auto result = GObjectPtr<JSCValue>::adopt(jsc_context_evaluate(context.get(), script.c_str(), -1));
    GCharPtr text(jsc_value_to_string(result.get()));
    // The keys come out sorted, list before play, although they were given the other way round.
    EXPECT_STREQ(text.get(), "[{\"list\":[1,null],\"play\":true},3]");
    // A name with a space cannot be a JavaScript variable, so packing throws.
    EXPECT_THROW(webkit_quirks::packArguments("", Value::object_t{{"a b", 1}}), std::invalid_argument);
}

TEST(TestHooks, ResultLineIsOneLine) {
    EXPECT_EQ(testResultLine({true, "42"}), "TEST RESULT: 42\n");
    EXPECT_EQ(testResultLine({false, "TypeError: x is undefined"}), "TEST ERROR: TypeError: x is undefined\n");
    // Line breaks inside the text are written as backslash escapes, leaving the final newline as
    // the only real one.
    EXPECT_EQ(testResultLine({true, "a\nb\r"}), "TEST RESULT: a\\nb\\r\n");
}

}  // namespace
}  // namespace morvane::gtk
