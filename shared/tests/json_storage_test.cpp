// How values keep their children: the compact containers, values handed
// their own parts, and values read from text that are changed afterwards.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shared/json.h"

namespace {

JsonVector<std::string> Numbered(size_t n) {
    JsonVector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back("item " + std::to_string(i) + std::string(i % 20, 'x'));
    return v;
}

std::vector<std::string> NumberedVector(size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back("item " + std::to_string(i) + std::string(i % 20, 'x'));
    return v;
}

// Sizes around each growth step and around the exact size the reader gives.
TEST(JsonStorage, ContainersGrowCopyAndMoveAtEverySize) {
    for (size_t n : {0u, 1u, 3u, 4u, 5u, 8u, 9u, 16u, 17u, 64u, 65u}) {
        JsonVector<std::string> v = Numbered(n);
        ASSERT_EQ(v.size(), n);
        EXPECT_EQ(v.empty(), n == 0);
        EXPECT_TRUE(v == NumberedVector(n)) << n;
        EXPECT_EQ(std::vector<std::string>(v.begin(), v.end()), NumberedVector(n));

        JsonVector<std::string> copy = v;
        EXPECT_TRUE(copy == v);
        EXPECT_EQ(copy.capacity(), n);  // a copy is exactly sized
        copy.push_back("more");         // and grows from there
        EXPECT_EQ(copy.size(), n + 1);
        EXPECT_EQ(copy.back(), "more");
        EXPECT_TRUE(v == NumberedVector(n));  // the original is apart

        JsonVector<std::string> moved = std::move(copy);
        EXPECT_EQ(moved.size(), n + 1);
        copy = moved;  // a moved-from container takes a new value
        EXPECT_TRUE(copy == moved);

        v.reserve(n + 10);
        EXPECT_GE(v.capacity(), n + 10);
        EXPECT_TRUE(v == NumberedVector(n));
        v.clear();
        EXPECT_TRUE(v.empty());
        v.push_back("again");
        EXPECT_EQ(v.size(), 1u);
    }
}

// An item appended from the container itself survives the move to a larger
// block, whether the container is full or not.
TEST(JsonStorage, AppendingAnItemOfTheSameContainer) {
    for (size_t n : {1u, 3u, 4u, 7u, 8u}) {
        JsonVector<std::string> v = Numbered(n);
        v.push_back(v[0]);
        v.emplace_back(v[n - 1]);
        ASSERT_EQ(v.size(), n + 2);
        EXPECT_EQ(v[n], "item 0");
        EXPECT_EQ(v[n + 1], NumberedVector(n)[n - 1]);
    }
}

TEST(JsonStorage, ErasingAndPopping) {
    struct Case {
        size_t first, last;
        std::vector<std::string> left;
    } cases[] = {
        {0, 0, {"a", "b", "c", "d"}}, {0, 1, {"b", "c", "d"}}, {1, 3, {"a", "d"}},
        {3, 4, {"a", "b", "c"}},      {0, 4, {}},
    };
    for (const auto& c : cases) {
        JsonVector<std::string> v{"a", "b", "c", "d"};
        auto at = v.erase(v.begin() + c.first, v.begin() + c.last);
        EXPECT_EQ(at, v.begin() + c.first);
        EXPECT_TRUE(v == c.left) << c.first << "-" << c.last;
    }
    JsonVector<std::string> v{"a", "b", "c"};
    v.erase(v.begin() + 1);
    v.pop_back();
    EXPECT_TRUE(v == std::vector<std::string>{"a"});
    JsonVector<std::string> other{"x", "y"};
    v.swap(other);
    EXPECT_TRUE(v == std::vector<std::string>({"x", "y"}));
    EXPECT_TRUE(other == std::vector<std::string>{"a"});
}

// A value given one of its own parts takes it whole; what it held before is
// dropped only afterwards.
TEST(JsonStorage, AssigningAPartOfTheValueItself) {
    const std::string text = R"({"a":{"b":[1,"two",{"c":null}],"s":"a string too long for any inline room"},"z":3})";
    Json value;
    ASSERT_TRUE(Json::Parse(text, value));

    Json copied = value;
    copied = copied.values[0];
    EXPECT_EQ(copied.Dump(), R"({"b":[1,"two",{"c":null}],"s":"a string too long for any inline room"})");
    copied = copied.Get("b");
    EXPECT_EQ(copied.Dump(), R"([1,"two",{"c":null}])");
    copied = copied.elements[2];
    EXPECT_EQ(copied.Dump(), R"({"c":null})");

    Json moved = value;
    moved = std::move(moved.values[0]);
    EXPECT_EQ(moved.Dump(), R"({"b":[1,"two",{"c":null}],"s":"a string too long for any inline room"})");
    moved = std::move(moved.values[0].elements[1]);
    EXPECT_EQ(moved.Dump(), R"("two")");

    Json self = value;
    Json& alias = self;
    self = static_cast<const Json&>(alias);
    self = std::move(alias);
    EXPECT_EQ(self.Dump(), text);
    EXPECT_EQ(value.Dump(), text);  // the copies were deep
}

// The reader sizes each container exactly; changing it afterwards grows it.
TEST(JsonStorage, ParsedValuesChangeLikeBuiltOnes) {
    for (size_t n : {0u, 1u, 4u, 15u, 16u, 17u, 40u}) {
        std::string array = "[";
        std::string object = "{";
        Json builtArray = Json::MakeArray();
        Json builtObject = Json::MakeObject();
        for (size_t i = 0; i < n; ++i) {
            array += (i ? "," : "") + std::to_string(i);
            object += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"" + std::string(i, 'v') + "\"";
            builtArray.PushBack(Json(static_cast<int64_t>(i)));
            builtObject["k" + std::to_string(i)] = std::string(i, 'v').c_str();
        }
        array += "]";
        object += "}";
        Json parsedArray, parsedObject;
        ASSERT_TRUE(Json::Parse(array, parsedArray));
        ASSERT_TRUE(Json::Parse(object, parsedObject));

        for (Json* a : {&parsedArray, &builtArray}) {
            a->PushBack(Json("end"));
            a->PushBack(a->At(0));
        }
        for (Json* o : {&parsedObject, &builtObject}) {
            (*o)["new"] = true;
            (*o)["k0"] = 7;  // present unless n is 0, then appended
            const Json flag = o->Get("new");
            (*o)["again"] = flag;
        }
        EXPECT_EQ(parsedArray.Dump(), builtArray.Dump()) << n;
        EXPECT_EQ(parsedObject.Dump(), builtObject.Dump()) << n;
        EXPECT_EQ(parsedObject.keys.size(), parsedObject.values.size());

        // Copies and moves of values made either way stay equal and apart.
        for (const Json* v : {&parsedArray, &builtArray, &parsedObject, &builtObject}) {
            Json copy = *v;
            Json moved = std::move(copy);
            moved.PushBack(Json(1));  // turns it into an array, the original stays
            EXPECT_NE(v->kind, Json::Null);
            EXPECT_EQ(v->Dump(), (v->kind == Json::Array ? builtArray : builtObject).Dump());
        }
    }
}

// Every level of a deep text holds many values at once while the levels
// below are read: the reader's scratch room grows across many blocks.
TEST(JsonStorage, DeepNestingWithManySiblingsAtEachLevel) {
    for (size_t siblings : {1u, 15u, 16u, 17u, 40u}) {
        std::string text;
        for (int depth = 0; depth < 64; ++depth) {
            text += depth % 2 ? "{" : "[";
            for (size_t i = 0; i < siblings; ++i) {
                if (depth % 2) text += "\"m" + std::to_string(i) + "\":";
                text += "\"" + std::to_string(depth) + "/" + std::to_string(i) + "\",";
            }
            if (depth % 2) text += "\"in\":";
        }
        text += "0";
        for (int depth = 63; depth >= 0; --depth) text += depth % 2 ? "}" : "]";

        Json value;
        std::string error;
        ASSERT_TRUE(Json::Parse(text, value, &error)) << error;
        EXPECT_EQ(value.Dump(), text);
        const Json* level = &value;
        for (int depth = 0; depth < 64; ++depth) {
            ASSERT_EQ(level->Size(), siblings + 1) << depth;
            const Json& first = depth % 2 ? level->values[0] : level->elements[0];
            EXPECT_EQ(first.stringValue, std::to_string(depth) + "/0");
            level = depth % 2 ? &level->values.back() : &level->elements.back();
        }
        EXPECT_EQ(level->intValue, 0);

        // One level more is too deep, however much each level holds.
        std::string deeper = "[" + text + "]";
        Json untouched = Json("kept");
        EXPECT_FALSE(Json::Parse(deeper, untouched, &error));
        EXPECT_EQ(error, "nesting too deep");
        EXPECT_EQ(untouched.stringValue, "kept");
    }
}

// A text of many containers and long strings, the kind whose parts the
// reader cuts from shared runs of memory.
std::string ManyParts(size_t rows) {
    std::string text = "[";
    for (size_t i = 0; i < rows; ++i) {
        text += (i ? "," : "") + std::string("{\"name\":\"row ") + std::to_string(i) +
                " with a name longer than any inline room\",\"tags\":[\"t" + std::to_string(i) +
                "\",\"a tag that is long enough to need its own block\"],\"n\":" + std::to_string(i) + "}";
    }
    return text + "]";
}

// Parts taken out of a value read from text stay whole after the rest of it
// is gone, whether moved out, copied out or changed afterwards.
TEST(JsonStorage, PartsOutliveTheValueTheyWereReadWith) {
    const std::string text = ManyParts(300);
    Json movedRow, copiedRow, movedTags, name;
    std::string rowText, tagsText;
    {
        Json value;
        ASSERT_TRUE(Json::Parse(text, value));
        rowText = value.elements[7].Dump();
        tagsText = value.elements[200].Get("tags").Dump();
        movedRow = std::move(value.elements[7]);
        copiedRow = value.elements[7 + 1];
        movedTags = std::move(value.elements[200].values[1]);
        name.stringValue = std::move(value.elements[299].values[0].stringValue);
        value.elements[8].PushBack(Json(1));  // grows out of its run
    }
    EXPECT_EQ(movedRow.Dump(), rowText);
    EXPECT_EQ(movedTags.Dump(), tagsText);
    EXPECT_EQ(copiedRow.Get("n").intValue, 8);
    EXPECT_EQ(name.stringValue, "row 299 with a name longer than any inline room");
    movedRow["tags"].PushBack(Json("added"));
    movedTags.elements.erase(movedTags.elements.begin());
    EXPECT_EQ(movedRow.Get("tags").Size(), 3u);
    EXPECT_EQ(movedTags.Dump(), R"(["a tag that is long enough to need its own block"])");
}

// A value read in one thread may be freed in another, and the parts of one
// value may be freed by many threads at once.
TEST(JsonStorage, PartsFreedByOtherThreads) {
    constexpr size_t kThreads = 8;
    constexpr size_t kRows = 4000;
    const std::string text = ManyParts(kRows);

    Json fromThread;
    std::thread reader([&] { ASSERT_TRUE(Json::Parse(text, fromThread)); });
    reader.join();
    EXPECT_EQ(fromThread.Dump(), text);

    Json value;
    ASSERT_TRUE(Json::Parse(text, value));
    std::vector<std::vector<Json>> shares(kThreads);
    for (size_t i = 0; i < kRows; ++i) shares[i % kThreads].push_back(std::move(value.elements[i]));
    std::vector<std::thread> threads;
    std::vector<char> whole(kThreads, 0);
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            bool ok = true;
            for (size_t k = 0; k < shares[t].size(); ++k) {
                ok = ok && shares[t][k].Get("n").intValue == static_cast<int64_t>(k * kThreads + t);
                shares[t][k] = Json();
            }
            whole[t] = ok ? 1 : 0;
        });
    }
    fromThread = Json();  // freed here while the others free theirs
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < kThreads; ++t) EXPECT_EQ(whole[t], 1) << t;
}

// A read that fails after many parts were made drops them all and leaves the
// target as it was.
TEST(JsonStorage, FailedReadDropsWhatItMade) {
    const std::string text = ManyParts(2000);
    for (const std::string& broken : {text.substr(0, text.size() - 1), text + "x", text.substr(0, text.size() / 2)}) {
        Json target("kept");
        std::string error;
        EXPECT_FALSE(Json::Parse(broken, target, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(target.stringValue, "kept");
    }
}

}  // namespace
