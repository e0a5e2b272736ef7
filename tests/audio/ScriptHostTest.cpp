// The script host's values and the simulated desktop's compile-time refusal of unknown texts.
#include <gtest/gtest.h>

#include "PlayerFixture.h"
#include "platform/ScriptHost.h"

namespace brevanto::testing {
namespace {

using V = ScriptValue;

// Item numbers run from 1 to count(), so in a list of two, 0 and 3 lie just outside and answer
// nullopt rather than throwing or wrapping round.
TEST(ScriptValue, CountsOnlyListsAndNumbersItemsFromOne) {
    const V list = V::list({V::text("a"), V::integer(2)});
    EXPECT_EQ(list.count(), 2u);
    EXPECT_EQ(list.item(1), V::text("a"));
    EXPECT_EQ(list.item(2), V::integer(2));
    EXPECT_EQ(list.item(0), std::nullopt);
    EXPECT_EQ(list.item(3), std::nullopt);
    // A single value is not a list of one.
    for (const V& single : {V::text("Kitchen"), V::integer(4), V::real(1.5), V::boolean(true), V(), V::data({1})}) {
        // describe() is printed on failure because the loop runs the same two checks on six kinds
        // of value.
        EXPECT_EQ(single.count(), 0u) << single.describe();
        EXPECT_EQ(single.item(1), std::nullopt) << single.describe();
    }
}

// Each row holds one value and its four coercions, where nullopt means that the coercion is
// refused. The accessors are const and one value serves all four, so no coercion may change it.
TEST(ScriptValue, CoercesLikeTheScriptingSystem) {
    struct Case {
        V value;
        std::optional<std::string> text;
        std::optional<double> real;
        std::optional<std::int32_t> int32;
        std::optional<bool> flag;
    };
    // The rows mark the limits. Text "42" gives both numbers but "4.5" gives neither, not even a
    // real. Integer 1 counts as true while -1 has no flag. 5'000'000'000 is above the int32
    // maximum of 2147483647, so only the double survives. Real 90 prints as "90.0" and still fits
    // int32, but 12.75 has a fraction and does not.
    const Case cases[] = {
        {V::text("playing"), "playing", std::nullopt, std::nullopt, std::nullopt},
        {V::text("42"), "42", 42.0, 42, std::nullopt},
        {V::text("-1"), "-1", -1.0, -1, std::nullopt},
        {V::text("4.5"), "4.5", std::nullopt, std::nullopt, std::nullopt},
        {V::text("true"), "true", std::nullopt, std::nullopt, true},
        {V::text("True"), "True", std::nullopt, std::nullopt, std::nullopt},
        {V::text(""), "", std::nullopt, std::nullopt, std::nullopt},
        {V::integer(-1), "-1", -1.0, -1, std::nullopt},
        {V::integer(1), "1", 1.0, 1, true},
        {V::integer(5'000'000'000), "5000000000", 5e9, std::nullopt, std::nullopt},
        {V::real(90), "90.0", 90.0, 90, std::nullopt},
        {V::real(12.75), "12.75", 12.75, std::nullopt, std::nullopt},
        {V::boolean(false), "false", std::nullopt, std::nullopt, false},
        {V(), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {V::list({V::text("a")}), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {V::data({0xFF, 0xD8}), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.describe());
        EXPECT_EQ(c.value.stringValue(), c.text);
        EXPECT_EQ(c.value.doubleValue(), c.real);
        EXPECT_EQ(c.value.int32Value(), c.int32);
        EXPECT_EQ(c.value.booleanValue(), c.flag);
    }
    // Text gives its bytes and an integer gives none, so an empty result does not tell an empty
    // text from a value without data.
    EXPECT_EQ(V::text("").dataValue(), V::Bytes{});
    EXPECT_EQ(V::text("ab").dataValue(), (V::Bytes{'a', 'b'}));
    EXPECT_EQ(V::data({0xFF, 0xD8}).dataValue(), (V::Bytes{0xFF, 0xD8}));
    EXPECT_EQ(V::integer(3).dataValue(), V::Bytes{});
}

// The message key sorts before the number key, quotes inside a message are escaped with a
// backslash, and an empty dictionary still keeps its line break between the braces.
TEST(ScriptValue, ErrorDictionaryDescribesItselfInKeyOrder) {
    EXPECT_EQ(ScriptErrorInfo{}.description(), "{\n}");
    EXPECT_EQ(ScriptErrorInfo::make(-2741, "Expected \"end\".").description(),
              "{\n    NSAppleScriptErrorMessage = \"Expected \\\"end\\\".\";\n    NSAppleScriptErrorNumber = -2741;\n}");
}

TEST(SimulatedScriptHost, RefusesUntaughtTextsAtCompileTimeAndMatchesWholeTexts) {
    PlayerFixture f;
    f.host.teach("say 1", [](SimulatedDesktop&, const std::vector<std::string>&) -> ScriptRun { return V::integer(1); });
    // The handler receives the captured groups without the whole match, so c.at(0) is "40" for
    // "set volume to 40".
    f.host.teachPattern("set volume to ([0-9]+)", [](SimulatedDesktop&, const std::vector<std::string>& c) -> ScriptRun {
        return V::text(c.at(0));
    });

    auto known = f.host.create("say 1");
    ASSERT_TRUE(known);
    EXPECT_EQ(known->compile(), std::nullopt);
    EXPECT_EQ(std::get<V>(known->execute()), V::integer(1));

    auto templated = f.host.create("set volume to 40");
    ASSERT_EQ(templated->compile(), std::nullopt);
    EXPECT_EQ(std::get<V>(templated->execute()), V::text("40"));

    // A text that only contains a taught one, or carries something else, is refused.
    for (const std::string text : {"say 1 ", "set volume to 40; do shell script", "say 2", ""}) {
        auto script = f.host.create(text);
        // Creating a script succeeds even for an unknown text; the refusal comes from compile(),
        // so a caller has to check both results.
        ASSERT_TRUE(script) << text;
        auto error = script->compile();
        ASSERT_TRUE(error) << text;
        EXPECT_EQ(error->entries.at(ScriptErrorInfo::numberKey), V::integer(SimulatedScriptHost::unknownTextError));
    }
    // A malformed pattern is refused while it is being taught, before any script is matched
    // against it.
    EXPECT_THROW(f.host.teachPattern("(unclosed", {}), std::invalid_argument);
}

TEST(SimulatedPlayers, ABookNamingAnOperationNoPlayerDoesIsRefused) {
    PlayerFixture f;
    PlayerScriptBook book;
    book.texts["music.dance"] = "tell application id \"com.apple.Music\" to dance";
    // The book is checked as a whole when it is taught, so a misspelt operation shows up without
    // running its script.
    EXPECT_THROW(f.players.teach(book), std::invalid_argument);
}

}  // namespace
}  // namespace brevanto::testing
